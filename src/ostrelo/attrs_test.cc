#include "ostrelo/attrs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrelo {
namespace {

// A value of the wrong kind reads as the zero value, never as a crash; a
// real is truncated to an integer only when it is finite, and an unsigned
// integer with the top bit set stays positive as a real.
TEST(AttrsTest, TypedReadsOfEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    base::Value v;
    std::string text;
    int64_t integer;
    bool flag;
    double real;  // NaN: expect NaN
  };
  const Row rows[] = {
      {"text", base::Value("abc"), "abc", 0, false, NAN},
      {"int", base::Value(-7), "", -7, false, -7.0},
      {"uint64 max", base::Value::Unsigned(UINT64_MAX), "", -1, false, 18446744073709551615.0},
      {"real", base::Value(2.9), "", 2, false, 2.9},
      {"negative real", base::Value(-2.9), "", -2, false, -2.9},
      {"infinite real", base::Value(inf), "", 0, false, inf},
      {"NaN", base::Value(std::nan("")), "", 0, false, NAN},
      {"true", base::Value(true), "", 0, true, NAN},
      {"false", base::Value(false), "", 0, false, NAN},
      {"absent", base::Value(), "", 0, false, NAN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsText(row.v), row.text);
    EXPECT_EQ(AsInteger(row.v), row.integer);
    EXPECT_EQ(AsFlag(row.v), row.flag);
    if (std::isnan(row.real)) {
      EXPECT_TRUE(std::isnan(AsReal(row.v))) << AsReal(row.v);
    } else {
      EXPECT_EQ(AsReal(row.v), row.real);
    }
  }
}

TEST(AttrsTest, NonEmptyTextTouchesTheOutputOnlyOnSuccess) {
  const base::ValueMap block = {{"name", "n"}, {"empty", ""}, {"count", 3}};
  std::string out = "before";
  for (const char* key : {"empty", "count", "missing"}) {
    EXPECT_FALSE(NonEmptyText(block, key, &out)) << key;
    EXPECT_EQ(out, "before") << key;
  }
  EXPECT_EQ(Entry(block, "missing"), nullptr);
  ASSERT_TRUE(NonEmptyText(block, "name", &out));
  EXPECT_EQ(out, "n");
  EXPECT_EQ(Entry(block, "name"), &block.at("name")) << "the entry is borrowed, not copied";
}

}  // namespace
}  // namespace ostrelo
