#include "texts/line_breaks.hpp"

namespace kestrum {

std::string crlf_line_ends(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') {
        ++i;
      }
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace kestrum
