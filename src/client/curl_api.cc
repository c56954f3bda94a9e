#include "client/curl_api.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace client {
namespace {

// The libraries loaded so far. Process-wide because what it stands for is:
// the dynamic loader maps a library once per process, and libcurl's global
// initialisation is once per process too.
struct Loaded {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<const CurlApi>> by_file;  // guarded by mu
};

Loaded& Libraries() {
  static Loaded* loaded = new Loaded;  // never destroyed: tables outlive every transport
  return *loaded;
}

std::string LoaderError() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown dynamic loader error";
}

// Resolves `name` into `*slot`; false with `*error` set when it is missing.
template <class F>
bool Resolve(void* library, const char* name, F* slot, std::string* error) {
  dlerror();  // clears an earlier error so a null result can be told apart
  void* sym = dlsym(library, name);
  if (sym == nullptr) {
    *error = LoaderError();
    return false;
  }
  *slot = reinterpret_cast<F>(sym);
  return true;
}

base::Result<std::unique_ptr<const CurlApi>> Load(const std::string& file) {
  auto fail = [](const std::string& why) {
    return base::Status::Error("cannot load libcurl: " + why);
  };
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(LoaderError());

  auto api = std::make_unique<CurlApi>();
  std::string error;
  const bool resolved =
      Resolve(library, "curl_global_init", &api->global_init, &error) &&
      Resolve(library, "curl_easy_strerror", &api->easy_strerror, &error) &&
      Resolve(library, "curl_multi_strerror", &api->multi_strerror, &error) &&
      Resolve(library, "curl_easy_init", &api->easy_init, &error) &&
      Resolve(library, "curl_easy_cleanup", &api->easy_cleanup, &error) &&
      Resolve(library, "curl_easy_reset", &api->easy_reset, &error) &&
      Resolve(library, "curl_easy_setopt", &api->easy_setopt, &error) &&
      Resolve(library, "curl_easy_getinfo", &api->easy_getinfo, &error) &&
      Resolve(library, "curl_multi_init", &api->multi_init, &error) &&
      Resolve(library, "curl_multi_cleanup", &api->multi_cleanup, &error) &&
      Resolve(library, "curl_multi_add_handle", &api->multi_add_handle, &error) &&
      Resolve(library, "curl_multi_remove_handle", &api->multi_remove_handle, &error) &&
      Resolve(library, "curl_multi_perform", &api->multi_perform, &error) &&
      Resolve(library, "curl_multi_poll", &api->multi_poll, &error) &&
      Resolve(library, "curl_multi_wakeup", &api->multi_wakeup, &error) &&
      Resolve(library, "curl_multi_info_read", &api->multi_info_read, &error) &&
      Resolve(library, "curl_share_init", &api->share_init, &error) &&
      Resolve(library, "curl_share_cleanup", &api->share_cleanup, &error) &&
      Resolve(library, "curl_share_setopt", &api->share_setopt, &error) &&
      Resolve(library, "curl_slist_append", &api->slist_append, &error) &&
      Resolve(library, "curl_slist_free_all", &api->slist_free_all, &error);
  if (!resolved) {
    // Nothing of the library has run yet, so it can go again.
    dlclose(library);
    return fail(error);
  }
  // Kept loaded even when this fails: the library's own initialisation may
  // have started threads or registered handlers that point into it.
  if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("initialisation failed: ") + api->easy_strerror(code));
  }
  return std::unique_ptr<const CurlApi>(std::move(api));
}

}  // namespace

base::Result<const CurlApi*> LoadCurlApi(const std::string& file) {
  Loaded& loaded = Libraries();
  std::lock_guard<std::mutex> lock(loaded.mu);
  auto it = loaded.by_file.find(file);
  if (it != loaded.by_file.end()) return it->second.get();
  VD_ASSIGN_OR_RETURN(std::unique_ptr<const CurlApi> api, Load(file));
  const CurlApi* table = api.get();
  loaded.by_file.emplace(file, std::move(api));
  return table;
}

}  // namespace client
