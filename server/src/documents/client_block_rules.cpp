/*
 * Decides whether a login's client is turned away by the block rules, and reads, writes and
 * changes the common entrance password. Client information is decoded, trimmed and cut, then
 * compared with the rules in list order until an enabled one matches. The password document is
 * read in two phases, first the tag and then the variant; the text reader and the value-tree
 * reader differ in the first phase and share the functions of the second. Changing the password
 * works on a copy of the settings, so a failure leaves the current ones as they were. Expected
 * failures are returned as values, which error_text and error_debug put into words.
 */
#include "documents/client_block_rules.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/enum_words.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "json/json_text_reader.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// --- Client block rules.

const JsonDocumentType<ClientBlockRule>& ClientBlockRule::json_type() {
  using D = ClientBlockRule;
  // The order of this table is the order of the written keys and of the elements in the sequence
  // form, so moving a line changes both.
  static const JsonDocumentType<D> type("ClientBlockRule", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::pattern>("pattern"),
                                            json_field<&D::match_mode>("matchMode"),
                                            json_field<&D::rejection_message>("rejectionMessage"),
                                            json_field<&D::comment>("comment"),
                                        });
  return type;
}

std::string_view client_block_text(std::string_view client_info) noexcept {
  // Trimming comes first so that leading white space does not use up the 32 characters. The cut
  // can leave a space at the end: if the 32nd character of a longer text is a space, it stays and
  // counts in an Exact comparison. A pattern of more than 32 characters cannot match the result in
  // any mode.
  return utf8_prefix(trim_white_space(client_info), kClientTextMaxChars);
}

bool client_block_pattern_matches(const ClientBlockRule& rule,
                                  std::string_view client_text) noexcept {
  // An empty pattern matches every text under Prefix and Contains, and just the empty text under
  // Exact. The return after the switch is reached only with a value outside the enumeration, which
  // then matches nothing.
  switch (rule.match_mode) {
  case ClientBlockMatchMode::Exact:
    return client_text == rule.pattern;
  case ClientBlockMatchMode::Prefix:
    return client_text.starts_with(rule.pattern);
  case ClientBlockMatchMode::Contains:
    return client_text.find(rule.pattern) != std::string_view::npos;
  }
  return false;
}

const ClientBlockRule* find_matching_client_block_rule(std::span<const ClientBlockRule> rules,
                                                       std::string_view client_text) noexcept {
  for (const ClientBlockRule& rule : rules) {
    // The enabled flag is tested here and not in the pattern function, so a switched-off rule is
    // passed over and the search goes on to the next.
    if (rule.enabled && client_block_pattern_matches(rule, client_text)) {
      return &rule;
    }
  }
  return nullptr;
}

std::string_view error_text(ClientInfoDecodeError) noexcept {
  return "client information cannot be decoded";
}

std::string_view error_debug(ClientInfoDecodeError) noexcept {
  return "Undecodable";
}

std::expected<std::optional<ClientBlockRefusal>, ClientInfoDecodeError>
check_client_block_rules(std::span<const ClientBlockRule> rules, std::string_view client_info,
                         bool utf8, ProtocolLanguage language) {
  std::optional<std::string> decoded = protocol::decode_session_text(utf8, client_info);
  // The second attempt is made for UTF-8 sessions alone; with utf8 false the first attempt already
  // was the CP932 one. If both fail, the caller gets an error, which is distinct from "no rule
  // matches".
  if (!decoded && utf8) {
    decoded = protocol::decode_session_text(false, client_info);
  }
  if (!decoded) {
    return std::unexpected(ClientInfoDecodeError::Undecodable);
  }
  // The compared text is a view into decoded, which has to stay unchanged during the search. The
  // pointer found refers to rules and not to that text.
  const ClientBlockRule* rule = find_matching_client_block_rule(rules, client_block_text(*decoded));
  if (rule == nullptr) {
    return std::nullopt;
  }
  ClientBlockRefusal refusal;
  // The subtraction is valid because the pointer comes from this same span; a match on the third
  // rule gives 2.
  refusal.rule_index = static_cast<std::size_t>(rule - rules.data());
  // The catalogue text receives the whole decoded information, not the trimmed and cut text that
  // was compared. A rule's own message is passed on as it stands, with nothing filled in.
  refusal.reason = rule->rejection_message.empty()
                       ? render_protocol_text(ProtocolTextKey::CLIENT_BLOCK_REJECTION, language,
                                              {TextArg{"client_info", *decoded}})
                       : rule->rejection_message;
  return refusal;
}

std::string_view error_text(const ClientBlockRulesError&) noexcept {
  return "client block rule has an empty pattern";
}

