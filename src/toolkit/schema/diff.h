// Planning a change: the comparison of an instance's state with its
// configuration, attribute by attribute under the schema map, giving the
// InstanceDiff in the flat key format (which keys change, which values are
// not known yet, which keys disappear, which changes force replacement).
//
// When any change forces replacement (or the state is tainted) the diff is
// computed again as for a new object, so that the plan lists every
// configured attribute as it will be on the new object, with its old value
// from the state and RequiresNew exactly on the entries that forced it.
//
// Threading: one diff runs on the calling thread; schemas are read-only and
// their diff_suppress_func and StateFunc are called on that thread.
#ifndef VD_TOOLKIT_SCHEMA_DIFF_H_
#define VD_TOOLKIT_SCHEMA_DIFF_H_

#include <memory>
#include <string>

#include "base/status.h"
#include "toolkit/schema/schema.h"
#include "records/records.h"

namespace schema {

class ResourceData;

// The planned change from `state` (may be null) to `config` (may be null)
// under `m`, or null when nothing changes. On an error no partial diff is
// given. A stored value that does not parse as its field's type fails the
// diff with the reader's error.
base::Result<std::unique_ptr<records::InstanceDiff>> Diff(const SchemaMap& m,
                                                          const records::InstanceState* state,
                                                          const records::ResourceConfig* config);

// The finishing rules every entry passes through under its schema: boolean
// texts, computed and removed values, RequiresNew for force_new, Sensitive.
// Gives null when the entry is to be dropped (a known computed value that is
// not configured keeps its value); a null entry stays null.
std::shared_ptr<records::ResourceAttrDiff> FinalizeDiff(
    const Schema& schema, std::shared_ptr<records::ResourceAttrDiff> entry);

// Entries of one diff by flat key; a null entry is one that was dropped.
using AttrDiffs = records::AttrDiffMap;

// Diffs one attribute `k` (and everything under it) into `diff`; applies
// the schema's diff_suppress_func to every key produced under it. `all` asks
// for an entry for every visited key even when unchanged.
base::Status DiffAttribute(const std::string& k, const Schema& schema, AttrDiffs& diff,
                           ResourceData& data, bool all);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_DIFF_H_
