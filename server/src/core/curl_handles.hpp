#pragma once

// The libcurl handles of the server's outgoing HTTP and SMTP exchanges: an easy handle
// made after the library was started once for the whole process, and the owners that
// hand handles and header lists back to libcurl. Thread-safe; a handle itself belongs to
// the one exchange that made it.

#include <memory>

#include <curl/curl.h>

namespace kestrum {

struct CurlEasyFree {
  void operator()(CURL* handle) const noexcept;
};
struct CurlListFree {
  void operator()(curl_slist* list) const noexcept;
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlListFree>;

// A new easy handle; the first call starts libcurl (curl_global_init) for the process.
// Null when libcurl makes none.
[[nodiscard]] CurlEasyPtr new_curl_easy();

} // namespace kestrum