std::string error_debug(const ClientBlockRulesError& error) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("EmptyPattern {{ rule: {} }}", error.rule_index);
}

std::expected<void, ClientBlockRulesError>
validate_client_block_rules(std::span<const ClientBlockRule> rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // An empty pattern under Prefix or Contains would refuse every login that reaches the rule.
    // Switched-off rules are checked too, and the answer is the zero-based place of the first
    // offender.
    if (rules[i].pattern.empty()) {
      return std::unexpected(ClientBlockRulesError{ClientBlockRulesError::Kind::EmptyPattern, i});
    }
  }
  return {};
}

// --- Common entrance password document.
//
// Read like an internally tagged enumeration: the tag is taken wherever it stands, the
// other members (or the elements after the tag) are kept as value trees, and only then
// is the variant read from them. So the tag's own errors come first, and a Disabled
// document accepts anything beside its tag.

namespace {

constexpr std::string_view kTagKey = "mode";
constexpr std::string_view kHashKey = "password_hash";
constexpr std::string_view kExpecting = "internally tagged enum CommonEntrancePasswordDocument";
constexpr std::string_view kExpectingTag = "variant identifier";
constexpr std::string_view kRequiredElements =
    "struct variant CommonEntrancePasswordDocument::Required with 1 element";
// The words must stand in the order of Mode's enumerators, since nothing else links a word to its
// value. The same list is shown as the expected words in the unknown-variant error.
constexpr std::array<std::string_view, 2> kModeWords{"disabled", "required"};
constexpr std::array<std::string_view, 1> kRequiredKeys{kHashKey};

enum class Mode : std::uint8_t { Disabled, Required };

std::expected<Mode, JsonReadError> mode_of_word(std::string_view word) {
  if (const std::optional<Mode> mode = enum_of_word<Mode>(kModeWords, word)) {
    return *mode;
  }
  return std::unexpected(JsonReadError::unknown_variant(word, kModeWords));
}

std::expected<Mode, JsonReadError> read_tag(JsonTextReader& in) {
  auto word = in.read_string(kExpectingTag);
  if (!word) {
    return std::unexpected(std::move(word.error()));
  }
  auto mode = mode_of_word(*word);
  if (!mode) {
    // This error is made outside the reader and has no position of its own, so it is given one
    // here, while the reader still stands at the tag.
    return std::unexpected(in.positioned(std::move(mode.error())));
  }
  return mode;
}

// The same check on a value tree, where there is no text position to add.
std::expected<Mode, JsonReadError> read_tag(const JsonValue& in) {
  const std::string* word = in.if_string();
  if (word == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kExpectingTag));
  }
  return mode_of_word(*word);
}

// A borrowed key and value in the one shape that both readers hand to variant_from_members. The
// container they point into must outlive it.
struct Member {
  std::string_view key;
  const JsonValue* value;
};

JsonResult read_hash(const JsonValue& value, std::string& out) {
  const std::string* hash = value.if_string();
  if (hash == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(value), "a string"));
  }
  out = *hash;
  return {};
}

// The variant from the members beside the tag, in the order given.
JsonResult variant_from_members(Mode mode, std::span<const Member> members,
                                CommonEntrancePasswordDocument& out) {
  // Returning before the loop is what lets a Disabled document carry other members, even a
  // password_hash of the wrong type.
  if (mode == Mode::Disabled) {
    out = CommonEntrancePasswordDocument::disabled();
    return {};
  }
  std::optional<std::string> hash;
  for (const Member& member : members) {
    // Members are judged in the order given, and the missing hash after them all. So
    // {"mode":"required","x":1} reports the unknown field x and not the missing password_hash.
    if (member.key != kHashKey) {
      return std::unexpected(JsonReadError::unknown_field(member.key, kRequiredKeys));
    }
    if (hash) {
      return std::unexpected(JsonReadError::duplicate_field(kHashKey));
    }
    // emplace() both makes the string to be filled and marks the hash as seen, so a second
    // password_hash meets the duplicate check above.
    if (auto read = read_hash(*member.value, hash.emplace()); !read) {
      return read;
    }
  }
  if (!hash) {
    return std::unexpected(JsonReadError::missing_field(kHashKey));
  }
  out = CommonEntrancePasswordDocument::required(std::move(*hash));
  return {};
}

