// A plan: for every resource instance that changes, what happens to it and
// the diff the plugin computed. Built by the engine, shown by render.h,
// carried out by the engine's apply.
//
// Threading: values; not synchronised.
#ifndef VD_TOOLS_DEVHOST_PLAN_H_
#define VD_TOOLS_DEVHOST_PLAN_H_

#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "records/records.h"

namespace devhost {

enum class Action {
  kNoop,
  kCreate,   // "+"
  kUpdate,   // "~"
  kReplace,  // "-/+": destroy, then create
  kDelete,   // "-"
};

// "no-op", "create", "update", "replace" or "delete".
const char* ActionName(Action a);

// The action of a planned diff against an instance that exists or not.
// A diff that requires a new instance of an existing one is a replacement.
Action ActionOf(const records::InstanceDiff* diff, bool exists);

struct PlannedChange {
  std::string address;
  std::string type;
  Action action = Action::kNoop;
  bool tainted = false;  // replaced because a failed create left it tainted
  std::string id;        // the existing instance's ID, if any
  // The plugin's diff (create, update, replace); null for a deletion.
  std::shared_ptr<const records::InstanceDiff> diff;
  // The existing attributes: the old values of a tainted replacement
  // (whose diff was computed as for a new instance), and of attributes
  // whose diff carries none (a count still to be computed).
  base::StringMap prior_attributes;
};

struct Plan {
  std::vector<PlannedChange> changes;  // in address order, no no-ops

  int ToAdd() const;
  int ToChange() const;
  int ToDestroy() const;
  bool Empty() const { return changes.empty(); }
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_PLAN_H_
