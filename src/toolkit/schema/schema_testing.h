// Helpers shared by the schema engine's tests: compact schema builders and a
// value comparison that prints the debug form on failure.
#ifndef VD_TOOLKIT_SCHEMA_SCHEMA_TESTING_H_
#define VD_TOOLKIT_SCHEMA_SCHEMA_TESTING_H_

#include <gtest/gtest.h>

#include <memory>

#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"

namespace schema::testing {

// Deep equality of two Values, printing both on failure.
#define EXPECT_VALUE_EQ(a, b)                                                          \
  do {                                                                                 \
    const ::base::Value vd_a_ = (a);                                                   \
    const ::base::Value vd_b_ = (b);                                                   \
    EXPECT_TRUE(vd_a_ == vd_b_) << vd_a_.GoString() << "\n  vs\n" << vd_b_.GoString(); \
  } while (0)

inline std::shared_ptr<const Schema> S(Schema s) {
  return std::make_shared<const Schema>(std::move(s));
}

inline std::shared_ptr<const Resource> R(SchemaMap m) {
  auto r = std::make_shared<Resource>();
  r->schema = std::move(m);
  return r;
}

inline Schema Opt(ValueType t) { return Schema{.type = t, .optional = true}; }
inline Schema Req(ValueType t) { return Schema{.type = t, .required = true}; }
inline Schema Comp(ValueType t) { return Schema{.type = t, .computed = true}; }

}  // namespace schema::testing

#endif  // VD_TOOLKIT_SCHEMA_SCHEMA_TESTING_H_
