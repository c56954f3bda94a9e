/*
 * Carries out the `devhost state` subcommands on one StateFile. List and Show only read, without
 * taking the lock. Remove and Move lock first, then read, change the state in memory and write it
 * through Save, so that no other run that takes the lock can write between their read and their
 * write. Every refusal returns before Save, which leaves the file untouched.
 */
#include "state_commands.h"

#include <algorithm>

#include "base/format.h"
#include "config.h"
#include "render.h"

namespace devhost {
namespace {

base::Status NotHeld(const std::string& address, const StateFile& file) {
  return base::Status::Error(base::Format(
      "%s holds no %s (\"devhost state list\" shows what it holds)", file.path(), address));
}

// Raises the serial by one for each change written, so a state read with serial 4 is stored with
// serial 5.
base::Status Save(State& state, StateFile& file) {
  ++state.serial;
  return file.Write(state);
}

base::Status List(StateFile& file, Ui& ui) {
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  for (const auto& [address, r] : state.resources) ui.Line(address);
  return base::Status::OK();
}

// Builds a state that holds only the wanted resource and gives it to RenderState, so one object is
// printed by the same code as a whole state.
base::Status Show(const std::string& address, StateFile& file, Ui& ui) {
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  auto it = state.resources.find(address);
  if (it == state.resources.end()) return NotHeld(address, file);
  // What any object of the type recorded as sensitive stays hidden here too,
  // as in the whole state's rendering.
  StateResource shown{it->second.type, it->second.depends_on, it->second.instance.DeepCopy(),
                      it->second.sensitive};
  // The loop also meets the shown resource itself, so its names can appear twice in the list.
  for (const auto& [other, r] : state.resources) {
    if (r.type == shown.type) shown.sensitive.insert(shown.sensitive.end(), r.sensitive.begin(),
                                                     r.sensitive.end());
  }
  State one;
  one.resources.emplace(it->first, std::move(shown));
  ui.Out(RenderState(one, ui.color()));
  return base::Status::OK();
}

base::Status Remove(const std::string& address, StateFile& file, Ui& ui) {
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  auto it = state.resources.find(address);
  if (it == state.resources.end()) return NotHeld(address, file);
  // Copied before the erase, which destroys the entry that `it` points to; the message below still
  // needs the ID.
  const std::string id = it->second.instance.ID;
  state.resources.erase(it);
  VD_RETURN_IF_ERROR(Save(state, file));
  ui.Line(base::Format(
      "Removed %s (ID: %s) from %s. The object itself still exists; devhost no longer manages "
      "it.",
      address, id, file.path()));
  return base::Status::OK();
}

// Checks everything before changing anything: the form of `to`, that `from` exists, that `to` is
// free, and that the type stays. The first of these needs no file, so a malformed address is
// refused without taking the lock.
base::Status Move(const std::string& from, const std::string& to, StateFile& file, Ui& ui) {
  VD_ASSIGN_OR_RETURN(std::string to_type, AddressType(to));
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  auto it = state.resources.find(from);
  if (it == state.resources.end()) return NotHeld(from, file);
  // Moving an address to itself is refused here too, since it is already held.
  if (state.resources.count(to) != 0) {
    return base::Status::Error(base::Format(
        "%s holds %s already: remove it first (\"devhost state rm %s\") or choose another name",
        file.path(), to, to));
  }
  // Comparing the types alone is not enough: data.ostrelo_metric.cpu and ostrelo_metric.cpu have
  // the same type, but one is a data source and the other is not.
  if (to_type != it->second.type || IsDataAddress(from) != IsDataAddress(to)) {
    return base::Status::Error(base::Format(
        "cannot move %s to %s: an object keeps its type (%s); only the name can change", from, to,
        it->second.type));
  }
  // Taken before the erase, after which `it` is no longer valid.
  StateResource moved{it->second.type, it->second.depends_on, it->second.instance.DeepCopy(),
                      it->second.sensitive};
  state.resources.erase(it);
  // What depended on the old address depends on the new one: destroys keep
  // their order.
  for (auto& [address, r] : state.resources) {
    std::replace(r.depends_on.begin(), r.depends_on.end(), from, to);
    // Sorted again because the new name may belong at another place in the list than the old one.
    std::sort(r.depends_on.begin(), r.depends_on.end());
  }
  state.resources.emplace(to, std::move(moved));
  VD_RETURN_IF_ERROR(Save(state, file));
  ui.Line(base::Format("Moved %s to %s in %s.", from, to, file.path()));
  return base::Status::OK();
}

}  // namespace

// Picks the handler by the first argument. The arguments are read with at(), so a list that is too
// short throws std::out_of_range instead of reading past the end.
base::Status RunStateCommand(const std::vector<std::string>& args, StateFile& file, Ui& ui) {
  const std::string& sub = args.at(0);
  if (sub == "list") return List(file, ui);
  if (sub == "show") return Show(args.at(1), file, ui);
  if (sub == "rm") return Remove(args.at(1), file, ui);
  if (sub == "mv") return Move(args.at(1), args.at(2), file, ui);
  return base::Status::Error(base::Format("unknown state subcommand %q", sub));
}

}  // namespace devhost
