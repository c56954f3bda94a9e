/*
 * Holds the help texts as two tables, one of flags and one of commands, and builds the usage text
 * and each command's help from them. The command table also decides which names are commands:
 * IsCommand looks there, and ParseArgs accepts or refuses a command by its answer. Commands refer
 * to flags by name, and CommandHelp joins the two tables when it prints. A new command therefore
 * needs an entry here as well as a branch in RunCli.
 */
#include "cli_help.h"

#include <cctype>
#include <iterator>
#include <vector>

#ifndef VD_DEVHOST_VERSION
// A build may define this itself; it has to be a string, since VersionText appends it to one.
#define VD_DEVHOST_VERSION "unknown"
#endif

namespace devhost {
namespace {

struct FlagDoc {
  const char* name;
  // Printed as it stands after two blanks, so the flag and its padding up to the description
  // column are part of the text.
  const char* text;
};

// "--help" has to stay last, because CommandHelp prints the last entry for every command.
// "--version" is not in the table; Usage adds its line by hand.
constexpr FlagDoc kFlags[] = {
    {"--state", "--state FILE        the state file (default devhost.state.json)"},
    {"--plugin",
     "--plugin PATH       the plugin executable (default: the one built beside devhost)"},
    {"--parallelism", "--parallelism N     at most N plugin calls at once (default 10)"},
    {"--auto-approve", "--auto-approve      apply or destroy without asking"},
    {"--no-color", "--no-color          no colours even on a terminal"},
    {"--json", "--json              plan and show: machine-readable output"},
    {"--detailed-exitcode",
     "--detailed-exitcode plan: exit 0 with no changes, 1 on error, 2 with changes"},
    {"--log", "--log FILE          save what the plugin logged to FILE"},
    {"--help", "--help, -h          this text"},
};

struct CommandDoc {
  const char* name;
  const char* synopsis;  // after "devhost "
  const char* summary;   // one line, for the usage text
  // Has to end with a newline when not empty, since CommandHelp adds only the blank line that
  // follows.
  const char* details;   // more lines, may be empty
  // Names from kFlags, in the order they are printed. The list serves the help text only; what a
  // command accepts is checked in ParseArgs.
  std::vector<const char*> flags;
  const char* example;
};

const std::vector<CommandDoc>& Commands() {
  // Built once on first use and deliberately not freed, so the pointers Find hands out stay valid
  // until the process ends.
  static const auto* commands = new std::vector<CommandDoc>{
      {"validate",
       "validate CONFIG",
       "check the configuration with the plugin",
       "",
       {"--plugin", "--no-color", "--log"},
       "devhost validate examples/dashboard.json"},
      {"plan",
       "plan CONFIG",
       "show what apply would change",
       "Reads the objects of the state and the data sources back first; changes nothing.\n",
       {"--state", "--plugin", "--parallelism", "--no-color", "--json", "--detailed-exitcode",
        "--log"},
       "devhost plan examples/dashboard.json"},
      {"apply",
       "apply CONFIG",
       "create, update and destroy objects until they match CONFIG",
       "",
       {"--state", "--plugin", "--parallelism", "--auto-approve", "--no-color", "--log"},
       "devhost apply examples/dashboard.json --auto-approve"},
      {"destroy",
       "destroy [CONFIG]",
       "destroy every object the state holds",
       "CONFIG gives the provider settings; without it they come from OSTRELO_EMAIL and\n"
       "OSTRELO_TOKEN.\n",
       {"--state", "--plugin", "--parallelism", "--auto-approve", "--no-color", "--log"},
       "devhost destroy examples/dashboard.json"},
      {"refresh",
       "refresh [CONFIG]",
       "read every object back and save what was read",
       "CONFIG gives the provider settings, as for destroy.\n",
       {"--state", "--plugin", "--parallelism", "--no-color", "--log"},
       "devhost refresh"},
      {"import",
       "import ADDRESS ID [CONFIG]",
       "adopt an existing object into the state",
       "ADDRESS is a resource of CONFIG that the state does not hold yet; ID is the\n"
       "object's number (\"SPACE_NUMBER/CHART_NUMBER\" for a chart, the name for a\n"
       "metric). Nothing is changed on the service.\n",
       {"--state", "--plugin", "--no-color", "--log"},
       "devhost import ostrelo_space.main 1234 dashboard.json"},
      {"show", "show", "show the state", "", {"--state", "--no-color", "--json"}, "devhost show"},
      {"state",
       "state list | show ADDRESS | rm ADDRESS | mv FROM TO",
       "list, show, forget or rename what the state holds",
       "  list          every address the state holds\n"
       "  show ADDRESS  one object with its attributes\n"
       "  rm ADDRESS    forget the object; it is not destroyed\n"
       "  mv FROM TO    rename the address (after renaming the resource in the\n"
       "                configuration), keeping the object\n"
       "\n"
       "The state file is written as apply writes it, with a backup.\n",
       {"--state", "--no-color"},
       "devhost state mv ostrelo_space.main ostrelo_space.production"},
      {"graph",
       "graph CONFIG",
       "print the dependency graph in Graphviz DOT",
       "An edge A -> B says that A references B.\n",
       {},
       "devhost graph dashboard.json | dot -Tsvg > graph.svg"},
      {"types",
       "types",
       "list the resource and data-source types the plugin serves",
       "",
       {"--plugin"},
       "devhost types"},
      {"help", "help [COMMAND]", "this text, or one command's help", "", {}, "devhost help import"},
  };
  return *commands;
}

const CommandDoc* Find(std::string_view name) {
  for (const CommandDoc& c : Commands()) {
    // Compares the characters exactly, so "Plan" is not a command.
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

bool IsCommand(std::string_view command) { return Find(command) != nullptr; }

std::string VersionText() { return std::string("devhost ") + VD_DEVHOST_VERSION + "\n"; }

std::string Usage() {
  std::string out =
      "usage: devhost COMMAND [flags] [arguments]\n"
      "\n"
      "Runs the provider plugin the way its host does, against a configuration file.\n"
      "\n"
      "Commands:\n";
  for (const CommandDoc& c : Commands()) {
    std::string left = c.synopsis;
    // The summaries start 28 characters after the indent, so a synopsis may have 26 and still
    // leave two blanks; "import ADDRESS ID [CONFIG]" fits exactly. The longer one of state becomes
    // "state ...", 9 characters and 19 blanks. The limit also keeps the unsigned 28 - left.size()
    // from wrapping, provided a shortened command name has at most 24 characters.
    if (left.size() > 26) left = c.name + std::string(" ...");
    out += "  " + left + std::string(28 - left.size(), ' ') + c.summary + "\n";
  }
  out += "\nFlags:\n";
  for (const FlagDoc& f : kFlags) out += std::string("  ") + f.text + "\n";
  out +=
      "  --version           devhost's version\n"
      "\n"
      "\"devhost COMMAND --help\" shows a command's arguments, flags and an example.\n";
  return out;
}

std::string CommandHelp(std::string_view command) {
  const CommandDoc* c = Find(command);
  if (c == nullptr) return "";
  std::string summary = c->summary;
  // The table keeps summaries in lower case and without a full stop for the usage list; here one
  // becomes a sentence. The summary must not be empty, and the cast is needed because toupper is
  // undefined for negative char values.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = std::string("usage: devhost ") + c->synopsis + "\n\n" + summary + ".\n";
  if (*c->details != '\0') out += std::string("\n") + c->details;
  out += "\nFlags:\n";
  for (const char* name : c->flags) {
    for (const FlagDoc& f : kFlags) {
      // A name with no entry in kFlags prints nothing, so a misspelt flag in the command table
      // goes unnoticed.
      if (std::string_view(f.name) == name) out += std::string("  ") + f.text + "\n";
    }
  }
  // Added for each command, which is why the lists above leave "--help" out; graph, with an empty
  // list, still shows this line.
  out += std::string("  ") + kFlags[std::size(kFlags) - 1].text + "\n";
  out += std::string("\nExample:\n  ") + c->example + "\n";
  return out;
}

}  // namespace devhost