// The variant from the elements after the tag.
JsonResult variant_from_elements(Mode mode, std::span<const JsonValue> elements,
                                 CommonEntrancePasswordDocument& out) {
  if (mode == Mode::Disabled) {
    // Stricter than the object form: ["disabled", 1] is refused with length 1, as the tag is not
    // counted.
    if (!elements.empty()) {
      return std::unexpected(
          JsonReadError::invalid_length(elements.size(), "0 elements in sequence"));
    }
    out = CommonEntrancePasswordDocument::disabled();
    return {};
  }
  if (elements.empty()) {
    return std::unexpected(JsonReadError::invalid_length(0, kRequiredElements));
  }
  std::string hash;
  // The hash's type is checked before the surplus, so ["required", 5, 6] reports the number 5 and
  // not a wrong length.
  if (auto read = read_hash(elements.front(), hash); !read) {
    return read;
  }
  if (elements.size() > 1) {
    return std::unexpected(JsonReadError::invalid_length(elements.size(), "1 element in sequence"));
  }
  out = CommonEntrancePasswordDocument::required(std::move(hash));
  return {};
}

} // namespace

JsonResult JsonCodec<CommonEntrancePasswordDocument>::read(JsonTextReader& in,
                                                           CommonEntrancePasswordDocument& out) {
  // Errors of the variant phase carry no position yet; the reader places them after
  // the closing bracket.
  return in.read_struct(
      kExpecting,
      [&out](JsonTextReader::Sequence& sequence) -> JsonResult {
        auto more = sequence.has_next();
        if (!more) {
          return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
          return std::unexpected(JsonReadError::missing_field(kTagKey));
        }
        // The tag is read straight from the text, so its errors come before those of the elements
        // after it.
        auto mode = read_tag(sequence.reader());
        if (!mode) {
          return std::unexpected(std::move(mode.error()));
        }
        // The remaining elements are all read before the variant looks at them. Broken JSON
        // further on is therefore reported ahead of a wrong count or a wrong hash type.
        std::vector<JsonValue> elements;
        auto rest = json_each_element(sequence, [&](std::size_t) -> JsonResult {
          auto element = sequence.reader().read_value();
          if (!element) {
            return std::unexpected(std::move(element.error()));
          }
          elements.push_back(std::move(*element));
          return {};
        });
        if (!rest) {
          return rest;
        }
        return variant_from_elements(*mode, elements, out);
      },
      [&out](JsonTextReader::Map& map) -> JsonResult {
        std::optional<Mode> mode;
        // Repeated keys are kept: the variant decides whether they are an error.
        std::vector<std::pair<std::string, JsonValue>> kept;
        auto read = json_each_key(map, [&](std::string_view key) -> JsonResult {
          if (key == kTagKey) {
            // Checked before the value is read: a second "mode" is a duplicate even if its value
            // would not be a valid tag.
            if (mode) {
              return std::unexpected(JsonReadError::duplicate_field(kTagKey));
            }
            if (auto colon = map.colon(); !colon) {
              return colon;
            }
            auto tag = read_tag(map.reader());
            if (!tag) {
              return std::unexpected(std::move(tag.error()));
            }
            mode = *tag;
            return {};
          }
          // kept outlives this callback, so it needs its own copy of the key, made before the
          // reader moves on.
          std::string owned_key(key);
          if (auto colon = map.colon(); !colon) {
            return colon;
          }
          auto value = map.reader().read_value();
          if (!value) {
            return std::unexpected(std::move(value.error()));
          }
          kept.emplace_back(std::move(owned_key), std::move(*value));
          return {};
        });
        if (!read) {
          return read;
        }
        // Judged ahead of the other members, so {"x":1} reports the missing mode and says nothing
        // of x.
        if (!mode) {
          return std::unexpected(JsonReadError::missing_field(kTagKey));
        }
        // The members point into kept, so they are gathered once it has stopped growing. Taken
        // inside the loop above, the pointers would dangle as soon as the vector reallocated.
        std::vector<Member> members;
        members.reserve(kept.size());
        for (const auto& [key, value] : kept) {
          members.push_back(Member{key, &value});
        }
        return variant_from_members(*mode, members, out);
      });
}

JsonResult JsonCodec<CommonEntrancePasswordDocument>::read(const JsonValue& in,
                                                           CommonEntrancePasswordDocument& out) {
  if (const JsonValue::Object* object = in.if_object()) {
    const auto tag = object->find(kTagKey);
    if (tag == object->end()) {
      return std::unexpected(JsonReadError::missing_field(kTagKey));
    }
    auto mode = read_tag(tag->second);
    if (!mode) {
      return std::unexpected(std::move(mode.error()));
    }
    std::vector<Member> members;
    members.reserve(object->size());
    for (const auto& [key, value] : *object) {
      // The tag has to be left out, or a Required document would fail with "mode" as an unknown
      // field.
      if (key != kTagKey) {
        members.push_back(Member{key, &value});
      }
    }
    return variant_from_members(*mode, members, out);
  }
  if (const JsonValue::Array* array = in.if_array()) {
    if (array->empty()) {
      return std::unexpected(JsonReadError::missing_field(kTagKey));
    }
    auto mode = read_tag(array->front());
    if (!mode) {
      return std::unexpected(std::move(mode.error()));
    }
    // Skipping the tag is valid because the empty array was refused above; ["required", "h"]
    // leaves one element.
    return variant_from_elements(*mode, std::span<const JsonValue>(*array).subspan(1), out);
  }
  return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kExpecting));
}

