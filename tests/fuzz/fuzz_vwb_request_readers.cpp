// Fuzzes the readers of client backup requests with any payload: the field splitters,
// counts and tags, the 9330 and 9374 readers, the owner proof reader of 9337/9376
// (with its Base64url credential) and the unit, report and catalog chunk readers (9332,
// 9346-9348, 9353, 9370), and the shared-object and restore readers (9334, 9360, 9363).
// Checks:
//   - split fields are non-empty, hold no space and join back to the payload;
//   - head fields and the rest join back to the payload;
//   - a count reads back to its own text but for leading zeros;
//   - what the 9330, 9374, proof, unit, report and chunk readers accept writes back to
//     the same text (counts but for leading zeros), within the limits each form sets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/base64.hpp"
#include "encoding/hex_digits.hpp"
#include "fuzz_check.hpp"
#include "vwb/requests/owner_proof.hpp"
#include "vwb/requests/request_fields.hpp"
#include "vwb/requests/share_restore_fields.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace {

using namespace kestrum;

using encoding::lower_hex;
using kestrum::fuzz::check;

// Keeps the last digit, so "000" becomes "0", which is what std::to_string gives for zero, and
// "007" becomes "7". The size test also keeps front() off an empty view, which comes back
// unchanged.
std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  return digits;
}

// Rebuilds the payload from what the two splitters return, so a field that is lost, trimmed or
// merged shows up as a difference. Either splitter may refuse the payload, and its checks are then
// skipped.
void check_splits(std::string_view payload) {
  if (const auto fields = split_request_fields(payload)) {
    std::string joined;
    for (const std::string_view field : *fields) {
      check(!field.empty() && field.find(' ') == std::string_view::npos);
      // An empty joined string marks the first field, which gets no space before it. This works
      // because the check above has ruled out empty fields.
      joined.append(joined.empty() ? "" : " ").append(field);
    }
    check(joined == payload);
    for (const std::string_view field : *fields) {
      if (const auto count = parse_request_count(field)) {
        check(std::to_string(*count) == without_leading_zeros(field));
      }
    }
  }
  for (std::size_t n = 1; n <= 4; ++n) {
    if (const auto head = split_head_fields(payload, n)) {
      std::string joined;
      // Each head field is followed by its one space, so the rest joins on directly: "a b c" with
      // n = 2 gives "a b " plus "c".
      for (std::size_t i = 0; i < n; ++i) {
        check(!head->head[i].empty() && head->head[i].find(' ') == std::string_view::npos);
        joined.append(head->head[i]).append(" ");
      }
      check(joined + std::string(head->rest) == payload);
    }
  }
}

void check_readers(std::string_view payload) {
  if (const auto inventory = parse_inventory_fields(payload)) {
    // 33 is the 32 hex digits of the id plus one space. The size test comes first and demands at
    // least one character for the offered field.
    check(payload.size() > 33 && payload.substr(0, 33) == lower_hex(inventory->pc_id) + " ");
    const std::string_view offered = payload.substr(33);
    // An absent number must have been written as "-". A present one is compared by value, so "007"
    // matches 7.
    check(inventory->offered ? std::to_string(*inventory->offered) == without_leading_zeros(offered)
                             : offered == "-");
  }
  if (const auto share = parse_key_share_fields(payload)) {
    // Zero is refused, and the upper bound lets the revision fit a signed 64-bit integer.
    check(share->revision > 0 && share->revision <= static_cast<std::uint64_t>(INT64_MAX));
    check(!share->share.empty());
    // Only the first space separates, so the share is compared with everything after it, further
    // spaces included.
    const std::size_t space = payload.find(' ');
    check(std::to_string(share->revision) == without_leading_zeros(payload.substr(0, space)));
    check(share->share == payload.substr(space + 1));
  }
  if (const auto proof = parse_owner_proof(payload)) {
    std::string written = lower_hex(proof->owner_key) + " " + lower_hex(proof->signature);
    // The credential is an optional third field. It must decode to 1 to 1023 bytes, but its
    // original text is what gets written back.
    if (proof->credential) {
      const auto decoded = encoding::decode_base64url(*proof->credential);
      check(decoded && !decoded->empty() && decoded->size() <= 1023);
      written += " " + *proof->credential;
    }
    // Compared without any leeway, since this form has no counts whose leading zeros would need
    // dropping.
    check(written == payload);
  }
  // The same payload is tried under each type, whatever form it really has. Having no tag is fine,
  // but an empty one is not.
  for (const std::uint16_t type : {9330, 9337, 9348, 9370, 9374}) {
    if (const auto tag = request_tag(type, payload)) {
      check(!tag->empty());
    }
  }
}

// A plain splitter, separate from the readers it helps to check. It keeps empty fields, so "a  b"
// gives "a", "" and "b", and it returns at least one field even for empty text, which makes
// fields[0] valid. The views point into the text and must not outlive it.
std::vector<std::string_view> spaced_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    out.push_back(text.substr(start, space == std::string_view::npos ? text.npos : space - start));
    if (space == std::string_view::npos) {
      return out;
    }
    start = space + 1;
  }
}

bool count_is(std::string_view field, std::uint64_t value) {
  return std::to_string(value) == without_leading_zeros(field);
}

