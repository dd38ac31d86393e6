#pragma once

// JSON documents: C++ structs read from and written as JSON objects, declared once as a
// table of fields in declaration order, one record per field.
//
// Declaring a document:
//
//   struct TcpKeepaliveSettings {
//     std::uint64_t time_secs = 60;      // member initialisers are the defaults
//     std::uint64_t interval_secs = 10;
//     friend bool operator==(const TcpKeepaliveSettings&, const TcpKeepaliveSettings&) = default;
//     static const JsonDocumentType<TcpKeepaliveSettings>& json_type();
//   };
//
//   const JsonDocumentType<TcpKeepaliveSettings>& TcpKeepaliveSettings::json_type() {
//     using D = TcpKeepaliveSettings;
//     static const JsonDocumentType<D> type("TcpKeepaliveSettings", JsonUnknownKeys::Reject, {
//         json_field<&D::time_secs>("timeSecs").defaulted(),
//         json_field<&D::interval_secs>("intervalSecs").defaulted(),
//         json_retired<D>("kestrumClientNamePrefix"),
//     });
//     return type;
//   }
//
// and then json_from_text<TcpKeepaliveSettings>(text), json_from_value<...>(tree),
// json_to_text(doc) and json_to_value(doc) (json_codec.hpp) read and write it; the
// document is also a field type of other documents, lists and maps.
//
// A field record: json_field<&D::member, Codec = JsonCodec<member type>>("key"); a member
// D inherits from a base record names D as the third argument,
// json_field<&Base::member, Codec, D>("key"), or, with the member type's own codec,
// json_inherited_field<D, &Base::member>("key"). Then
//   .defaulted()          an absent key (or a short sequence) leaves the member's initial
//                         value; without it the field is required: an absent key is the
//                         missing-field error, except that an optional member becomes
//                         none (in object form only; a short sequence still fails)
//   .also("key2")         a second accepted key for the same field; the field is still
//                         written, and named in errors, by its first key
//   .omit_when_absent()   (optional members) not written while none; otherwise none is
//                         written as null
//   .omit_when_default()  not written while equal to the member of a default-constructed
//                         document (needs operator== on the member type)
//   .never_written()      read but never written
//   .write_only()         written but never read: reading knows no such key (a strict
//                         document refuses it), and it holds no place in the sequence
//                         form nor in the element count of its errors. A write-only and
//                         a never-written field may share a key: one form each.
// json_retired<D>("key") declares a retired key: any value is accepted and dropped, the
// key counts for the duplicate rule and in sequence positions, and it is never written.
// json_retired<&D::flag>("key") also sets a bool member when the value is not null.
// json_answer_key<D>("key") declares a key that only the document's answer carries (a
// flag, a measure): read in the object form with any value and dropped, so that an
// answer sent back is read, but it holds no place in the sequence form, is not named
// among the accepted keys of the unknown-key error, and is never written.
// Keys are views: pass string literals. Field lists that several documents share may be
// put together in a vector and given to JsonDocumentType as a span.
//
// Reading (object form: a JSON object; sequence form: a JSON array of the field values
// in declaration order):
//   - keys are compared byte for byte with each field's key(s); an unknown key is
//     skipped with its value (JsonUnknownKeys::Skip) or rejected with "unknown field
//     `k`, expected <every accepted key in declaration order>" (Reject);
//   - a key given twice (under either of its keys) is "duplicate field `k`"; from text
//     keys are taken in text order, from a tree in byte order, and the tree has already
//     kept only the last of keys repeated in its text;
//   - after the object, absent fields are settled in declaration order (defaults, none
//     for optional members, else the first is "missing field `k`");
//   - a short sequence takes defaults for defaulted fields and fails at the first other
//     field with "invalid length <its index>, expected struct D with N elements"; a long
//     one fails with "trailing characters" in text and "invalid length <length>,
//     expected fewer elements in array" from a tree;
//   - any other JSON value is "invalid type: ..., expected struct D".
//   - an error met inside a field's value is put under the field's key (as given); an
//     unknown key's error under that key; an element of the sequence form under its
//     position; missing and repeated keys and a wrong shape stay at the document.
// Writing: compact object form, fields in declaration order (or, through
// json_to_value, in byte order once the tree is written). JsonDocumentLayout's
// write_members writes the members alone, without the braces, for answers that put keys
// of their own around them.
//
// A JsonDocumentType is immutable after construction; build it in a function-local
// static as above, and it may be used from any thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/member_pointer.hpp"
#include "json/json_codec.hpp"

