#include "client/transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "base/duration.h"
#include "base/format.h"

namespace client {

// The share handle lets every easy handle of this transport reuse name
// lookups and TLS sessions; libcurl calls back for the locks.
struct Transport::Shared {
  const CurlApi* curl;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(const CurlApi* api) : curl(api) {}
  ~Shared() {
    if (share) curl->share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

// An easy handle keeps the options of a request; the multi handle that
// runs it keeps the open connections between requests and can be woken
// from another thread while it waits.
struct Transport::Handle {
  const CurlApi* curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  explicit Handle(const CurlApi* api) : curl(api) {}
  ~Handle() {
    if (easy) curl->easy_cleanup(easy);
    if (multi) curl->multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace {

// Keeps a write to a connection the peer closed from killing the process:
// SIGPIPE is blocked in this thread for the call, and one raised meanwhile
// is taken off the thread's pending set before the old mask comes back.
// (libcurl's own protection changes the process-wide disposition, which is
// not safe with other threads, so it is switched off with CURLOPT_NOSIGNAL.)
// A process that ignores SIGPIPE (the plugin does, from its start) needs
// none of this: one look at the disposition replaces the mask calls.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    struct sigaction now {};
    active_ = sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN;
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool active_ = false;  // SIGPIPE was not ignored
};

using SteadyTime = std::chrono::steady_clock::time_point;

// What the callbacks of one transfer fill in. Only the thread that runs the
// transfer touches it (the signals' wake-ups only wake the multi handle).
struct Transfer {
  Response* response;
  size_t max_body;
  base::StopSignal* stop;    // null: never interrupted
  base::StopSignal* cancel;  // the calling wait's refresh cancel; null: none
  bool write = false;            // the request may change the service
  bool too_large = false;
  bool interrupted = false;  // by `stop`
  bool abandoned = false;    // by `cancel`
  // Connected (or a pooled connection taken) and about to send: from here
  // the request may reach the service, and the stall clock runs.
  bool on_wire = false;
  SteadyTime last_byte{};  // when a byte last moved, once on_wire
  curl_off_t sent = 0;     // request bytes sent so far

  // Marks the transfer ended by a signal when one applies; true then.
  bool Ended() {
    if (cancel != nullptr && cancel->fired()) {
      abandoned = true;
      return true;
    }
    // A write on the wire finishes: its answer tells what the service made.
    if (stop != nullptr && stop->fired() && !(write && on_wire)) {
      interrupted = true;
      return true;
    }
    return false;
  }
};

// Called once the connection is there, right before the request is sent.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->on_wire = true;
  t->last_byte = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  if (t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// Called while connecting and transferring, at least about once a second
// even when nothing arrives, and whenever the multi handle is woken.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->sent) {
    t->sent = ulnow;
    t->last_byte = std::chrono::steady_clock::now();
  }
  return t->Ended() ? 1 : 0;  // non-zero aborts the transfer
}

// Header lines, one per call: a status line starts a new response (after an
// interim 1xx one), "Name: value" lines add fields.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response->header = Header();
    const size_t blank = line.find(' ');
    t->response->status =
        blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response->header.Add(line.substr(0, colon), std::string(value));
  return len;
}

// Refuses a URL the transport must not send credentials to.
std::string CheckTarget(const Url& url) {
  if (url.scheme != "https" && url.scheme != "http") {
    return "unsupported protocol scheme " + base::Quote(url.scheme);
  }
  if (url.Hostname().empty()) return "no host in request URL";
  if (url.has_userinfo) return "credentials in the URL are not sent";
  if (url.scheme == "http" && !IsLoopbackHost(url.Hostname())) {
    return "refusing to send credentials over plain http to " + base::Quote(url.Hostname()) +
           ", which is not a loopback host; use https";
  }
  return "";
}

struct HeaderList {
  const CurlApi* curl;
  curl_slist* list = nullptr;
  explicit HeaderList(const CurlApi* api) : curl(api) {}
  ~HeaderList() { curl->slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool Append(const std::string& line) {
    curl_slist* next = curl->slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

bool MayChangeService(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string StallText(long limit_ms) {
  return base::Format("no data from the service for %s (the stall limit; %s sets it)",
                      base::FormatDuration(limit_ms * base::kMillisecond), kStallLimitVariable);
}

std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), proxies_(options_.proxy) {}

Transport::~Transport() {
  // Closing a TLS connection writes to it, and the peer may have gone.
  SigpipeBlock block;
  idle_.clear();  // the handles before the share handle they use
  shared_.reset();
}

base::Status Transport::Init() {
  base::Result<const CurlApi*> api = LoadCurlApi(options_.curl_library);
  if (!api.ok()) return api.status();
  curl_ = *api;
  auto shared = std::make_unique<Shared>(curl_);
  // Without a share handle every handle keeps its own caches: slower, not
  // wrong.
  shared->share = curl_->share_init();
  if (shared->share != nullptr) {
    curl_->share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_->share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_->share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_->share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_->share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  shared_ = std::move(shared);
  return base::Status::OK();
}

std::unique_ptr<Transport::Handle> Transport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>(curl_);
  h->easy = curl_->easy_init();
  h->multi = curl_->multi_init();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  return h;
}

void Transport::Release(std::unique_ptr<Handle> handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < options_.max_idle_handles) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  SigpipeBlock block;  // its connections are closed
  handle.reset();
}

namespace {

// What running one transfer came to: the transfer's own result once it
// ended, or the multi interface's failure, or the stall limit, or a signal.
struct Run {
  CURLcode code = CURLE_OK;
  std::string failure;  // the multi interface failed: the reason
  bool stalled = false;
};

// The longest poll: a lost wake-up costs at most this much.
constexpr std::chrono::milliseconds kMaxPoll{1000};

// Runs the transfer of `easy` on `multi` until it ends, stalls for
// `stall_limit`, or a signal of the transfer ends it. The progress callback
// ends a transfer that is being worked on; the wake-ups make a multi handle
// that is waiting for the network look at the signals at once instead of at
// its next timeout.
Run Perform(const CurlApi& curl, CURLM* multi, CURL* easy, Transfer* transfer,
            std::chrono::milliseconds stall_limit) {
  Run run;
  if (const CURLMcode mc = curl.multi_add_handle(multi, easy); mc != CURLM_OK) {
    run.failure = curl.multi_strerror(mc);
    return run;
  }
  base::StopSignal::Registration wake_on_stop;
  base::StopSignal::Registration wake_on_cancel;
  auto wake = [&curl, multi] { curl.multi_wakeup(multi); };
  if (transfer->stop != nullptr) wake_on_stop = transfer->stop->OnFire(wake);
  if (transfer->cancel != nullptr) wake_on_cancel = transfer->cancel->OnFire(wake);
  for (;;) {
    if (transfer->Ended()) break;
    int running = 0;
    if (const CURLMcode mc = curl.multi_perform(multi, &running); mc != CURLM_OK) {
      run.failure = curl.multi_strerror(mc);
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        run.code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      run.failure = "the transfer ended without a result";
      break;
    }
    std::chrono::milliseconds poll = kMaxPoll;
    if (transfer->on_wire) {
      const auto quiet = std::chrono::steady_clock::now() - transfer->last_byte;
      if (quiet >= stall_limit) {
        run.stalled = true;
        break;
      }
      // Rounded up, so that the next look comes after the limit, not before.
      poll = std::min(poll, std::chrono::ceil<std::chrono::milliseconds>(stall_limit - quiet));
    }
    if (const CURLMcode mc =
            curl.multi_poll(multi, nullptr, 0, static_cast<int>(poll.count()), nullptr);
        mc != CURLM_OK) {
      run.failure = curl.multi_strerror(mc);
      break;
    }
  }
  // Before the multi handle can go back to the pool.
  wake_on_stop.Reset();
  wake_on_cancel.Reset();
  // A transfer removed before its end closes its connection.
  curl.multi_remove_handle(multi, easy);
  return run;
}

}  // namespace

base::Result<std::shared_ptr<const Response>> Transport::RoundTrip(const Request& req) {
  const std::string url_text = req.url.String();
  auto fail = [&](const std::string& reason) {
    return base::Status::Error(base::Format("%s %q: %s", MethodOp(req.method), url_text, reason));
  };
  // Held for the whole request, so a signal replaced meanwhile stays valid.
  const std::shared_ptr<base::StopSignal> stop = options_.stop ? options_.stop() : nullptr;
  base::StopSignal* const cancel = base::CurrentRefreshCancel();
  if (cancel != nullptr && cancel->fired()) return fail(std::string(kAbandonedText));
  if (stop != nullptr && stop->fired()) return fail(std::string(kInterruptedText));
  if (std::string why = CheckTarget(req.url); !why.empty()) return fail(why);
  base::Result<std::string> proxy = proxies_.ProxyFor(req.url);
  if (!proxy.ok()) return fail(proxy.status().message());

  std::call_once(init_once_, [this] { init_status_ = Init(); });
  if (!init_status_.ok()) return fail(init_status_.message());
  const CurlApi& curl = *curl_;

  std::unique_ptr<Handle> handle = Acquire();
  if (handle == nullptr) return fail("cannot create a libcurl handle");
  CURL* h = handle->easy;
  // curl_easy_reset forgets every option of the previous request; the
  // connections live on in the multi handle.
  curl.easy_reset(h);

  auto response = std::make_shared<Response>();
  response->request_method = req.method;
  response->request_url = url_text;
  Transfer transfer{response.get(), options_.max_body_bytes, stop.get(), cancel};
  transfer.write = MayChangeService(req.method);
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers(curl_);
  bool headers_ok = true;
  for (const auto& [name, value] : req.header.entries()) {
    headers_ok = headers_ok && headers.Append(name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  headers_ok = headers_ok && headers.Append("Expect:");
  if (!headers_ok) {
    Release(std::move(handle));
    return fail("out of memory building the request headers");
  }

  auto set = curl.easy_setopt;
  if (shared_->share) set(h, CURLOPT_SHARE, shared_->share);
  set(h, CURLOPT_URL, url_text.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  set(h, CURLOPT_TIMEOUT_MS, 0L);
  set(h, CURLOPT_TCP_KEEPALIVE, 1L);
  set(h, CURLOPT_TCP_KEEPIDLE, 30L);
  set(h, CURLOPT_TCP_KEEPINTVL, 15L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) set(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) set(h, CURLOPT_CAPATH, options_.ca_dir.c_str());
  // An empty proxy text and an empty exception list make libcurl ignore its
  // own reading of the environment, so the selector's decision is the only
  // one.
  set(h, CURLOPT_PROXY, proxy->c_str());
  set(h, CURLOPT_NOPROXY, "");
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_HTTPHEADER, headers.list);
  set(h, CURLOPT_WRITEFUNCTION, &OnBody);
  set(h, CURLOPT_WRITEDATA, &transfer);
  set(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  set(h, CURLOPT_PREREQDATA, &transfer);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(h, CURLOPT_XFERINFODATA, &transfer);

  if (req.body) {
    set(h, CURLOPT_POSTFIELDS, req.body->data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A body-less write still says "Content-Length: 0".
    set(h, CURLOPT_POSTFIELDS, "");
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  Run run;
  {
    SigpipeBlock block;
    run = Perform(curl, handle->multi, h, &transfer,
                  std::chrono::milliseconds(options_.stall_timeout_ms));
  }
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it inside the pooled handle.
  set(h, CURLOPT_HTTPHEADER, nullptr);
  set(h, CURLOPT_ERRORBUFFER, nullptr);
  set(h, CURLOPT_XFERINFODATA, nullptr);
  set(h, CURLOPT_PREREQDATA, nullptr);
  set(h, CURLOPT_WRITEDATA, nullptr);
  set(h, CURLOPT_HEADERDATA, nullptr);
  Release(std::move(handle));

  if (transfer.abandoned) return fail(std::string(kAbandonedText));
  if (transfer.interrupted) return fail(std::string(kInterruptedText));
  if (run.stalled) return fail(StallText(options_.stall_timeout_ms));
  if (!run.failure.empty()) return fail(run.failure);
  if (run.code != CURLE_OK) {
    if (transfer.too_large) {
      return fail(base::Format("response body larger than %d bytes", options_.max_body_bytes));
    }
    return fail(error_text[0] != '\0' ? error_text : curl.easy_strerror(run.code));
  }
  response->status_code = static_cast<int>(status);
  return std::shared_ptr<const Response>(std::move(response));
}

}  // namespace client
