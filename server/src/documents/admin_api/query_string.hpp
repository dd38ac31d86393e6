#pragma once

// Reading an administration request's query string into its query document, or
// refusing it with 400 "Failed to deserialize query string: <path: >message".
//
// The string is form-encoded: pairs separated by "&" (empty pairs skipped), each cut at
// its first "=" into key and value (no "=": an empty value), both decoded with "+" as a
// space and %XX as a byte (a "%" not followed by two hexadecimal digits stays as it
// is), the bytes then read as UTF-8 with U+FFFD for what is not.
//
// A query document declares its fields once, as documents do:
//
//   static const QueryDocumentType<Q> type({
//       query_field<&Q::cursor>("cursor"),
//       query_field<&Q::limit>("limit"),
//   });
//
// Member types and how a value reads (messages as the refusal shows them, after the key
// as path):
//   std::string                   required; any text, the empty one included
//   std::optional<std::string>    optional; any text
//   std::optional<std::uint16_t>  optional; decimal digits with one optional leading
//                                 "+": "cannot parse integer from empty string",
//                                 "invalid digit found in string", "number too large to
//                                 fit in target type"
//   std::optional<bool>           optional; exactly "true" or "false": "provided string
//                                 was not `true` or `false`"
// Pairs are matched in order: a listed key given twice is "duplicate field `k`" and an
// unlisted key is skipped; a required key that never came is "missing field `k`", both
// without a path. Messages carry no position. Pure and thread-safe.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/member_pointer.hpp"
#include "documents/admin_api/request_body.hpp"
#include "json/json_read_error.hpp"

namespace kestrum::admin_api {

// The decoded pairs, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
decode_form_pairs(std::string_view query);

// A value's reading: none, or the message of its failure.
using QueryValueRead = std::optional<std::string> (*)(std::string_view value, void* document);

struct QueryFieldSpec {
  std::string_view key;
  bool required = false;
  QueryValueRead read = nullptr;
};

class QueryDocumentLayout {
public:
  explicit QueryDocumentLayout(std::vector<QueryFieldSpec> fields) : fields_(std::move(fields)) {}
  [[nodiscard]] std::expected<void, JsonReadError> read(std::string_view query,
                                                        void* document) const;

private:
  std::vector<QueryFieldSpec> fields_;
};

template <class Q>
class QueryDocumentType : public QueryDocumentLayout {
public:
  QueryDocumentType(std::initializer_list<QueryFieldSpec> fields)
      : QueryDocumentLayout(std::vector<QueryFieldSpec>(fields)) {}
};

namespace query_detail {

[[nodiscard]] std::optional<std::string> read_u16(std::string_view text, std::uint16_t& out);
[[nodiscard]] std::optional<std::string> read_bool(std::string_view text, bool& out);

template <auto Pointer>
std::optional<std::string> read_member(std::string_view value, void* document) {
  using Q = typename MemberOf<decltype(Pointer)>::Document;
  using M = typename MemberOf<decltype(Pointer)>::Member;
  M& member = static_cast<Q*>(document)->*Pointer;
  if constexpr (std::same_as<M, std::string> || std::same_as<M, std::optional<std::string>>) {
    member = std::string(value);
    return std::nullopt;
  } else if constexpr (std::same_as<M, std::optional<std::uint16_t>>) {
    return read_u16(value, member.emplace());
  } else {
    static_assert(std::same_as<M, std::optional<bool>>, "no query reading for this member type");
    return read_bool(value, member.emplace());
  }
}

} // namespace query_detail

template <auto Pointer>
[[nodiscard]] QueryFieldSpec query_field(std::string_view key) {
  using M = typename MemberOf<decltype(Pointer)>::Member;
  return QueryFieldSpec{key, std::same_as<M, std::string>, &query_detail::read_member<Pointer>};
}

template <class Q>
concept QueryDocumentTyped = requires {
  { Q::query_type() } -> std::same_as<const QueryDocumentType<Q>&>;
};

template <QueryDocumentTyped Q>
[[nodiscard]] std::expected<Q, JsonReadError> query_from_text(std::string_view query) {
  Q document{};
  if (auto read = Q::query_type().read(query, &document); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return document;
}

// The 400 answer to a query string that could not be read.
[[nodiscard]] RequestRefusal query_refusal(const JsonReadError& error);

template <QueryDocumentTyped Q>
[[nodiscard]] std::expected<Q, RequestRefusal> read_query_string(std::string_view query) {
  auto document = query_from_text<Q>(query);
  if (!document) {
    return std::unexpected(query_refusal(document.error()));
  }
  return std::move(*document);
}

} // namespace kestrum::admin_api
