#pragma once

// The libcurl handles of the server's outgoing HTTP and SMTP exchanges: an easy handle
// made after the library was started once for the whole process, the owners that hand
// handles and lists back to libcurl, and the collector of a reply's body. Thread-safe; a
// handle itself belongs to the one exchange that made it.

#include <cstddef>
#include <memory>
#include <string>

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

// Appends a copy of `line` to `list`; false, with the list as it was, when libcurl cannot.
[[nodiscard]] bool append_curl_line(CurlListPtr& list, const char* line);

// A reply's body as libcurl hands it over, at most `limit` bytes: CURLOPT_WRITEFUNCTION
// is CurlBody::take and CURLOPT_WRITEDATA the body. A longer body ends the transfer with
// a write error and is marked too long.
struct CurlBody {
  std::size_t limit = 0;
  std::string text{};
  bool too_long = false;

  static std::size_t take(char* data, std::size_t size, std::size_t count, void* body);
};

} // namespace kestrum