void JsonCodec<CommonEntrancePasswordDocument>::write(std::string& out,
                                                      const CommonEntrancePasswordDocument& value) {
  out += R"({"mode":)";
  // A null hash stands for Disabled. The mode words are spelled out here and in to_value, so a
  // change to kModeWords has to be made in all three places or written documents would no longer
  // read back.
  if (const std::string* hash = value.password_hash()) {
    out += R"("required","password_hash":)";
    append_json_string(out, *hash);
  } else {
    out += R"("disabled")";
  }
  out += '}';
}

JsonValue
JsonCodec<CommonEntrancePasswordDocument>::to_value(const CommonEntrancePasswordDocument& value) {
  JsonValue::Object object;
  if (const std::string* hash = value.password_hash()) {
    object.emplace(kTagKey, "required");
    object.emplace(kHashKey, *hash);
  } else {
    object.emplace(kTagKey, "disabled");
  }
  return JsonValue(std::move(object));
}

// --- Setting and checking the entrance password.

std::string_view error_text(CommonPasswordError error) noexcept {
  switch (error) {
  case CommonPasswordError::TooLong:
    // The limit is written out in this text and does not follow kCommonPasswordMaxBytes by itself.
    return "common password is longer than 1024 bytes";
  case CommonPasswordError::ControlByte:
    return "common password contains a control character";
  case CommonPasswordError::HashingFailed:
    return "common password could not be hashed";
  case CommonPasswordError::NoRetainedHash:
    return "common password is required but none has been set";
  }
  return "invalid common password";
}

std::string_view error_debug(CommonPasswordError error) noexcept {
  switch (error) {
  case CommonPasswordError::TooLong:
    return "TooLong";
  case CommonPasswordError::ControlByte:
    return "ControlByte";
  case CommonPasswordError::HashingFailed:
    return "HashingFailed";
  case CommonPasswordError::NoRetainedHash:
    return "NoRetainedHash";
  }
  return "Unknown";
}

std::expected<std::string, CommonPasswordError>
validate_common_password(std::string_view password, const PasswordHasher& hash) {
  // The limit counts bytes, not characters: 400 characters of three bytes each make 1200 and are
  // refused. Both checks run before the hasher, which therefore gets at most 1024 bytes.
  if (password.size() > kCommonPasswordMaxBytes) {
    return std::unexpected(CommonPasswordError::TooLong);
  }
  if (encoding::has_ascii_control(password)) {
    return std::unexpected(CommonPasswordError::ControlByte);
  }
  // An empty password would get this far; set_common_entrance_password takes it as "no new
  // password" and does not call here. The hasher must hold a callable, since an empty
  // std::function throws when called.
  std::optional<std::string> phc = hash(password);
  if (!phc) {
    return std::unexpected(CommonPasswordError::HashingFailed);
  }
  return std::move(*phc);
}

std::expected<CommonPasswordSettings, CommonPasswordError>
set_common_entrance_password(const CommonPasswordSettings& current, bool on,
                             std::optional<std::string_view> new_password,
                             const PasswordHasher& hash) {
  CommonPasswordSettings next = current;
  // This happens whatever `on` says. A password given while switching off is hashed and kept for
  // later, and an invalid one fails the whole change.
  if (new_password && !new_password->empty()) {
    auto phc = validate_common_password(*new_password, hash);
    if (!phc) {
      return std::unexpected(phc.error());
    }
    next.retained_hash = std::move(*phc);
  } else if (const std::string* in_force = current.document.password_hash()) {
    // The hash in force wins over an older retained one. When the document is Disabled there is
    // none, and the retained hash copied from current stays.
    next.retained_hash = *in_force;
  }
  if (!on) {
    // retained_hash is kept, so switching off and on again restores the password: Required with
    // hash A becomes Disabled with A retained, and the next call with `on` and no new password
    // gives Required with A.
    next.document = CommonEntrancePasswordDocument::disabled();
    return next;
  }
  if (!next.retained_hash) {
    return std::unexpected(CommonPasswordError::NoRetainedHash);
  }
  // The hash is copied and not moved, because the settings must still hold it after this.
  next.document = CommonEntrancePasswordDocument::required(*next.retained_hash);
  return next;
}

} // namespace kestrum
