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

bool append_curl_line(CurlListPtr& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) {
    return false;
  }
  // The list grew in place: `next` is the list itself, now with the line.
  (void)list.release();
  list.reset(next);
  return true;
}

std::size_t CurlBody::take(char* data, std::size_t size, std::size_t count, void* body) {
  auto& collected = *static_cast<CurlBody*>(body);
  const std::size_t bytes = size * count;
  if (collected.text.size() + bytes > collected.limit) {
    collected.too_long = true;
    return 0; // aborts the transfer with a write error
  }
  collected.text.append(data, bytes);
  return bytes;
}

} // namespace kestrum