namespace kestrum {

enum class JsonUnknownKeys : std::uint8_t { Reject, Skip };

// One field with its operations erased to the document's address; built by json_field
// and json_retired, used by JsonDocumentLayout.
struct JsonFieldSpec {
  enum class Presence : std::uint8_t { Required, Defaulted };
  enum class Writing : std::uint8_t { Always, OmitWhenAbsent, OmitWhenDefault, Never };

  std::string_view key;
  std::string_view second_key; // empty: none
  bool readable = true;        // false: write-only
  bool placed = true;          // false: object form only, not named as accepted
  Presence presence = Presence::Required;
  Writing writing = Writing::Always;
  JsonResult (*read_text)(JsonTextReader&, void* document) = nullptr;
  JsonResult (*read_value)(const JsonValue&, void* document) = nullptr;
  void (*write_text)(std::string&, const void* document) = nullptr;
  JsonValue (*to_value)(const void* document) = nullptr;
  bool (*is_absent)(const void* document) = nullptr;  // optional members only
  void (*set_absent)(void* document) = nullptr;       // optional members only
  bool (*is_default)(const void* document) = nullptr; // equality-comparable members only
  // What names the member the field holds (json_detail::kMemberTag), for json_key_of;
  // null for a key that holds none.
  const void* member = nullptr;
};

// The reading and writing rules, shared by every document type.
class JsonDocumentLayout {
public:
  JsonDocumentLayout(std::string_view name, JsonUnknownKeys unknown_keys,
                     std::vector<JsonFieldSpec> fields);

  [[nodiscard]] JsonResult read_text(JsonTextReader& in, void* document) const;
  [[nodiscard]] JsonResult read_value(const JsonValue& in, void* document) const;
  void write_text(std::string& out, const void* document) const;
  // The members as write_text writes them, without the braces; false when none is
  // written.
  bool write_members(std::string& out, const void* document) const;
  [[nodiscard]] JsonValue to_value(const void* document) const;

  // "struct Name" and "struct Name with N elements".
  [[nodiscard]] const std::string& expecting() const noexcept { return expecting_; }

  // The first key of the field that holds the member `member` names; empty when none
  // does.
  [[nodiscard]] std::string_view key_of(const void* member) const noexcept;

private:
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const noexcept;
  [[nodiscard]] JsonResult read_object(JsonTextReader::Map& map, void* document) const;
  [[nodiscard]] JsonResult read_sequence(JsonTextReader::Sequence& sequence, void* document) const;
  [[nodiscard]] JsonResult settle_absent(const std::vector<bool>& seen, void* document) const;
  [[nodiscard]] bool written(const JsonFieldSpec& field, const void* document) const;

  std::string expecting_;
  std::string expecting_elements_;
  JsonUnknownKeys unknown_keys_;
  std::vector<JsonFieldSpec> fields_;
  std::vector<std::size_t> readable_;           // indices into fields_, in declaration order
  std::vector<std::size_t> unplaced_;           // the readable fields of the object form only
  std::vector<std::string_view> accepted_keys_; // every key read, second keys after their first
};

template <class D>
class JsonField {
public:
  explicit JsonField(const JsonFieldSpec& spec) : spec_(spec) {}

