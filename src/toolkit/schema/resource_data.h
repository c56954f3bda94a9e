// ResourceData: the one object through which a resource's functions (and
// the provider's configure function) see and change one instance during one
// provider call. It lays four levels over each other, lowest first: the
// prior state, the configuration, the planned diff and the values written in
// this call ("set"), reads typed values through the field readers, and
// assembles the new InstanceState at the end (State()).
//
// Read failures. Reads have no error result: a reader fails only when stored
// text does not parse as its field's type (a state written under an older
// schema, say). Such a read must not act on made-up values, so on the thread
// that created the data it throws ReadAbort, which the lifecycle turns into
// the error of the provider call (the stored state is answered unchanged).
// On any other thread (a wait's worker) the read answers the zero value and
// the error is kept; the lifecycle fails the call with it afterwards (Err()).
//
// Threading: initialisation is once-guarded; Set, UnsafeSetFieldRaw and the
// kept read error are safe from any thread (the writer has its own lock);
// everything else belongs to the thread that runs the resource function.
#ifndef VD_TOOLKIT_SCHEMA_RESOURCE_DATA_H_
#define VD_TOOLKIT_SCHEMA_RESOURCE_DATA_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/timeout.h"
#include "records/records.h"

namespace schema {

class FieldReader;
class MapFieldWriter;
class MultiLevelFieldReader;
class SchemaChain;
struct FieldReaders;

// The level a read stops at, and whether it reads that level alone.
enum GetSource : uint8_t {
  kGetSourceState = 1,
  kGetSourceConfig = 2,
  kGetSourceDiff = 4,
  kGetSourceSet = 8,
  kGetSourceLevelMask = 15,
  kGetSourceExact = 16,
};

// "getSourceState", ..., "getSourceExact"; "getSource(%d)" otherwise.
std::string String(GetSource s);

// What a read gives. Value is never absent for a valid address (the zero
// value stands in); Schema is null for an invalid address.
struct GetResult {
  base::Value value;
  base::Value value_processed;
  bool computed = false;
  bool exists = false;
  std::shared_ptr<const schema::Schema> schema;
};

// Thrown by a read on the data's own thread when a reader fails; carries the
// reader's error. The lifecycle catches it at the edge of the provider call.
// It is the one exception base/status.h allows, which lists its throw and
// catch sites; a new catch site belongs in that list.
class ReadAbort final : public std::exception {
 public:
  explicit ReadAbort(base::Status error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.message().c_str(); }
  const base::Status& error() const { return error_; }

 private:
  base::Status error_;
};

// The error of a provider call that a resource function ended with any
// other exception (a defect in that function, such as reading a value as
// the wrong kind): the call fails with this text instead of the process.
base::Status UnexpectedFailure(const std::exception& e);

// Borrows a record the caller keeps alive for the data's lifetime.
template <class T>
std::shared_ptr<const T> Borrow(const T* p) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), p);
}

class ResourceData {
 public:
  // A data over `schema` (which must outlive it) and any of the inputs,
  // each possibly null. The data never changes the inputs.
  ResourceData(const SchemaMap* schema, std::shared_ptr<const records::InstanceState> state,
               std::shared_ptr<const records::ResourceConfig> config,
               std::shared_ptr<const records::InstanceDiff> diff);
  ResourceData(const ResourceData&) = delete;
  ResourceData& operator=(const ResourceData&) = delete;
  ~ResourceData();

  // Metadata for the new state's Meta (the lifecycle puts the schema version
  // here), and the operation timeouts.
  void set_meta(std::optional<base::ValueMap> meta) { meta_ = std::move(meta); }
  const std::optional<base::ValueMap>& meta() const { return meta_; }
  void set_timeouts(std::optional<ResourceTimeout> t) { timeouts_ = std::move(t); }
  const std::optional<ResourceTimeout>& timeouts() const { return timeouts_; }

  // --- Reading. A key is a dotted address; "" names the whole resource.

  // The value of GetOk.
  base::Value Get(std::string_view key);
  // The value (every level merged) and whether it exists, is known and
  // differs from its type's zero value.
  std::pair<base::Value, bool> GetOk(std::string_view key);
  // The old (state) and new (state, configuration and diff) values; the
  // values written in this call are not part of either.
  std::pair<base::Value, base::Value> GetChange(std::string_view key);
  // Whether GetChange's values differ (sets compare by codes).
  bool HasChange(std::string_view key);

