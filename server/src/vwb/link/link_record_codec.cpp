#include "vwb/link/link_record_codec.hpp"

#include <utility>

#include "encoding/space_words.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

using namespace vwb_link;

// Appends " " and the token.
class LineWriter {
public:
  explicit LineWriter(std::string_view kind) { out_.append(kind); }
  LineWriter& u64(std::uint64_t value) {
    out_.push_back(' ');
    append_u64(out_, value);
    return *this;
  }
  LineWriter& i64(std::int64_t value) { return u64(value < 0 ? 0 : static_cast<std::uint64_t>(value)); }
  LineWriter& optional(const std::optional<std::int64_t>& value) {
    out_.push_back(' ');
    append_optional_i64(out_, value);
    return *this;
  }
  LineWriter& optional_u64(const std::optional<std::uint64_t>& value) {
    return value ? u64(*value) : word("-");
  }
  LineWriter& word(std::string_view text) {
    out_.push_back(' ');
    out_.append(text);
    return *this;
  }
  LineWriter& identity(const VwbOwnerIdentity& identity) {
    out_.push_back(' ');
    append_identity(out_, identity);
    return *this;
  }
  template <std::size_t N> LineWriter& key(const std::array<std::uint8_t, N>& key) {
    out_.push_back(' ');
    append_key(out_, key);
    return *this;
  }
  LineWriter& rate(double value) {
    out_.push_back(' ');
    append_rate(out_, value);
    return *this;
  }
  [[nodiscard]] std::string take() { return std::move(out_); }

private:
  std::string out_;
};

std::optional<std::string> line_of(const Ledger& r) {
  return LineWriter("ledger").word("-").key(r.ledger_key).key(r.mark_key).u64(r.owner_count).take();
}
std::optional<std::string> line_of(const Owner& r) {
  LineWriter line("owner");
  line.i64(r.sync_revision).identity(r.identity).i64(r.last_seen_at).i64(r.created_at);
  line.optional(r.clear ? std::optional(r.clear->requested_at) : std::nullopt);
  line.optional(r.clear ? std::optional(r.clear->due_at) : std::nullopt);
  line.word(r.credential_id ? std::string_view(*r.credential_id) : std::string_view("-"));
  return line.optional(r.superseded_at).take();
}
std::optional<std::string> line_of(const Tally& r) {
  return LineWriter("tally")
      .word("-")
      .identity(r.identity)
      .key(r.server_key)
      .i64(r.accept_bytes)
      .i64(r.alias_bytes)
      .i64(r.assist_bytes)
      .i64(r.restore_bytes)
      .i64(r.deducted_bytes)
      .take();
}
std::optional<std::string> line_of(const Device& r) {
  return LineWriter("device")
      .i64(r.sync_revision)
      .identity(r.identity)
      .key(r.pc_id)
      .u64(r.provided_bytes)
      .rate(r.online_rate)
      .word(r.rate_online ? "1" : "0")
      .i64(r.rate_updated_at)
      .i64(r.storage_seen_at)
      .i64(r.created_at)
      .take();
}
std::optional<std::string> line_of(const Object& r) {
  LineWriter line("object");
  line.i64(r.sync_revision).identity(r.identity).key(r.object_key);
  if (r.share_hash) {
    line.word("shared").key(*r.share_hash);
  } else {
    line.word("private").word("-");
  }
  return line.key(r.pc_id).u64(r.size_bytes).u64(r.required_count).i64(r.created_at).take();
}
std::optional<std::string> line_of(const Fragment& r) {
  return LineWriter("fragment")
      .i64(r.sync_revision)
      .identity(r.identity)
      .key(r.object_key)
      .u64(r.fragment_index)
      .identity(r.holder)
      .key(r.pc_id)
      .u64(r.size_bytes)
      .key(r.merkle_root)
      .i64(r.created_at)
      .optional(r.last_proved_at)
      .optional_u64(r.pending_proof_block)
      .u64(r.unanswered_disconnects)
      .optional(r.absent_at)
      .i64(r.earned_bytes)
      .optional(r.decay_started_at)
      .take();
}
std::optional<std::string> line_of(const Holder& r) {
  return LineWriter("holder")
      .i64(r.sync_revision)
      .identity(r.identity)
      .key(r.pc_id)
      .key(r.share_hash)
      .optional(r.last_proved_at)
      .i64(r.earned_bytes)
      .optional(r.decay_started_at)
      .i64(r.pc_seen_at)
      .take();
}
std::optional<std::string> line_of(const Decay& r) {
  return LineWriter("decay")
      .word("-")
      .identity(r.identity)
      .key(r.source_key)
      .i64(r.earned_bytes)
      .i64(r.decay_started_at)
      .take();
}
std::optional<std::string> line_of(const KeyShare& r) {
  std::string line = LineWriter("keyshare").u64(r.revision).identity(r.identity).take();
  line.push_back(' ');
  line.append(r.share);
  return line;
}
std::optional<std::string> line_of(const Catalog&) { return std::nullopt; }
std::optional<std::string> line_of(const Tombstone&) { return std::nullopt; }