  [[nodiscard]] JsonField defaulted() && {
    spec_.presence = JsonFieldSpec::Presence::Defaulted;
    return std::move(*this);
  }
  [[nodiscard]] JsonField also(std::string_view second_key) && {
    spec_.second_key = second_key;
    return std::move(*this);
  }
  [[nodiscard]] JsonField omit_when_absent() && {
    if (spec_.is_absent == nullptr) {
      throw std::logic_error("omit_when_absent on a field that is not optional");
    }
    spec_.writing = JsonFieldSpec::Writing::OmitWhenAbsent;
    return std::move(*this);
  }
  [[nodiscard]] JsonField omit_when_default() && {
    if (spec_.is_default == nullptr) {
      throw std::logic_error("omit_when_default on a field without operator==");
    }
    spec_.writing = JsonFieldSpec::Writing::OmitWhenDefault;
    return std::move(*this);
  }
  [[nodiscard]] JsonField never_written() && {
    spec_.writing = JsonFieldSpec::Writing::Never;
    return std::move(*this);
  }
  [[nodiscard]] JsonField write_only() && {
    spec_.readable = false;
    return std::move(*this);
  }

  [[nodiscard]] const JsonFieldSpec& spec() const noexcept { return spec_; }

private:
  JsonFieldSpec spec_;
};

template <class D>
class JsonDocumentType : public JsonDocumentLayout {
public:
  JsonDocumentType(std::string_view name, JsonUnknownKeys unknown_keys,
                   std::initializer_list<JsonField<D>> fields)
      : JsonDocumentLayout(name, unknown_keys, field_specs(fields)) {}
  // Fields put together from parts that several document types share.
  JsonDocumentType(std::string_view name, JsonUnknownKeys unknown_keys,
                   std::span<const JsonField<D>> fields)
      : JsonDocumentLayout(name, unknown_keys, field_specs(fields)) {}

private:
  template <class Fields>
  static std::vector<JsonFieldSpec> field_specs(const Fields& fields) {
    std::vector<JsonFieldSpec> out;
    out.reserve(fields.size());
    for (const JsonField<D>& field : fields) {
      out.push_back(field.spec());
    }
    return out;
  }
};

template <class T>
concept JsonDocumentTyped = requires {
  { T::json_type() } -> std::same_as<const JsonDocumentType<T>&>;
};

// T read and written as the document that `Type` declares. A document read into place
// starts from a default-constructed T, whatever the place held. Also the codec of a type
// from a layer that knows no JSON, whose document is declared where it is written.
template <class T, const JsonDocumentType<T>& (*Type)()>
struct JsonDocumentCodec {
  static JsonResult read(JsonTextReader& in, T& out) {
    T fresh{};
    if (auto read = Type().read_text(in, &fresh); !read) {
      return read;
    }
    out = std::move(fresh);
    return {};
  }
  static JsonResult read(const JsonValue& in, T& out) {
    T fresh{};
    if (auto read = Type().read_value(in, &fresh); !read) {
      return read;
    }
    out = std::move(fresh);
    return {};
  }
  static void write(std::string& out, const T& value) { Type().write_text(out, &value); }
  static JsonValue to_value(const T& value) { return Type().to_value(&value); }
};

// Documents as values of other fields.
template <JsonDocumentTyped T>
struct JsonCodec<T> : JsonDocumentCodec<T, &T::json_type> {};

namespace json_detail {

// One object per pointer to a data member, whose address names the member.
template <auto Pointer>
inline constexpr char kMemberTag = 0;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class D>
const D& default_document() {
  static const D instance{};
  return instance;
}

template <auto Pointer, class Codec,
          class Document = typename MemberOf<decltype(Pointer)>::Document>
struct FieldOps {
  using D = Document;
  using M = typename MemberOf<decltype(Pointer)>::Member;

