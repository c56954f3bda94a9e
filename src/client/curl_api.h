// libcurl, loaded at run time. The plugin is started for every run of the
// host and most of its calls never reach the service, so it does not link
// libcurl: linking would make the dynamic loader map libcurl and its thirty
// or so dependencies (TLS, Kerberos, LDAP, ...) at every start. Instead the
// transport loads the library with dlopen on its first request and calls it
// through the function pointers below. libcurl's headers are still used for
// the types and constants; no curl_* function is referenced directly.
//
// A library is loaded at most once per process and file name, and kept
// until the process ends: libcurl and the TLS library beneath it keep
// process-wide state (curl_global_init) that must not be torn down while
// another transport may still use it, so a loaded table is never freed.
//
// Threading: LoadCurlApi may be called from any number of threads at once;
// a returned table is immutable.
#ifndef VD_CLIENT_CURL_API_H_
#define VD_CLIENT_CURL_API_H_

#include <curl/curl.h>

#include <string>

#include "base/status.h"

namespace client {

// The file name of libcurl's run-time library (its ABI version 4).
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The libcurl functions the transport uses, resolved from the loaded
// library. The members are named without the "curl_" prefix because the
// gcc type checks of curl.h define function-like macros of the full names.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_strerror) multi_strerror;

  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;

  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;

  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;

  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads `file` (RTLD_NOW | RTLD_LOCAL), resolves every function of CurlApi
// and runs curl_global_init, once per process for each file name that
// loaded; a failure is not remembered, so a later call tries again. The
// table lives until the process ends. Errors read "cannot load libcurl: "
// followed by the loader's reason (a missing file, a missing function) or
// libcurl's initialisation error.
base::Result<const CurlApi*> LoadCurlApi(const std::string& file = kCurlLibrary);

}  // namespace client

#endif  // VD_CLIENT_CURL_API_H_
