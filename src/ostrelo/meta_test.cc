/*
 * An empty meta value and one holding an int both make MetaOf return an error.
 */
#include "ostrelo/meta.h"

#include <gtest/gtest.h>

namespace ostrelo {
namespace {

TEST(MetaTest, UnconfiguredMeta) {
  EXPECT_EQ(MetaOf(schema::Meta()).status().message(),
            "the Ostrelo provider has not been configured");
  EXPECT_FALSE(MetaOf(schema::Meta(42)).ok());
}

}  // namespace
}  // namespace ostrelo
