#pragma once

// Templates with named placeholders, shared by the protocol texts and the texts of
// the administration application.
//
// Grammar: a placeholder is "{", a name, and the first "}" after that "{". The name is
// any non-empty text without "{" (letters, digits, spaces, anything else), compared as
// exact bytes. There is no escape: "{}" and "{{a}}" hold no placeholder (the text
// between the first "{" and the next "}" is empty or holds a brace), a "}" that closes
// nothing is plain text, and an unclosed "{" makes the rest of the text plain. After a
// "{...}" segment, placeholder or not, scanning resumes behind its "}".
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// One named argument of a template, e.g. {"username", "alice"}. Both are views: the
// caller keeps the texts alive for the call.
struct TextArg {
  std::string_view name;
  std::string_view value;
};

enum class TemplateSubstitutionError : std::uint8_t {
  ArgumentCount,     // the number of arguments differs from the number of distinct names
  DuplicateArgument, // two arguments carry the same name
  MissingArgument,   // a placeholder of the template has no argument of its name
};

// Fixed display text, e.g. "template argument given twice".
[[nodiscard]] std::string_view error_text(TemplateSubstitutionError error) noexcept;
// Debug form: the variant name, e.g. "DuplicateArgument".
[[nodiscard]] std::string_view error_debug(TemplateSubstitutionError error) noexcept;

// The distinct placeholder names of `text`, sorted by byte value. The names are views
// into `text` and live as long as it does.
[[nodiscard]] std::vector<std::string_view> parse_template_placeholders(std::string_view text);

// `text` with every placeholder replaced by the value of its argument. The arguments
// must name exactly the placeholder set of the template, each once, in any order;
// otherwise nothing is filled and the error says how they differ. Values are inserted
// verbatim: braces inside a value are never scanned, so a value is never substituted
// again. A name used several times is replaced at every occurrence. Text that is not a
// placeholder is copied unchanged.
[[nodiscard]] std::expected<std::string, TemplateSubstitutionError>
substitute_template_placeholders(std::string_view text, std::span<const TextArg> args);

} // namespace kestrum
