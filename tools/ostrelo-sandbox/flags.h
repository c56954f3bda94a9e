// The command line of ostrelo-sandbox: flags into Options.
//
// Threading: pure functions.
#ifndef VD_TOOLS_OSTRELO_SANDBOX_FLAGS_H_
#define VD_TOOLS_OSTRELO_SANDBOX_FLAGS_H_

#include <string>
#include <vector>

#include "server.h"

namespace sandbox {

extern const char* const kUsage;

// What the command line asks for.
struct CommandLine {
  bool help = false;  // --help or -h: print kUsage and end
  Options options;
};

// Reads the flags (without the program name). Every flag takes a value, as
// "--flag VALUE" or "--flag=VALUE". False with `problem` set for an unknown
// flag ("unknown flag --bogus"), a missing value or an unusable one.
bool ParseFlags(const std::vector<std::string>& args, CommandLine* out, std::string* problem);

}  // namespace sandbox

#endif  // VD_TOOLS_OSTRELO_SANDBOX_FLAGS_H_
