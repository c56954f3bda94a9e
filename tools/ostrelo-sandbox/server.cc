/*
 * Runs the HTTP server around the store: it loads and saves the data file, checks logins, injects
 * faults and keeps a log of requests. An API request goes from its connection thread through the
 * lambda made in Api to Serve, which calls a route handler, saves a successful change and only
 * then fills in the response. The admin routes bypass Serve and work on the same state directly.
 * Once the server runs, mu_ guards that state, so API calls take effect one after another. Start
 * has to succeed before requests arrive, and Stop joins the threads it led to.
 */
#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <utility>

namespace sandbox {
namespace {

// The reason phrase of a status the HTTP library answers by itself (a path
// no route serves, a body over the limit, a request it cannot read).
std::string ReasonPhrase(int status) {
  // A status without a case still gets a usable text: 503 gives "HTTP status 503".
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// Runs every accepted connection on a thread of its own and counts them, so
// that tests can tell how many connections a client opened, and so that many
// idle keep-alive connections never starve new ones of a worker.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::atomic<uint64_t>* accepted) : accepted_(accepted) {}

  // Finished threads are joined here, at the next connection, so the list stays near the number of
  // open connections and does not grow with each one ever accepted.
  void enqueue(std::function<void()> fn) override {
    accepted_->fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
    // Shared by the list entry and the thread, so the flag stays valid whichever of the two lets
    // go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  void shutdown() override {
    // The list is moved out under the lock and joined outside it, so waiting for a slow connection
    // does not hold mu_. The joins last until each connection ends, which for an idle one can mean
    // its keep-alive timeout.
    std::list<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (Worker& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the threads of finished connections. Requires mu_.
  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // The flag is set as the thread's last step, so this join hardly waits. It cannot be
        // skipped: destroying a joinable std::thread ends the process.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<uint64_t>* accepted_;
  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

// Collects six bits per character in `acc` and gives out a byte whenever eight are there. "YTpi"
// starts with 24 and 19, which make 1555 in twelve bits; shifted right by 4 that is 97, 'a', and
// the four bits left over begin the next byte. The full result is "a:b". The caller has to look at
// `ok`, as a failure may still return some text.
std::string Base64Decode(std::string_view in, bool* ok) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  *ok = in.size() % 4 == 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    const size_t v = kAlphabet.find(c);
    // Once padding has begun, nothing but more '=' may follow.
    if (v == std::string_view::npos || pad > 0) {
      *ok = false;
      return "";
    }
    // Older bits fall off the top of the 32-bit value, which does no harm because at most the low
    // 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2) *ok = false;
  return out;
}

// write may take only part of the data, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On failure errno is left for the caller to read.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces `path` with `data` so that a reader sees the old or the new
// content, never a mix: write a temporary file beside it, flush it to disk,
// rename it over the old one, flush the directory.
std::string WriteFileAtomically(const std::string& path, const std::string& data) {
  // The name is fixed, so two writers at once would share the file. Persist is called with mu_
  // held, which keeps this to one at a time within the server.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + tmp + ": " + std::strerror(errno);
  if (!WriteAll(fd, data) || ::fsync(fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return "write " + tmp + ": " + why;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "rename " + tmp + ": " + why;
  }
  const size_t slash = path.rfind('/');
  // Keeping the slash makes "/d.json" give "/" and not an empty name. A bare file name has its
  // directory in ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so a failure to open or flush the directory is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

// Whether WriteFileAtomically can write `path`: its temporary file can be
// made beside it, and an existing file is not a directory. "" when so, else
// the reason. Leaves no file behind.
std::string CheckWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "is a directory";
  const std::string tmp = path + ".tmp";
  // O_EXCL makes sure the file removed below is one this call created, never one that was there
  // before.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A temporary file left by a crash does not make the file unwritable.
    if (errno == EEXIST && ::access(tmp.c_str(), W_OK) == 0) return "";
    return "cannot write " + tmp + ": " + std::strerror(errno);
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return "";
}

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw. The request
// log needs this, since it holds bodies just as clients sent them.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void WriteJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

// The kinds of request that change the data.
bool Mutates(const std::string& method) { return method != "GET"; }

// Marks a reply as an injected fault. Clients can see it, and the error handler in Start leaves
// such a reply alone even when its body is empty.
const char* kFaultHeader = "X-Sandbox-Fault";

// Exposes the listening socket, whose backlog the library fixes at 5: with
// more clients connecting at once, the dropped SYNs cost each of them a
// one-second retransmission.
template <class Base>
class Listener : public Base {
 public:
  using Base::Base;
  // A second listen call on a listening socket only changes its backlog, so this has to follow the
  // bind. The socket is a protected member of the library's class, which is why a derived class is
  // needed to reach it.
  void WidenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

}  // namespace

namespace {

// `v` as an int when it is a whole JSON number from `lo` to `hi`; a float or
// a number out of range is refused rather than converted.
bool WholeIn(const Json& v, int lo, int hi, int* out) {
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    // Compared as unsigned before the cast, because a value above the int64_t range, such as
    // 18446744073709551615, would turn into -1. `hi` must not be negative for this to hold.
    if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) return false;
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

// Starts from a default Fault, so a key left out keeps its default and nothing of the caller's old
// value survives. A discarded parse result is not an object either, so bad JSON ends in the first
// message. On failure *f may be partly filled and must not be used.
bool ParseFault(const Json& j, Fault* f, std::string* error) {
  *f = Fault{};
  if (!j.is_object()) {
    *error = "a fault must be a JSON object";
    return false;
  }
  try {
    // Each key is tested first, because operator[] on a const object requires the key to exist. A
    // value of the wrong type makes get throw, which the catch below turns into a message.
    if (j.contains("method")) f->method = j["method"].get<std::string>();
    if (j.contains("path")) f->path = j["path"].get<std::string>();
    if (j.contains("body")) f->body = j["body"].get<std::string>();
    if (j.contains("content_type")) f->content_type = j["content_type"].get<std::string>();
    if (j.contains("drop")) f->drop = j["drop"].get<bool>();
  } catch (const Json::exception& e) {
    *error = std::string("bad fault: ") + e.what();
    return false;
  }
  if ((j.contains("status") && !WholeIn(j["status"], 100, 999, &f->status)) ||
      (j.contains("count") && !WholeIn(j["count"], 1, INT_MAX, &f->count))) {
    *error = "bad fault: status must be 100..999 and count at least 1";
    return false;
  }
  try {
    // Compiled once here, so a bad pattern is refused when the fault is given and Serve only has
    // to match.
    f->path_re = std::regex(f->path);
  } catch (const std::regex_error& e) {
    *error = std::string("bad fault path: ") + e.what();
    return false;
  }
  return true;
}

// The other members are initialised from options_, not from the moved-from parameter, so options_
// has to be declared before them in the class. Faults, latency and page length are copied because
// admin calls change them while the server runs.
Sandbox::Sandbox(Options options)
    : options_(std::move(options)),
      store_(options_.delays),
      faults_(options_.faults),
      latency_ms_(options_.latency_ms),
      page_length_(options_.page_length) {}

Sandbox::~Sandbox() { Stop(); }

// Checks everything that can fail before the listening thread starts: the data file first, then
// the certificate, then the port. Returns the port in use, which matters when 0 was asked for, or
// -1 with `error` set.
int Sandbox::Start(std::string* error) {
  struct stat st {};
  if (!options_.data_file.empty() && stat(options_.data_file.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    // Reading a directory "succeeds" with nothing, which would read as bad JSON.
    *error = "data file " + options_.data_file + ": is a directory; give a file in it instead";
    return -1;
  }
  if (!options_.data_file.empty()) {
    std::ifstream in(options_.data_file, std::ios::binary);
    // A data file that does not exist yet is a normal first start and leaves the store empty. One
    // that exists but has no content is not JSON and is refused.
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      const Json snapshot = Json::parse(text.str(), nullptr, false);
      std::string why = snapshot.is_discarded() ? "not JSON" : "";
      // Success is judged by `why` staying empty, not by what Restore returns.
      if (why.empty()) store_.Restore(snapshot, &why);
      if (!why.empty()) {
        *error = "data file " + options_.data_file + ": " + why;
        return -1;
      }
    }
  }
  if (!options_.data_file.empty()) {
    // Find out now, not with a 500 on every later change, whether the
    // file can be written the way Persist writes it.
    const std::string why = CheckWritable(options_.data_file);
    if (!why.empty()) {
      *error = "data file " + options_.data_file + ": " + why;
      return -1;
    }
  }
  // Either file alone already asks for HTTPS, so half a pair is an error and not a silent fall
  // back to plain HTTP.
  const bool https = !options_.cert_file.empty() || !options_.key_file.empty();
  if (https) {
    if (options_.cert_file.empty() || options_.key_file.empty()) {
      *error = "HTTPS needs both --cert and --key";
      return -1;
    }
    server_ = std::make_unique<Listener<httplib::SSLServer>>(options_.cert_file.c_str(),
                                                             options_.key_file.c_str());
  } else {
    server_ = std::make_unique<Listener<httplib::Server>>();
  }
  if (!server_->is_valid()) {
    *error = "cannot load the certificate " + options_.cert_file + " and key " + options_.key_file;
    return -1;
  }
  // The library owns and deletes the queue. The counter belongs to this object, which therefore
  // has to outlive the connections; the destructor sees to that through Stop.
  server_->new_task_queue = [this] { return new ConnectionThreads(&accepted_); };
  // Headers and body go out in separate writes; without this every reply
  // would wait for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // In effect no limit, so a client can send its requests over one connection without the server
  // closing it after a set number.
  server_->set_keep_alive_max_count(size_t{1} << 30);
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  server_->set_payload_max_length(options_.max_body_bytes);
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // An API reply that carries a body passes through unchanged. The library's own errors arrive
    // with an empty body and get a JSON one; an injected fault with an empty body has to stay
    // empty.
    if (res.body.empty() && !res.has_header(kFaultHeader)) {
      WriteJson(res, res.status, *RequestError(res.status, ReasonPhrase(res.status)).body);
    }
  });
  // The library's default also sets SO_REUSEPORT, which lets a second
  // sandbox bind a port in use and share its connections; only the reuse of
  // a port whose old connections linger is wanted.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  InstallRoutes();
  InstallAdminRoutes();
  int port = options_.port;
  // Cleared so that a failure below does not report an error left by an earlier call.
  errno = 0;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    // Copied at once, since building the message may change errno.
    const int why = errno;
    *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port);
    if (why == EADDRINUSE) {
      *error += ": address in use";
    } else if (why != 0) {
      *error += std::string(": ") + std::strerror(why);
    }
    return -1;
  }
  // The two Listener types share no base that has WidenBacklog, so the real type has to be found
  // out. These are the two types created above, which makes the static_cast in the other branch
  // correct.
  if (auto* tls = dynamic_cast<Listener<httplib::SSLServer>*>(server_.get())) {
    tls->WidenBacklog();
  } else {
    static_cast<Listener<httplib::Server>*>(server_.get())->WidenBacklog();
  }
  // The port is bound before the thread starts, so a bind failure can still be returned to the
  // caller.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop before the loop runs would be lost, so wait until it does.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// May be called before Start, after a failed one, or again after an earlier call. Joining thread_
// also waits for the open connections, as the listening loop shuts down the task queue before it
// returns, so this can take as long as an idle keep-alive lasts.
void Sandbox::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Locks for good: from here on every request blocks at mu_, so no change can begin. Only fit for
// the moment before the process exits.
void Sandbox::Freeze() { mu_.lock(); }

// Requires mu_, so that the snapshot holds no half-made change. Returns the reason of a failure,
// or empty text when the file is written or none is configured.
std::string Sandbox::Persist() {
  if (options_.data_file.empty()) return "";
  return WriteFileAtomically(options_.data_file, store_.Snapshot().dump(1) + "\n");
}

// `user` is filled from any well-formed header, even when the login is then refused, so that the
// log can name it.
bool Sandbox::AuthOk(const httplib::Request& req, std::string* user) const {
  const std::string header = req.get_header_value("Authorization");
  std::string password;
  bool well_formed = false;
  if (header.rfind("Basic ", 0) == 0) {
    const std::string pair = Base64Decode(std::string_view(header).substr(6), &well_formed);
    // Split at the first colon, so a token may hold colons itself: "a:b:c" is user "a" with
    // password "b:c".
    const size_t colon = pair.find(':');
    if (well_formed && colon != std::string::npos) {
      *user = pair.substr(0, colon);
      password = pair.substr(colon + 1);
    } else {
      well_formed = false;
    }
  }
  // Without configured credentials any well-formed Basic header passes, but a request without one
  // is still refused.
  if (options_.email.empty() && options_.token.empty()) return well_formed;
  return well_formed && *user == options_.email && password == options_.token;
}

// Requires mu_. Header names are stored in lower case, so a reader of the log finds them however
// the client wrote them; of a repeated header one value is kept. Beyond the limit the oldest
// entries go first.
void Sandbox::LogRequest(const httplib::Request& req, const std::string& user, bool auth_ok,
                         int status) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization") continue;  // credentials never reach the log
    headers[lower] = value;
  }
  Json entry = {{"method", req.method},
                {"path", req.path},
                {"target", req.target},
                {"headers", std::move(headers)},
                {"has_authorization", req.has_header("Authorization")},
                {"auth_user", user},
                {"auth_ok", auth_ok},
                {"body", req.body},
                {"status", status},
                {"peer", req.remote_addr + ":" + std::to_string(req.remote_port)}};
  log_.push_back(std::move(entry));
  while (log_.size() > options_.max_log_entries) log_.pop_front();
}

// `method` has to be one of the four names below; another one registers nothing and gives no
// error.
void Sandbox::Api(const std::string& method, const std::string& pattern, Handler handler) {
  auto fn = [this, method, handler](const httplib::Request& req, httplib::Response& res) {
    Serve(method, req, res, handler);
  };
  if (method == "GET") server_->Get(pattern, fn);
  if (method == "POST") server_->Post(pattern, fn);
  if (method == "PUT") server_->Put(pattern, fn);
  if (method == "DELETE") server_->Delete(pattern, fn);
}

void Sandbox::Serve(const std::string& method, const httplib::Request& req, httplib::Response& res,
                    Handler handler) {
  int latency;
  {
    // The lock is held just for this read. Sleeping under it would make requests wait in line and
    // block the admin routes too.
    std::lock_guard<std::mutex> lock(mu_);
    latency = latency_ms_;
  }
  if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));

  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
  peers_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
  std::string user;
  // Worked out before the faults, since their log entries record it, but acted on only after them:
  // a fault also answers a request with a bad login.
  const bool auth_ok = AuthOk(req, &user);

  // The first match in the order of adding wins. The pattern has to cover the whole path without
  // the query, so "/v1/spaces/.*" matches "/v1/spaces/7" but not "/v1/spaces".
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !std::regex_match(req.path, it->path_re)) {
      continue;
    }
    // Copied because the next line may erase the entry. With a count of 2 the first match leaves
    // 1, and the second reaches 0 and removes the fault.
    const Fault f = *it;
    if (--it->count == 0) faults_.erase(it);
    res.set_header(kFaultHeader, "1");
    if (f.drop) {
      res.status = 200;
      // The promised body never comes: the client sees the connection close
      // in the middle of a response.
      res.set_content_provider(64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else {
      res.status = f.status;
      res.set_content(f.body, f.content_type);
    }
    // Status 0 marks a dropped reply in the log, although the client was sent a 200 line.
    LogRequest(req, user, auth_ok, f.drop ? 0 : f.status);
    return;
  }

  Reply reply;
  if (!auth_ok) {
    reply = RequestError(401, "Authorization Required");
    res.set_header("WWW-Authenticate", "Basic realm=\"Ostrelo API\"");
  } else {
    Json body;
    bool body_ok = true;
    if (method == "POST" || method == "PUT") {
      body = Json::parse(req.body, nullptr, false);
      // Tested before the parse result, because an empty body is discarded too and would get the
      // less exact message.
      if (req.body.empty()) {
        reply = RequestError(400, "request body is empty");
        body_ok = false;
      } else if (body.is_discarded()) {
        reply = RequestError(400, "request body is not valid JSON");
        body_ok = false;
      }
    }
    if (body_ok) {
      // For GET and DELETE `body` is a JSON null, as a body sent with them is not parsed.
      reply = (this->*handler)(req, body);
      // Only a successful change is saved. The reply is filled in further down, so a client that
      // reads success knows that the file, if there is one, was written.
      if (Mutates(method) && reply.status / 100 == 2) {
        const std::string why = Persist();
        if (!why.empty()) {
          Json err;
          err["errors"]["system"] = Json::array({"cannot save the data: " + why});
          reply = Reply{500, std::move(err)};
        }
      }
    }
  }
  res.status = reply.status;
  if (reply.body) res.set_content(Dump(*reply.body), "application/json");
  LogRequest(req, user, auth_ok, reply.status);
}

