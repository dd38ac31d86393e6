#include "core/curl_handles.hpp"

#include <mutex>

namespace kestrum {

void CurlEasyFree::operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }

void CurlListFree::operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }

CurlEasyPtr new_curl_easy() {
  static std::once_flag started;
  std::call_once(started, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasyPtr(curl_easy_init());
}

} // namespace kestrum
