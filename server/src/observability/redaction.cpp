/*
 * Replaces secrets in a JSON tree or a single string with a fixed placeholder. The tree walk goes
 * down through objects and arrays, telling each call whether its value sits under a secret name;
 * strings found elsewhere go through the text passes, one per listed name. Calls share nothing but
 * constant tables, and object keys are not rewritten.
 */
#include "observability/redaction.hpp"

#include <algorithm>
#include <utility>

#include "encoding/ascii_case.hpp"

namespace kestrum {

namespace {

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool ends_value(char c) noexcept { return c == ' ' || c == ',' || c == ';' || c == '\n' || c == '\r'; }

bool is_secret_name(std::string_view name) {
  static const std::array<std::string, 9> kWords = {"password", "token",      "authorization",
                                                    "cookie",   "apikey",     "linksecret",
                                                    "secret",   "path",       "search"};
  const std::string normalized = normalize_redaction_key(name);
  return std::ranges::find(kWords, normalized) != kWords.end();
}

// One pass of the text rule for `name` over `text`.
std::string redact_pass(std::string_view text, std::string_view name) {
  // Offsets found in the folded copy index into the original, so the folding must keep the length;
  // output is taken from the original and keeps its case.
  const std::string lowered = encoding::ascii_lowercase(text);
  const bool to_end = name == "authorization" || name == "cookie";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0; // start of the remainder not yet copied
  std::size_t search_from = 0;
  while (true) {
    const std::size_t found = lowered.find(name, search_from);
    if (found == std::string::npos) {
      out.append(text.substr(at));
      return out;
    }
    std::size_t p = found + name.size();
    while (p < text.size() && is_ascii_space(text[p])) {
      ++p;
    }
    if (p < text.size() && (text[p] == ':' || text[p] == '=')) {
      std::size_t v = p + 1;
      while (v < text.size() && is_ascii_space(text[v])) {
        ++v;
      }
      std::size_t e = text.size();
      if (!to_end) {
        e = v;
        while (e < text.size() && !ends_value(text[e])) {
          ++e;
        }
      }
      // For "token = abc, x" this copies "token = ", adds the placeholder and resumes at the
      // comma. An empty value, as in "token=", still gains a placeholder.
      out.append(text.substr(at, v - at)).append(kRedactedPlaceholder);
      at = e;
      search_from = e;
    } else {
      // No value follows, so only the search moves on; `at` stays, and the skipped text is copied
      // with a later piece.
      search_from = p;
    }
  }
}

} // namespace

std::string normalize_redaction_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (encoding::is_ascii_alnum(c)) {
      out.push_back(encoding::ascii_lower(c));
    }
  }
  return out;
}

std::string redact_text(std::string_view text) {
  // Every rule replaces only a value that follows ':' or '=' (and a replacement is what
  // could bring one in), so a text with neither is returned as it is: most event fields
  // (names, addresses, client texts) are such texts.
  if (text.find_first_of(":=") == std::string_view::npos) {
    return std::string(text);
  }
  std::string current(text);
  for (const std::string_view name : kRedactionNames) {
    // Passes run over earlier output: "link_secret=abc" becomes "link_secret=[REDACTED]", and the
    // later "secret" pass replaces that placeholder with itself, as it holds no ending character.
    current = redact_pass(current, name);
  }
  return current;
}

JsonValue redact_json_value(JsonValue value, bool under_secret_name) {
  if (under_secret_name) {
    return JsonValue(kRedactedPlaceholder);
  }
  if (JsonValue::Object* object = value.if_object()) {
    for (auto& [name, member] : *object) {
      member = redact_json_value(std::move(member), is_secret_name(name));
    }
    return value;
  }
  if (JsonValue::Array* array = value.if_array()) {
    for (JsonValue& element : *array) {
      // An array under a secret name was already replaced whole, so the elements met here start as
      // not secret.
      element = redact_json_value(std::move(element), false);
    }
    return value;
  }
  if (const std::string* text = value.if_string()) {
    return JsonValue(redact_text(*text));
  }
  return value;
}

std::optional<JsonValue> redact_event_fields(JsonValue fields) {
  if (fields.if_object() == nullptr && fields.if_array() == nullptr) {
    return std::nullopt;
  }
  return redact_json_value(std::move(fields), false);
}

} // namespace kestrum
