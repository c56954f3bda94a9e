// The stand-in service's data: spaces with their charts, metrics, alerts and
// notification services, kept in memory with the behaviour the plugin relies
// on from the real service — numbers assigned on create, 201 with the stored
// object, 404 for a missing object, 400 with the service's error body for a
// missing or malformed field, alert services stored as numbers and read back
// as objects, PUT on a metric creating it, a deleted space taking its charts
// with it — plus delayed visibility: a new object can answer 404 for a number
// of reads, a deleted one can still be found, an updated one can still show
// its old fields.
//
// Request bodies are filtered to the keys the service knows; a JSON null
// counts as "not given", so a partial update only changes the keys it sends.
//
// Threading: not synchronised; the server serialises all calls with its mutex.
#ifndef VD_TOOLS_OSTRELO_SANDBOX_STORE_H_
#define VD_TOOLS_OSTRELO_SANDBOX_STORE_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

using Json = nlohmann::json;

// The answer to one API call: a status and, unless absent, a JSON body.
struct Reply {
  int status = 200;
  std::optional<Json> body;
};

// How many single-object reads see the old world after a change.
struct Delays {
  int create_reads = 0;  // a new object answers 404 this many times
  int delete_reads = 0;  // a deleted object is still found this many times
  int update_reads = 0;  // an updated object shows its old fields this many times
};

// Paging and filter parameters of the list calls.
struct ListQuery {
  std::string name;  // substring filter on the name, "" for all
  uint64_t offset = 0;
  uint64_t length = 100;
  std::string orderby;
  std::string sort;  // "asc" (default) or "desc"
};

// The error body of the service: {"errors":{"params":{key:[msg]}}} or
// {"errors":{"request":[msg]}}.
Reply ParamError(std::string_view key, std::string_view message);
Reply RequestError(int status, std::string_view message);

class Store {
 public:
  explicit Store(Delays delays = {}) : delays_(delays) {}

  void set_delays(Delays d) { delays_ = d; }
  const Delays& delays() const { return delays_; }

  // Everything worth keeping across restarts (no visibility state), and the
  // reverse. Restore replaces the contents; on failure it leaves them empty
  // and explains why in `error`.
  Json Snapshot() const;
  bool Restore(const Json& snapshot, std::string* error);
  void Clear();

  Reply ListSpaces(const ListQuery& q) const;
  Reply CreateSpace(const Json& body);
  Reply GetSpace(uint64_t id);
  Reply UpdateSpace(uint64_t id, const Json& body);
  Reply DeleteSpace(uint64_t id);

  Reply ListCharts(uint64_t space_id) const;
  Reply CreateChart(uint64_t space_id, const Json& body);
  Reply GetChart(uint64_t space_id, uint64_t chart_id);
  Reply UpdateChart(uint64_t space_id, uint64_t chart_id, const Json& body);
  Reply DeleteChart(uint64_t space_id, uint64_t chart_id);

  Reply ListMetrics(const ListQuery& q) const;
  Reply GetMetric(const std::string& name);
  // Creates the metric when it does not exist; `user_agent` fills the
  // attributes' "created_by_ua" of a new metric that sends attributes.
  Reply PutMetric(const std::string& name, const Json& body, std::string_view user_agent);
  Reply DeleteMetric(const std::string& name);

  Reply ListAlerts(const ListQuery& q) const;
  Reply CreateAlert(const Json& body);
  Reply GetAlert(uint64_t id);
  Reply UpdateAlert(uint64_t id, const Json& body);
  Reply DeleteAlert(uint64_t id);

  Reply ListServices(const ListQuery& q) const;
  Reply CreateService(const Json& body);
  Reply GetService(uint64_t id);
  Reply UpdateService(uint64_t id, const Json& body);
  Reply DeleteService(uint64_t id);

 private:
  // One stored object and what single-object reads currently see of it.
  struct Entry {
    Json current;               // the object as stored (true state)
    std::optional<Json> stale;  // fields still shown after an update
    int hidden_reads = 0;       // reads that still answer 404 after a create
    int stale_reads = 0;        // reads that still show `stale`
    bool deleted = false;       // gone, but maybe still visible (ghost)
    int ghost_reads = 0;        // reads that still find a deleted object
    uint64_t parent = 0;        // the space of a chart
  };
  template <class K>
  using Table = std::map<K, Entry>;

  // What a single-object read sees; nullptr means 404. Counts the read
  // against the entry's delays and drops a ghost whose reads are used up.
  template <class K>
  const Json* Read(Table<K>& table, const K& key);
  // The live (not deleted) entry, or nullptr.
  template <class K>
  static Entry* Live(Table<K>& table, const K& key);
  template <class K>
  static const Entry* Live(const Table<K>& table, const K& key);
  Entry NewEntry(Json object) const;
  void MarkUpdated(Entry& e, Json next) const;
  void MarkDeleted(Entry& e) const;

  // The alert as the service shows it: services expanded to their objects.
  Json AlertView(const Json& stored) const;

  Delays delays_;
  uint64_t next_space_ = 1;
  uint64_t next_chart_ = 1;
  uint64_t next_alert_ = 1;
  uint64_t next_service_ = 1;
  Table<uint64_t> spaces_;
  Table<uint64_t> charts_;
  Table<std::string> metrics_;
  Table<uint64_t> alerts_;
  Table<uint64_t> services_;
};

}  // namespace sandbox

#endif  // VD_TOOLS_OSTRELO_SANDBOX_STORE_H_