  // The ID of the new state once written, else of the prior state, else "".
  std::string Id() const;
  // The connection information, like Id; absent when there is none.
  std::optional<base::StringMap> ConnInfo() const;
  bool IsNewResource() const { return is_new_; }
  // The timeout for "create", "read", "update" or "delete" (any letter
  // case): that entry, else Default, else 20 minutes.
  Duration Timeout(std::string_view key) const;

  // --- Writing.

  // Writes `value` at the top-level field `key`; an absent value clears it.
  // Errors are the writer's (invalid key, nested address, wrong kind).
  base::Status Set(std::string_view key, const base::Value& value);
  // Convenience forms: texts, lists of text, text maps; nullopt is absent.
  base::Status Set(std::string_view key, const std::vector<std::string>& value);
  template <class T>
  base::Status Set(std::string_view key, const std::optional<T>& value) {
    return value ? Set(key, base::Value(*value)) : Set(key, base::Value());
  }
  void SetId(std::string id);
  void SetConnInfo(base::StringMap info);
  void SetType(std::string type);
  void MarkNewResource() { is_new_ = true; }
  // Turns partial mode on (keeping fields already declared) or off.
  void Partial(bool on);
  // Declares the top-level field `key` complete while in partial mode.
  void SetPartial(std::string_view key);
  // Stores `text` under `key` in the set level, with no schema check.
  void UnsafeSetFieldRaw(std::string_view key, std::string text);

  // --- Result.

  // The new state, or null when the instance has no ID (or the assembled
  // values cannot be written back). On a reader failure it throws ReadAbort
  // on the data's own thread, and gives null (keeping the error) elsewhere.
  std::unique_ptr<records::InstanceState> State();

  // The first reader failure seen on another thread than the data's own,
  // or OK.
  base::Status Err() const;

  // --- Internal, for the diff computation and the lifecycle.

  // Reads `address` at `source`. The address may be rewritten (set codes
  // become configuration positions).
  GetResult GetAt(std::vector<std::string>& address, GetSource source);
  GetResult GetRaw(std::string_view key, GetSource source);
  std::pair<GetResult, GetResult> GetChangeFrom(std::string_view key, GetSource old_source,
                                            GetSource new_source);
  // For the diff: old (state level merged) and new (configuration level
  // alone, absent when missing), whether they differ, whether new is
  // computed.
  struct DiffChange {
    base::Value old_value;
    base::Value new_value;
    bool changed = false;
    bool computed = false;
  };
  DiffChange DiffChangeAt(std::string_view key);

  // The prior state (may be null).
  const records::InstanceState* state() const { return state_.get(); }

 private:
  // Builds the readers, the writer and the new state once; safe from any
  // thread.
  void Init() const;
  // get for an `address` resolved to `resolved` (null: invalid).
  GetResult GetResolved(const std::vector<std::string>& address, GetSource source,
                        const SchemaChain* resolved);
  // Records `error` and throws it on the data's own thread.
  void ReadFailed(const base::Status& error);
  uint64_t failures() const;

  const SchemaMap* const schema_;  // constant after construction
  const std::shared_ptr<const records::InstanceState> state_;
  const std::shared_ptr<const records::ResourceConfig> config_;
  const std::shared_ptr<const records::InstanceDiff> diff_;
  const std::thread::id owner_;
  std::optional<base::ValueMap> meta_;
  std::optional<ResourceTimeout> timeouts_;

  // Built once by init(): the levels' readers, the set level's writer, and
  // the state that receives the ID, connection information and type.
  mutable std::once_flag once_;
  mutable std::unique_ptr<FieldReaders> readers_;
  mutable std::unique_ptr<records::InstanceState> new_state_;

  // DiffChangeAt's split key, kept so that its storage serves the next key;
  // only the diff's own thread calls DiffChangeAt.
  std::vector<std::string> diff_address_;

  bool partial_ = false;
  std::optional<std::set<std::string, std::less<>>> partial_map_;
  bool is_new_ = false;

  mutable std::mutex err_mu_;
  base::Status err_;       // guarded by err_mu_; the first read failure
  uint64_t failures_ = 0;  // guarded by err_mu_; read failures so far
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_RESOURCE_DATA_H_
