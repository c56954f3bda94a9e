/*
 * Maps a plugin's diff, together with whether the instance exists, to one plan action, and counts
 * a plan's actions for its totals.
 */
#include "plan.h"

namespace devhost {

const char* ActionName(Action a) {
  switch (a) {
    case Action::kNoop:
      return "no-op";
    case Action::kCreate:
      return "create";
    case Action::kUpdate:
      return "update";
    case Action::kReplace:
      return "replace";
    case Action::kDelete:
      return "delete";
  }
  return "?";
}

// Existence overrides the diff's own type: a create diff on an existing instance becomes a
// replace, while a replace or update diff without one becomes a create. Destroying what does not
// exist is a no-op.
Action ActionOf(const records::InstanceDiff* diff, bool exists) {
  switch (records::ChangeType(diff)) {
    case records::DiffChangeType::kChangeNone:
    case records::DiffChangeType::kChangeInvalid:
      return Action::kNoop;
    case records::DiffChangeType::kChangeCreate:
      return exists ? Action::kReplace : Action::kCreate;
    case records::DiffChangeType::kChangeUpdate:
      return exists ? Action::kUpdate : Action::kCreate;
    case records::DiffChangeType::kChangeDestroy:
      return exists ? Action::kDelete : Action::kNoop;
    case records::DiffChangeType::kChangeReplace:
      return exists ? Action::kReplace : Action::kCreate;
  }
  return Action::kNoop;
}

// A replacement counts here and in ToDestroy, so one create, one replace and one delete give 2 to
// add, 0 to change and 2 to destroy.
int Plan::ToAdd() const {
  int n = 0;
  for (const PlannedChange& c : changes) {
    n += c.action == Action::kCreate || c.action == Action::kReplace;
  }
  return n;
}

int Plan::ToChange() const {
  int n = 0;
  for (const PlannedChange& c : changes) n += c.action == Action::kUpdate;
  return n;
}

int Plan::ToDestroy() const {
  int n = 0;
  for (const PlannedChange& c : changes) {
    n += c.action == Action::kDelete || c.action == Action::kReplace;
  }
  return n;
}

}  // namespace devhost
