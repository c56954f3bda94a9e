#include "toolkit/schema/resource_lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace schema {
namespace {

// Whatever a stored state holds under the version key, the version read is
// a number the migration can be asked about; text outside the 32-bit range
// reads as 0 rather than as a truncated number.
TEST(ResourceLifecycle, StoredSchemaVersion) {
  struct Case {
    std::string name;
    std::optional<base::ValueMap> meta;
    int want;
  } cases[] = {
      {"decimal", base::ValueMap{{kSchemaVersionKey, "7"}}, 7},
      {"negative", base::ValueMap{{kSchemaVersionKey, "-1"}}, -1},
      {"largest", base::ValueMap{{kSchemaVersionKey, "2147483647"}}, 2147483647},
      {"past 32 bits", base::ValueMap{{kSchemaVersionKey, "2147483648"}}, 0},
      {"padded", base::ValueMap{{kSchemaVersionKey, " 1"}}, 0},
      {"empty", base::ValueMap{{kSchemaVersionKey, ""}}, 0},
      {"not text", base::ValueMap{{kSchemaVersionKey, 3}}, 0},
      {"other keys only", base::ValueMap{{"other", "1"}}, 0},
      {"no meta", std::nullopt, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    records::InstanceState s;
    s.Meta = tc.meta;
    EXPECT_EQ(StoredSchemaVersion(s), tc.want);
  }
}

}  // namespace
}  // namespace schema
