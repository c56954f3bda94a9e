// A small provider for the end-to-end tests of the schema engine: one
// resource type, "e2e_thing", with a primitive of every kind, a map, a set,
// a list of blocks, a computed attribute and operation timeouts, and one
// provider setting. It keeps nothing between calls: create derives the ID
// from the name, and a read of the name "gone" reports the object as gone.
//
// Threading: each call builds what it needs; safe from any thread.
#ifndef VD_TESTS_SCHEMA_E2E_PROVIDER_TESTING_H_
#define VD_TESTS_SCHEMA_E2E_PROVIDER_TESTING_H_

#include <memory>

#include "toolkit/schema/provider.h"

namespace schema_e2e {

inline constexpr char kThingType[] = "e2e_thing";

// A new provider instance (one per dispense).
std::shared_ptr<schema::Provider> NewTestProvider();

}  // namespace schema_e2e

#endif  // VD_TESTS_SCHEMA_E2E_PROVIDER_TESTING_H_