// These routes do not go through Serve, so latency, faults and logins do not touch them, and they
// stay usable while a fault matches every API path. They are neither logged nor counted as
// requests, though their connections do count as accepted.
void Sandbox::InstallAdminRoutes() {
  using httplib::Request;
  using httplib::Response;
  server_->Get("/_sandbox/stats", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteJson(res, 200,
              {{"accepted_connections", accepted_.load()},
               {"api_connections", peers_.size()},
               {"requests", requests_}});
  });
  server_->Post("/_sandbox/stats/reset", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection that stays open over the reset is not accepted again, but its next API request
    // puts it back into peers_, so api_connections can then exceed accepted_connections.
    accepted_ = 0;
    peers_.clear();
    requests_ = 0;
    res.status = 204;
  });
  server_->Get("/_sandbox/requests", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    Json list = Json::array();
    for (const Json& e : log_) list.push_back(e);
    WriteJson(res, 200, list);
  });
  server_->Delete("/_sandbox/requests", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    res.status = 204;
  });
  server_->Post("/_sandbox/faults", [this](const Request& req, Response& res) {
    Fault f;
    std::string why;
    const Json j = Json::parse(req.body, nullptr, false);
    // Parsing and compiling the pattern happen before the lock is taken, so API requests wait only
    // for the push.
    if (!ParseFault(j, &f, &why)) {
      WriteJson(res, 400, *RequestError(400, why).body);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(std::move(f));
    res.status = 204;
  });
  server_->Delete("/_sandbox/faults", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    res.status = 204;
  });
  server_->Post("/_sandbox/config", [this](const Request& req, Response& res) {
    const Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    // The loop works on copies, which are stored only after all the values have passed.
    // {"latency_ms":50,"page_length":0} is refused, and the latency stays as it was. The lock is
    // already held for this read, so two calls at once cannot undo each other's settings.
    Delays d = store_.delays();
    int latency = latency_ms_;
    int page_length = page_length_;
    bool ok = j.is_object();
    for (auto [key, field] :
         {std::pair{"create_delay", &d.create_reads}, std::pair{"delete_delay", &d.delete_reads},
          std::pair{"update_delay", &d.update_reads}, std::pair{"latency_ms", &latency},
          std::pair{"page_length", &page_length}}) {
      if (!ok || !j.contains(key)) continue;
      if (!j[key].is_number_unsigned() || !WholeIn(j[key], 0, INT_MAX, field)) {
        ok = false;
        break;
      }
    }
    // The loop lets a page length of 0 through, as 0 is fine for the other settings, so it is
    // caught here.
    if (!ok || page_length < 1) {
      WriteJson(res, 400,
                *RequestError(400, "config wants whole numbers of at least 0 (page_length: 1)")
                     .body);
      return;
    }
    store_.set_delays(d);
    latency_ms_ = latency;
    page_length_ = page_length;
    res.status = 204;
  });
  server_->Post("/_sandbox/reset", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the stored objects go; faults, settings, log and counters stay. Saving afterwards
    // brings the data file in line with the emptied store.
    store_.Clear();
    const std::string why = Persist();
    if (!why.empty()) {
      WriteJson(res, 500, *RequestError(500, why).body);
      return;
    }
    res.status = 204;
  });
  server_->Get("/_sandbox/data", [this](const Request&, Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteJson(res, 200, store_.Snapshot());
  });
}

}  // namespace sandbox