// ---- readers --------------------------------------------------------------------------

// Reads tokens in order, keeping the first failure.
class TokenReader {
public:
  TokenReader(const Tokens& tokens, std::size_t first) : tokens_(tokens), next_(first) {}

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  std::int64_t i64() { return take(parse_vwb_i64(next()), std::int64_t{0}); }
  std::uint64_t u64() { return take(parse_vwb_u64(next()), std::uint64_t{0}); }
  std::optional<std::int64_t> optional() {
    return take(parse_vwb_optional_i64(next()), std::optional<std::int64_t>());
  }
  std::optional<std::uint64_t> optional_u64() {
    const std::string_view token = next();
    if (token == "-") {
      return std::nullopt;
    }
    return take(parse_vwb_u64(token), std::uint64_t{0});
  }
  VwbOwnerIdentity identity() {
    const std::string_view username = next();
    const std::string_view key = next();
    if (!ok_) {
      return {};
    }
    return take(parse_vwb_identity(username, key), VwbOwnerIdentity{});
  }
  template <std::size_t N> std::array<std::uint8_t, N> key() {
    return take(parse_key_hex<N>(next()), std::array<std::uint8_t, N>{});
  }
  void literal(std::string_view word) { check(next() == word); }
  std::string_view raw() { return next(); }
  void check(bool condition) { ok_ = ok_ && condition; }

private:
  std::string_view next() {
    return next_ < tokens_.count ? tokens_[next_++] : (ok_ = false, std::string_view());
  }
  template <class T, class D> T take(std::optional<T> value, D fallback) {
    if (!value) {
      ok_ = false;
      return T(std::move(fallback));
    }
    return std::move(*value);
  }

  const Tokens& tokens_;
  std::size_t next_;
  bool ok_ = true;
};

template <class T> std::optional<VwbLink8042> finished(TokenReader& reader, T record) {
  if (!reader.ok()) {
    return std::nullopt;
  }
  return VwbLink8042(VwbLinkRecord(std::move(record)));
}