// Compares the values each reader returns with the fields of an independent split. The number of
// fields is tested before any field past the first is read.
void check_unit_readers(std::string_view payload) {
  const std::vector<std::string_view> fields = spaced_fields(payload);
  if (const auto listing = parse_unit_listing_fields(payload)) {
    // Two forms share one reader: "page", a key or "-" to start from, and a limit; or "keys"
    // followed by the keys themselves.
    if (listing->page) {
      check(fields.size() == 3 && fields[0] == "page" && listing->limit > 0);
      check(fields[1] == (listing->after ? lower_hex(*listing->after) : std::string("-")));
      check(count_is(fields[2], listing->limit));
    } else {
      check(fields[0] == "keys" && fields.size() == listing->keys.size() + 1);
      for (std::size_t i = 0; i < listing->keys.size(); ++i) {
        check(fields[i + 1] == lower_hex(listing->keys[i]));
      }
    }
  }
  if (const auto required = parse_required_count_fields(payload)) {
    check(fields.size() == 3 && fields[0] == lower_hex(required->unit_key) &&
          count_is(fields[1], required->required) && count_is(fields[2], required->total));
  }
  // The key is the whole payload, so a space or an upper-case digit next to or in it must have
  // been refused.
  if (const auto unit = parse_forget_unit_fields(payload)) {
    check(lower_hex(*unit) == payload);
  }
  if (const auto fragment = parse_forget_fragment_fields(payload)) {
    check(fragment->index <= 254 && fields.size() == 2);
    check(fields[0] == lower_hex(fragment->unit_key) && count_is(fields[1], fragment->index));
  }
  if (const auto report = parse_fragment_report(payload)) {
    // The optional leading word "ledger" moves all later fields by one. With it, "ledger 0 2 R"
    // has its part at 1, its part count at 2 and its root at 3; without it the roots start at 2.
    const std::size_t first = report->ledger ? 1 : 0;
    // Parts count from zero, so part < parts also rules out a report of zero parts.
    check(report->part < report->parts && fields.size() == first + 2 + report->roots.size());
    check(!report->ledger || fields[0] == "ledger");
    check(count_is(fields[first], report->part) && count_is(fields[first + 1], report->parts));
    for (std::size_t i = 0; i < report->roots.size(); ++i) {
      check(fields[first + 2 + i] == lower_hex(report->roots[i]));
    }
  }
  if (const auto chunk = parse_catalog_chunk(payload)) {
    check(chunk->revision > 0 && chunk->revision <= static_cast<std::uint64_t>(INT64_MAX));
    check(chunk->sequence < chunk->chunks && payload.ends_with(chunk->data));
    // The data is the tail of the payload and may not be split, so it is cut off with the space
    // before it and only the head is divided. For "K 1 0 2 a b" with data "a b", 11 - 3 - 1 leaves
    // the 7 characters "K 1 0 2".
    const std::vector<std::string_view> head =
        spaced_fields(payload.substr(0, payload.size() - chunk->data.size() - 1));
    check(head.size() == 4 && head[0] == lower_hex(chunk->pc_id));
    check(count_is(head[1], chunk->revision) && count_is(head[2], chunk->sequence) &&
          count_is(head[3], chunk->chunks));
  }
}

} // namespace

// What the shared-object and restore readers accept writes back to the payload, but for
// leading zeros of the counts.
void check_share_restore_readers(std::string_view payload) {
  if (const auto roots = parse_register_roots(payload)) {
    check(roots->size > 0);
    // Whatever the reader accepts, the general splitter must accept too, with exactly three
    // fields.
    const auto fields = split_request_fields(payload);
    check(fields && fields->size() == 3 && lower_hex(roots->object_key) == (*fields)[0] &&
          lower_hex(roots->share_hash) == (*fields)[1] &&
          std::to_string(roots->size) == without_leading_zeros((*fields)[2]));
  }
  if (const auto provide = parse_provide(payload)) {
    const auto fields = split_request_fields(payload);
    check(provide->limit > 0 && fields && fields->size() == 2 &&
          lower_hex(provide->object_key) == (*fields)[0] &&
          std::to_string(provide->limit) == without_leading_zeros((*fields)[1]));
  }
  if (const auto receipt = parse_receipt(payload)) {
    const auto fields = split_request_fields(payload);
    // After the key and the count come two fields for each report, so two reports make 2 + 2 * 2 =
    // 6 fields. The written count must match the reports actually read.
    check(fields && fields->size() == 2 + 2 * receipt->reports.size() &&
          lower_hex(receipt->object_key) == (*fields)[0] &&
          std::to_string(receipt->reports.size()) == without_leading_zeros((*fields)[1]));
    // Report i has its ticket at field 2 + 2i and its bytes at 3 + 2i: for report 1 these are
    // fields 4 and 5.
    for (std::size_t i = 0; i < receipt->reports.size(); ++i) {
      check(lower_hex(receipt->reports[i].ticket) == (*fields)[2 + 2 * i] &&
            std::to_string(receipt->reports[i].bytes) ==
                without_leading_zeros((*fields)[3 + 2 * i]));
    }
  }
}

// Each input goes through all four checks with no byte spent on choosing a reader, so one payload
// meets every form. A size of 0 runs as the empty payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  check_splits(payload);
  check_readers(payload);
  check_unit_readers(payload);
  check_share_restore_readers(payload);
  return 0;
}
