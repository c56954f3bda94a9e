#include "client/transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cctype>

#include "base/format.h"

namespace client {

// The share handle lets every easy handle of this transport reuse name
// lookups and TLS sessions; libcurl calls back for the locks.
struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

namespace {

// Once per process, on the first request of any transport.
CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// Keeps a write to a connection the peer closed from killing the process:
// SIGPIPE is blocked in this thread for the call, and one raised meanwhile
// is taken off the thread's pending set before the old mask comes back.
// (libcurl's own protection changes the process-wide disposition, which is
// not safe with other threads, so it is switched off with CURLOPT_NOSIGNAL.)
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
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
};

// What the callbacks of one transfer fill in.
struct Transfer {
  Response* response;
  size_t max_body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// Header lines, one per call: a status line starts a new response (after an
// interim 1xx one), "Name: value" lines add fields.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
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
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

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
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
  shared_.reset();
}

void* Transport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::Release(void* handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < options_.max_idle_handles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

base::Result<std::shared_ptr<const Response>> Transport::RoundTrip(const Request& req) {
  const std::string url_text = req.url.String();
  auto fail = [&](const std::string& reason) {
    return base::Status::Error(base::Format("%s %q: %s", MethodOp(req.method), url_text, reason));
  };
  if (std::string why = CheckTarget(req.url); !why.empty()) return fail(why);
  base::Result<std::string> proxy = proxies_.ProxyFor(req.url);
  if (!proxy.ok()) return fail(proxy.status().message());

  std::call_once(init_once_, [this] {
    const CURLcode code = GlobalInit();
    if (code != CURLE_OK) {
      init_error_ = std::string("libcurl initialisation failed: ") + curl_easy_strerror(code);
      return;
    }
    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (shared->share != nullptr) {
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    shared_ = std::move(shared);
  });
  if (!init_error_.empty()) return fail(init_error_);

  auto* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) return fail("cannot create a libcurl handle");
  // curl_easy_reset keeps the handle's live connections and caches but
  // forgets every option of the previous request.
  curl_easy_reset(h);

  auto response = std::make_shared<Response>();
  response->request_method = req.method;
  response->request_url = url_text;
  Transfer transfer{response.get(), options_.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  bool headers_ok = true;
  for (const auto& [name, value] : req.header.entries()) {
    headers_ok = headers_ok && headers.Append(name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  headers_ok = headers_ok && headers.Append("Expect:");
  if (!headers_ok) {
    Release(h);
    return fail("out of memory building the request headers");
  }

  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options_.ca_dir.c_str());
  // An empty proxy text and an empty exception list make libcurl ignore its
  // own reading of the environment, so the selector's decision is the only
  // one.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A body-less write still says "Content-Length: 0".
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode code;
  {
    SigpipeBlock block;
    code = curl_easy_perform(h);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it inside the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Release(h);

  if (code != CURLE_OK) {
    if (transfer.too_large) {
      return fail(base::Format("response body larger than %d bytes", options_.max_body_bytes));
    }
    return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  response->status_code = static_cast<int>(status);
  return std::shared_ptr<const Response>(std::move(response));
}

}  // namespace client
