// The help devhost gives: the usage text, each command's own help (its
// arguments, the flags it takes and an example), and the version.
//
// Threading: pure functions over constant tables.
#ifndef VD_TOOLS_DEVHOST_CLI_HELP_H_
#define VD_TOOLS_DEVHOST_CLI_HELP_H_

#include <string>
#include <string_view>

namespace devhost {

// The usage text: every command and every flag.
std::string Usage();
// `command`'s help; empty when there is no such command.
std::string CommandHelp(std::string_view command);
// Whether `command` is one of devhost's commands.
bool IsCommand(std::string_view command);
// "devhost VERSION" and a line feed.
std::string VersionText();

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_CLI_HELP_H_
