// The stand-in service's HTTP side: the service's REST paths under "/v1/"
// over HTTP or HTTPS on 127.0.0.1, basic authentication, an optional data
// file written by atomic rename after every change, and the test knobs —
// added latency, injected faults, delayed visibility (Store), a count of
// accepted connections and a request log — behind the admin paths under
// "/_sandbox/":
//
//   GET    /_sandbox/stats          {"accepted_connections","api_connections","requests"}
//   POST   /_sandbox/stats/reset    zero the counters
//   GET    /_sandbox/requests       the request log, oldest first
//   DELETE /_sandbox/requests       clear it
//   POST   /_sandbox/faults         add a fault (the JSON form of Fault)
//   DELETE /_sandbox/faults         remove all faults
//   POST   /_sandbox/config         {"latency_ms","create_delay","delete_delay","update_delay",
//                                    "page_length"}
//   POST   /_sandbox/reset          forget every object
//   GET    /_sandbox/data           the data file's content
//
// Admin paths need no credentials and are neither logged nor counted.
//
// Threading: Start and Stop from one owner thread; the HTTP threads share
// the state below under mu_.
#ifndef VD_TOOLS_OSTRELO_SANDBOX_SERVER_H_
#define VD_TOOLS_OSTRELO_SANDBOX_SERVER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

// An injected failure for the next `count` API requests that match.
// JSON form: {"method":"GET","path":"/v1/spaces/.*","status":503,
// "body":"...","content_type":"text/plain","count":2,"drop":false}.
struct Fault {
  std::string method;       // "" matches every method
  std::string path = ".*";  // regular expression over the whole path
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  int count = 1;
  bool drop = false;   // send the status line and headers, then close
  std::regex path_re;  // compiled `path`
};

// Reads the JSON form of a fault; false with `error` set when it is unusable.
bool ParseFault(const Json& j, Fault* f, std::string* error);

struct Options {
  int port = 0;                     // 0 picks a free port
  std::string data_file;            // "" keeps everything in memory only
  std::string email, token;         // when either is set, requests must carry both
  std::string cert_file, key_file;  // both set: serve HTTPS
  Delays delays;
  int latency_ms = 0;
  // The longest page a list call answers (a longer or absent "length"
  // gets this many), like the service's limit of 100.
  int page_length = 100;
  std::vector<Fault> faults;
  int keep_alive_seconds = 5;
  size_t max_log_entries = 10000;
  size_t max_body_bytes = 8 << 20;
};

class Sandbox {
 public:
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Loads the data file, binds 127.0.0.1 and serves on a thread of its own.
  // Returns the port, or -1 with `error` set.
  int Start(std::string* error);
  // Stops serving and joins the threads; safe to call twice.
  void Stop();
  // Blocks all API handling (for a clean process exit after the last write).
  void Freeze();

 private:
  using Handler = Reply (Sandbox::*)(const httplib::Request&, const Json& body);

  void InstallRoutes();
  void InstallAdminRoutes();
  // Registers an API route whose handler runs under mu_ after the common
  // steps: latency, counting, faults, credentials, body parsing.
  void Api(const std::string& method, const std::string& pattern, Handler handler);
  void Serve(const std::string& method, const httplib::Request& req, httplib::Response& res,
             Handler handler);
  // Writes the data file; "" on success, else the reason. Requires mu_.
  std::string Persist();
  bool AuthOk(const httplib::Request& req, std::string* user) const;
  void LogRequest(const httplib::Request& req, const std::string& user, bool auth_ok, int status);

  Reply ListSpaces(const httplib::Request& req, const Json& body);
  Reply CreateSpace(const httplib::Request& req, const Json& body);
  Reply GetSpace(const httplib::Request& req, const Json& body);
  Reply UpdateSpace(const httplib::Request& req, const Json& body);
  Reply DeleteSpace(const httplib::Request& req, const Json& body);
  Reply ListCharts(const httplib::Request& req, const Json& body);
  Reply CreateChart(const httplib::Request& req, const Json& body);
  Reply GetChart(const httplib::Request& req, const Json& body);
  Reply UpdateChart(const httplib::Request& req, const Json& body);
  Reply DeleteChart(const httplib::Request& req, const Json& body);
  Reply ListMetrics(const httplib::Request& req, const Json& body);
  Reply GetMetric(const httplib::Request& req, const Json& body);
  Reply PutMetric(const httplib::Request& req, const Json& body);
  Reply DeleteMetric(const httplib::Request& req, const Json& body);
  Reply ListAlerts(const httplib::Request& req, const Json& body);
  Reply CreateAlert(const httplib::Request& req, const Json& body);
  Reply GetAlert(const httplib::Request& req, const Json& body);
  Reply UpdateAlert(const httplib::Request& req, const Json& body);
  Reply DeleteAlert(const httplib::Request& req, const Json& body);
  Reply ListServices(const httplib::Request& req, const Json& body);
  Reply CreateService(const httplib::Request& req, const Json& body);
  Reply GetService(const httplib::Request& req, const Json& body);
  Reply UpdateService(const httplib::Request& req, const Json& body);
  Reply DeleteService(const httplib::Request& req, const Json& body);

  // Constant after construction.
  const Options options_;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<uint64_t> accepted_{0};  // connections accepted, admin ones included

  std::mutex mu_;
  Store store_;                  // guarded by mu_
  std::vector<Fault> faults_;    // guarded by mu_
  int latency_ms_;               // guarded by mu_
  int page_length_;              // guarded by mu_
  std::deque<Json> log_;         // guarded by mu_
  std::set<std::string> peers_;  // guarded by mu_: "addr:port" of API requests
  uint64_t requests_ = 0;        // guarded by mu_
};

}  // namespace sandbox

#endif  // VD_TOOLS_OSTRELO_SANDBOX_SERVER_H_
