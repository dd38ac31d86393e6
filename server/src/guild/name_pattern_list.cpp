#include "guild/name_pattern_list.hpp"

#include "core/text_trim.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {

namespace {

// Entries this short are server tags, matched only as written after a relayed name.
constexpr std::size_t kTagMaxChars = 2;

} // namespace

bool NamePatternList::matches(std::string_view name) const {
  if (entries_.empty()) {
    return false;
  }
  const std::string folded = encoding::unicode_lowercase(name);
  std::string tag;
  for (const std::string& entry : entries_) {
    if (utf8_char_count(entry) <= kTagMaxChars) {
      tag.assign("(");
      tag.append(entry);
      tag.append(")");
      if (folded.find(tag) != std::string::npos) {
        return true;
      }
    } else if (folded.find(entry) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace kestrum