  static M& member(void* document) { return static_cast<D*>(document)->*Pointer; }
  static const M& member(const void* document) { return static_cast<const D*>(document)->*Pointer; }
  static JsonResult read_text(JsonTextReader& in, void* document) {
    return Codec::read(in, member(document));
  }
  static JsonResult read_value(const JsonValue& in, void* document) {
    return Codec::read(in, member(document));
  }
  static void write_text(std::string& out, const void* document) {
    Codec::write(out, member(document));
  }
  static JsonValue to_value(const void* document) { return Codec::to_value(member(document)); }
  static bool is_absent(const void* document) { return !member(document).has_value(); }
  static void set_absent(void* document) { member(document).reset(); }
  static bool is_default(const void* document) {
    return member(document) == default_document<D>().*Pointer;
  }
};

inline JsonResult skip_text(JsonTextReader& in, void*) {
  return in.skip_value();
}
inline JsonResult skip_value(const JsonValue&, void*) {
  return {};
}

// A key that is read and never written: what its value does on reading is the caller's.
inline JsonFieldSpec retired_field(std::string_view key,
                                   JsonResult (*read_text)(JsonTextReader&, void* document),
                                   JsonResult (*read_value)(const JsonValue&, void* document)) {
  JsonFieldSpec field;
  field.key = key;
  field.presence = JsonFieldSpec::Presence::Defaulted;
  field.writing = JsonFieldSpec::Writing::Never;
  field.read_text = read_text;
  field.read_value = read_value;
  return field;
}

template <auto Flag>
struct RetiredFlagOps {
  using D = typename MemberOf<decltype(Flag)>::Document;
  static JsonResult read_text(JsonTextReader& in, void* document) {
    auto null = in.read_null();
    if (!null) {
      return std::unexpected(std::move(null.error()));
    }
    if (*null) {
      return {};
    }
    static_cast<D*>(document)->*Flag = true;
    return in.skip_value();
  }
  static JsonResult read_value(const JsonValue& in, void* document) {
    if (!in.is_null()) {
      static_cast<D*>(document)->*Flag = true;
    }
    return {};
  }
};

} // namespace json_detail

template <auto Pointer, class Codec = JsonCodec<typename MemberOf<decltype(Pointer)>::Member>,
          class Document = typename MemberOf<decltype(Pointer)>::Document>
[[nodiscard]] JsonField<Document> json_field(std::string_view key) {
  static_assert(std::is_base_of_v<typename MemberOf<decltype(Pointer)>::Document, Document>,
                "the member is not one of the document's own or inherited members");
  using Ops = json_detail::FieldOps<Pointer, Codec, Document>;
  using M = typename Ops::M;
  static_assert(JsonCodecFor<Codec, M>, "the codec does not read and write the member's type");
  JsonFieldSpec spec;
  spec.key = key;
  spec.read_text = &Ops::read_text;
  spec.read_value = &Ops::read_value;
  spec.write_text = &Ops::write_text;
  spec.to_value = &Ops::to_value;
  spec.member = &json_detail::kMemberTag<Pointer>;
  if constexpr (json_detail::kIsOptional<M>) {
    spec.is_absent = &Ops::is_absent;
    spec.set_absent = &Ops::set_absent;
  }
  if constexpr (std::equality_comparable<M>) {
    spec.is_default = &Ops::is_default;
  }
  return JsonField<typename Ops::D>(spec);
}

template <class D, auto Pointer>
[[nodiscard]] JsonField<D> json_inherited_field(std::string_view key) {
  return json_field<Pointer, JsonCodec<typename MemberOf<decltype(Pointer)>::Member>, D>(key);
}

template <class D>
[[nodiscard]] JsonField<D> json_retired(std::string_view key) {
  return JsonField<D>(
      json_detail::retired_field(key, &json_detail::skip_text, &json_detail::skip_value));
}

template <class D>
[[nodiscard]] JsonField<D> json_answer_key(std::string_view key) {
  JsonFieldSpec field =
      json_detail::retired_field(key, &json_detail::skip_text, &json_detail::skip_value);
  field.placed = false;
  return JsonField<D>(field);
}

template <auto Flag>
requires std::same_as < typename MemberOf<decltype(Flag)>::Member,
bool > [[nodiscard]] JsonField<typename MemberOf<decltype(Flag)>::Document>
       json_retired(std::string_view key) {
  using Ops = json_detail::RetiredFlagOps<Flag>;
  JsonFieldSpec field = json_detail::retired_field(key, &Ops::read_text, &Ops::read_value);
  field.member = &json_detail::kMemberTag<Flag>;
  return JsonField<typename Ops::D>(field);
}

// The key `type` reads and writes the member `Pointer` under (its first key): the key
// table is the one place that names it, so messages about a member take its key from
// there. Empty when no field of the type holds the member.
template <auto Pointer, class D>
[[nodiscard]] std::string_view json_key_of(const JsonDocumentType<D>& type) noexcept {
  return type.key_of(&json_detail::kMemberTag<Pointer>);
}

} // namespace kestrum
