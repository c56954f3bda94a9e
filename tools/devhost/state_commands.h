// `devhost state`: looking at what the state holds and changing it without
// the plugin. `rm` forgets an object without destroying it; `mv` renames
// an address (the way to rename a resource in the configuration without
// destroying its object). Changes take the state's lock and write it the
// way apply does: atomically, the file as it was kept as FILE.backup.
//
// Threading: called on the command's thread.
#ifndef VD_TOOLS_DEVHOST_STATE_COMMANDS_H_
#define VD_TOOLS_DEVHOST_STATE_COMMANDS_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "state_file.h"
#include "ui.h"

namespace devhost {

// Runs `state SUBCOMMAND ARGS...` on `file`: "list", "show ADDRESS",
// "rm ADDRESS", "mv FROM TO" (the arguments as ParseArgs checked them).
base::Status RunStateCommand(const std::vector<std::string>& args, StateFile& file, Ui& ui);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_STATE_COMMANDS_H_