std::optional<VwbLink8042> read_ledger(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  in.literal("-");
  Ledger r;
  r.ledger_key = in.key<16>();
  r.mark_key = in.key<32>();
  r.owner_count = in.u64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_owner(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  Owner r;
  r.sync_revision = in.i64();
  r.identity = in.identity();
  r.last_seen_at = in.i64();
  r.created_at = in.i64();
  const auto requested = in.optional();
  const auto due = in.optional();
  in.check(requested.has_value() == due.has_value());
  r.clear = clear_request_of(requested, due);
  const std::string_view credential = in.raw();
  if (credential != "-") {
    in.check(check_credential_id(credential));
    r.credential_id = std::string(credential);
  }
  r.superseded_at = in.optional();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_tally(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  in.literal("-");
  Tally r;
  r.identity = in.identity();
  r.server_key = in.key<16>();
  r.accept_bytes = in.i64();
  r.alias_bytes = in.i64();
  r.assist_bytes = in.i64();
  r.restore_bytes = in.i64();
  r.deducted_bytes = in.i64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_device(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  Device r;
  r.sync_revision = in.i64();
  r.identity = in.identity();
  r.pc_id = in.key<16>();
  r.provided_bytes = in.u64();
  const auto rate = parse_vwb_online_rate(in.raw());
  in.check(rate.has_value());
  r.online_rate = rate.value_or(0.0);
  const auto online = parse_vwb_flag(in.raw());
  in.check(online.has_value());
  r.rate_online = online.value_or(false);
  r.rate_updated_at = in.i64();
  r.storage_seen_at = in.i64();
  r.created_at = in.i64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_object(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  Object r;
  r.sync_revision = in.i64();
  r.identity = in.identity();
  r.object_key = in.key<16>();
  const std::string_view kind = in.raw();
  if (kind == "shared") {
    r.share_hash = in.key<32>();
  } else {
    in.check(kind == "private");
    in.literal("-");
  }
  r.pc_id = in.key<16>();
  r.size_bytes = in.u64();
  r.required_count = in.u64();
  r.created_at = in.i64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_fragment(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  Fragment r;
  r.sync_revision = in.i64();
  r.identity = in.identity();
  r.object_key = in.key<16>();
  const auto index = parse_vwb_fragment_index(in.raw());
  in.check(index.has_value());
  r.fragment_index = index.value_or(0);
  r.holder = in.identity();
  r.pc_id = in.key<16>();
  r.size_bytes = in.u64();
  in.check(r.size_bytes != 0);
  r.merkle_root = in.key<32>();
  r.created_at = in.i64();
  r.last_proved_at = in.optional();
  r.pending_proof_block = in.optional_u64();
  r.unanswered_disconnects = in.u64();
  r.absent_at = in.optional();
  r.earned_bytes = in.i64();
  r.decay_started_at = in.optional();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_holder(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  Holder r;
  r.sync_revision = in.i64();
  r.identity = in.identity();
  r.pc_id = in.key<16>();
  r.share_hash = in.key<32>();
  r.last_proved_at = in.optional();
  r.earned_bytes = in.i64();
  r.decay_started_at = in.optional();
  r.pc_seen_at = in.i64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_decay(const Tokens& tokens) {
  TokenReader in(tokens, 1);
  in.literal("-");
  Decay r;
  r.identity = in.identity();
  r.source_key = in.key<16>();
  r.earned_bytes = in.i64();
  in.check(r.earned_bytes >= 1);
  r.decay_started_at = in.i64();
  return finished(in, std::move(r));
}

std::optional<VwbLink8042> read_catalog_chunk(std::string_view body) {
  const auto header = split_vwb_link_header(body, 7);
  if (!header) {
    return std::nullopt;
  }
  TokenReader in(header->tokens, 1);
  CatalogChunk chunk;
  chunk.revision = in.u64();
  chunk.identity = in.identity();
  chunk.pc_id = in.key<16>();
  chunk.index = in.u64();
  chunk.total = in.u64();
  in.check(chunk.revision != 0 && chunk.total != 0 && chunk.index < chunk.total);
  if (!in.ok()) {
    return std::nullopt;
  }
  chunk.chunk = header->tail;
  return VwbLink8042(std::move(chunk));
}

std::optional<VwbLink8042> read_key_share(std::string_view body) {
  const auto header = split_vwb_link_header(body, 4);
  if (!header) {
    return std::nullopt;
  }
  TokenReader in(header->tokens, 1);
  KeyShare r;
  r.revision = in.u64();
  r.identity = in.identity();
  in.check(r.revision != 0 && !header->tail.empty());
  if (!in.ok()) {
    return std::nullopt;
  }
  r.share = std::string(header->tail);
  return VwbLink8042(VwbLinkRecord(std::move(r)));
}

} // namespace

std::optional<std::string> encode_vwb_link_record_line(const VwbLinkRecord& record) {
  return std::visit([](const auto& value) { return line_of(value); }, record);
}

std::vector<std::string> chunk_vwb_link_records(std::uint64_t revision,
                                                const VwbOwnerIdentity& identity,
                                                const BackupKey16& pc_id, std::string_view body,
                                                std::uint64_t max_body) {
  std::string head = "catalog ";
  append_u64(head, revision);
  head.push_back(' ');
  append_identity(head, identity);
  head.push_back(' ');
  append_key(head, pc_id);
  head.push_back(' ');
  const std::size_t fixed = head.size();
  std::string estimate = head;
  append_u64(estimate, body.size());
  estimate.push_back(' ');
  append_u64(estimate, body.size());
  estimate.push_back(' ');
  if (max_body <= estimate.size() || body.empty()) {
    return {};
  }
  const std::uint64_t piece = max_body - estimate.size();
  const std::uint64_t count = (body.size() + piece - 1) / piece;
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string_view part = body.substr(index * piece, piece);
    std::string line;
    line.reserve(estimate.size() + part.size());
    line.append(head, 0, fixed);
    append_u64(line, index);
    line.push_back(' ');
    append_u64(line, count);
    line.push_back(' ');
    line.append(part);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<protocol::Frame> vwb_record_link_frames(const VwbLinkRecord& record,
                                                    std::uint64_t max_body) {
  std::vector<protocol::Frame> frames;
  if (const auto* catalog = std::get_if<Catalog>(&record)) {
    for (std::string& line :
         chunk_vwb_link_records(catalog->revision, catalog->identity, catalog->pc_id,
                                catalog->body, max_body)) {
      frames.push_back(
          {wire(MessageType::BackupLinkRecord), protocol::SharedBytes::freeze(std::move(line))});
    }
    return frames;
  }
  if (const auto* tombstone = std::get_if<Tombstone>(&record)) {
    std::string line(record_kind_text(tombstone->kind));
    line.push_back(' ');
    append_u64(line, tombstone->sync_revision < 0 ? 0 : static_cast<std::uint64_t>(tombstone->sync_revision));
    line.push_back(' ');
    line.append(tombstone->record_key);
    frames.push_back(
        {wire(MessageType::BackupLinkDeletion), protocol::SharedBytes::freeze(std::move(line))});
    return frames;
  }
  std::optional<std::string> line = encode_vwb_link_record_line(record);
  if (line && line->size() <= max_body) {
    frames.push_back(
        {wire(MessageType::BackupLinkRecord), protocol::SharedBytes::freeze(std::move(*line))});
  }
  return frames;
}

std::optional<VwbLink8042> decode_vwb_link_8042(std::string_view body) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(body);
  if (!parts) {
    return std::nullopt;
  }
  const std::string_view kind = parts->word;
  if (kind == "catalog") {
    return read_catalog_chunk(body);
  }
  if (kind == "keyshare") {
    return read_key_share(body);
  }
  const Tokens tokens = split_tokens(body);
  if (!tokens.valid) {
    return std::nullopt;
  }
  switch (tokens.count) {
  case 5:
    return kind == "ledger" ? read_ledger(tokens) : std::nullopt;
  case 7:
    return kind == "decay" ? read_decay(tokens) : std::nullopt;
  case 10:
    return kind == "owner"    ? read_owner(tokens)
           : kind == "tally"  ? read_tally(tokens)
           : kind == "holder" ? read_holder(tokens)
                              : std::nullopt;
  case 11:
    return kind == "device"   ? read_device(tokens)
           : kind == "object" ? read_object(tokens)
                              : std::nullopt;
  case 18:
    return kind == "fragment" ? read_fragment(tokens) : std::nullopt;
  default:
    return std::nullopt;
  }
}

std::optional<Tombstone> decode_vwb_link_8043(std::string_view body) {
  const Tokens tokens = split_tokens(body);
  if (!tokens.valid || tokens.count < 4) {
    return std::nullopt;
  }
  const auto kind = parse_vwb_tombstone_kind(tokens[0]);
  const auto identity = kind ? parse_vwb_identity(tokens[2], tokens[3]) : std::nullopt;
  const auto revision = parse_vwb_i64(tokens[1]);
  if (!kind || !identity || !revision) {
    return std::nullopt;
  }
  std::string canonical = encoding::unicode_lowercase(identity->username_key);
  canonical.push_back(' ');
  append_key(canonical, identity->owner_key);
  const auto add_key16 = [&](std::string_view token) {
    const auto key = parse_key_hex<16>(token);
    if (key) {
      canonical.push_back(' ');
      append_key(canonical, *key);
    }
    return key.has_value();
  };
  bool parts = false;
  switch (*kind) {
  case RecordKind::Owner:
    parts = tokens.count == 4;
    break;
  case RecordKind::Device:
  case RecordKind::Object:
  case RecordKind::Decay:
    parts = tokens.count == 5 && add_key16(tokens[4]);
    break;
  case RecordKind::Fragment:
    if (tokens.count == 6 && add_key16(tokens[4])) {
      const auto index = parse_vwb_fragment_index(tokens[5]);
      parts = index.has_value();
      if (parts) {
        canonical.push_back(' ');
        append_u64(canonical, *index);
      }
    }
    break;
  case RecordKind::Holder:
    if (tokens.count == 6 && add_key16(tokens[4])) {
      const auto hash = parse_key_hex<32>(tokens[5]);
      parts = hash.has_value();
      if (parts) {
        canonical.push_back(' ');
        append_key(canonical, *hash);
      }
    }
    break;
  }
  // The key after the revision, as received.
  const std::string_view received =
      body.substr(static_cast<std::size_t>(tokens[2].data() - body.data()));
  if (!parts || received != canonical) {
    return std::nullopt;
  }
  return Tombstone{*kind, *revision, std::string(received)};
}

bool decode_vwb_link_8044(std::string_view body) noexcept {
  return parse_vwb_u64(body).has_value();
}

} // namespace kestrum
