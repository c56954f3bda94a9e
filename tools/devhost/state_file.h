// The state file: what devhost knows of every resource instance it manages,
// kept between runs. It holds, per address, the resource type, the
// addresses it depended on when it was last applied (so that an instance
// whose configuration is gone is still destroyed in the right order), and
// the InstanceState the plugin returned: ID, flat attributes, Meta and the
// Tainted flag. Ephemeral data is not kept.
//
//   {
//     "format": "devhost-state",
//     "version": 1,
//     "serial": 7,
//     "resources": {
//       "ostrelo_space.main": {
//         "type": "ostrelo_space", "depends_on": [], "id": "12", "tainted": false,
//         "sensitive": ["token"],                    (only when there are some)
//         "attributes": {"id": "12", "name": "Demo", "token": "..."},
//         "meta": {"e2bfb730-...": {"create": {"@int64": 600000000000}}}
//       }
//     }
//   }
//
// Meta values keep their exact kind so the plugin gets back what it wrote:
// texts, booleans, lists and maps are plain JSON, integers of the "int" kind
// are JSON integers, floats are JSON numbers with a fraction or exponent;
// every other kind is a one-key object naming it ("@int64", "@uint64",
// "@float32", "@maplist", "@stringmap", "@map" for a map whose keys would
// be ambiguous, "@bytes" for text that is not UTF-8, in base64).
//
// Writing is atomic: a temporary file in the same directory, fsync, rename,
// fsync of the directory. A new file has mode 0600 because attribute values
// may be secret; a file that exists keeps its mode. A path that is a
// symbolic link is followed: the lock, the backup and the writes are those
// of the file it names, and the link stays. The first write of a run keeps
// the file as it was before the run in FILE.backup (same procedure).
//
// Threading: State is a value. A StateFile is used by one thread at a time
// (the engine serialises its writes).
#ifndef VD_TOOLS_DEVHOST_STATE_FILE_H_
#define VD_TOOLS_DEVHOST_STATE_FILE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "json.h"
#include "records/records.h"

namespace devhost {

struct StateResource {
  std::string type;
  std::vector<std::string> depends_on;  // addresses, sorted
  records::InstanceState instance;
  // The attributes (top-level names: "settings" covers "settings.x") that
  // the plugin's diffs for this instance marked sensitive, sorted. Empty in
  // files of older devhost versions, which did not record them.
  std::vector<std::string> sensitive = {};
};

struct State {
  int64_t serial = 0;                                           // counts the writes of this file
  std::map<std::string, StateResource, std::less<>> resources;  // by address

  const StateResource* Find(std::string_view address) const;
};

// The file's text for `state`.
std::string EncodeState(const State& state);
// The text of one resource as a member of the file's "resources" (address,
// colon, object, indented as in the file, no comma or line feed): the piece
// of EncodeState that changes only when that resource does.
std::string EncodeResource(const std::string& address, const StateResource& resource);
// The file's text from the pieces EncodeResource gave, in address order:
// AssembleState(s.serial, pieces of s) == EncodeState(s).
std::string AssembleState(int64_t serial, const std::vector<std::string_view>& resources);
// Reads the text of a state file; `file` names it in messages
// ("FILE:LINE:COLUMN: what is wrong").
base::Result<State> DecodeState(std::string_view text, const std::string& file);

// The JSON form of a flat attribute map as the state file keeps it: an
// object of texts, with the "@bytes" and "@pairs" forms for texts that are
// not UTF-8.
JsonValue EncodeAttributes(const base::StringMap& attributes);

// The JSON form of one dynamic value as Meta keeps it, and back.
base::Result<JsonValue> EncodeMetaValue(const base::Value& v);
base::Result<base::Value> DecodeMetaValue(const JsonValue& j);

class StateFile {
 public:
  explicit StateFile(std::string path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& path() const { return path_; }
  // Takes the lock FILE.lock beside the real file so that two runs never
  // write one state; fails at once (never waits) when another run holds it.
  // Held until destruction.
  base::Status Lock();
  // Reads the file; a file that does not exist is an empty state.
  base::Result<State> Read();
  // Replaces the file with `state` (serial as given) atomically.
  base::Status Write(const State& state);
  // Replaces the file with `text`, a state file's text, atomically.
  base::Status WriteText(std::string_view text);

 private:
  const std::string path_;  // as given, for messages
  const std::string real_;  // path_ with its links followed (ResolveFile)
  int lock_fd_ = -1;
  bool backed_up_ = false;               // the backup of this run is written
  std::optional<std::string> previous_;  // the file's text before the run, when read
};

// Writes `text` to the file `path` names atomically (temporary file, fsync,
// rename, fsync of the directory), following symbolic links; an existing
// file keeps its mode, a new one has mode 0600.
base::Status WriteFileAtomically(const std::string& path, std::string_view text);

// The file `path` names once symbolic links are followed, as an absolute
// path: the real path of a file that exists; for one not made yet (or a
// link to one), the real path of its directory and its name. `path` itself
// when it cannot be resolved (the error then comes from using it).
std::string ResolveFile(const std::string& path);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_STATE_FILE_H_
