#include "shares/writer/share_chunk_publication.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/writer/share_batch_statements.hpp"
#include "shares/writer/share_listing.hpp"
#include "shares/writer/share_name_keys.hpp"
#include "shares/writer/share_writer_statements.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kInsertSessionRow =
    "INSERT INTO share_sessions (session_instance, session_generation, owner_key) VALUES (?1, "
    "?2, ?3) RETURNING session_key";
constexpr std::string_view kUpdateShare =
    "UPDATE shares SET size=?2, media_class=?3, bitrate=?4, frequency=?5, duration=?6, "
    "counted=?7, root=NULL WHERE created_sequence=?1";
constexpr std::string_view kProbeSiblingPrimary =
    "SELECT EXISTS(SELECT 1 FROM share_sessions AS ss JOIN shares AS s ON "
    "s.session_key=ss.session_key WHERE ss.owner_key=?1 AND ss.session_key<>?2 AND "
    "s.filename_hash=?3 AND s.filename=?4 AND s.duplicate=0 AND s.counted=1)";
constexpr std::string_view kMarkDuplicate =
    "UPDATE shares SET duplicate=1 WHERE created_sequence=?1";
constexpr std::string_view kPromoteOne =
    "UPDATE shares SET duplicate=0 WHERE created_sequence=(SELECT s.created_sequence FROM "
    "share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key WHERE "
    "ss.owner_key=?1 AND ss.session_key<>?2 AND s.filename_hash=?3 AND s.filename=?4 AND "
    "s.duplicate=1 AND NOT EXISTS(SELECT 1 FROM share_sessions AS vss JOIN shares AS v ON "
    "v.session_key=vss.session_key WHERE vss.owner_key=?1 AND vss.session_key<>?2 AND "
    "v.filename_hash=?3 AND v.filename=?4 AND v.duplicate=0 AND v.counted=1) ORDER BY "
    "s.counted DESC, ss.session_key, s.created_sequence LIMIT 1) RETURNING session_key, "
    "counted, size";

// The filename keys of a session's rows, in key order, at most ?2 of them.
constexpr std::string_view kSelectSessionNameKeys =
    "SELECT filename_hash FROM shares WHERE session_key=?1 ORDER BY filename_hash LIMIT ?2";

// How many stored rows per entry of the chunk the key scan may read before the chunk
// probes each name instead: a row read by the scan costs a small part of a probe, but a
// few entries added to a large share would read every row.
constexpr std::size_t kNameKeyRowsPerEntry = 8;

using share_command::PublishChunk;

// A run of new names is inserted by statements of these many rows (largest first, the
// rest one by one): every run of a statement opens and closes its cursors and its
// statement journal, about a sixth of what inserting one file costs. A statement of many
// rows also saves each page it changes in that journal first, a whole 16 KiB page whether
// it adds one row to it or dozens, so a full chunk of the spool (250 names) goes in as
// one statement rather than a dozen.
constexpr std::array<std::size_t, 4> kInsertBlockRows = {250, 64, 16, 4};
constexpr std::size_t kInsertBlocks = kInsertBlockRows.size();
constexpr std::size_t kInsertColumns = 9;

// The single-row insert extended to `rows` rows, numbered on (?10 to ?18 the second...).
std::string block_insert_sql(std::size_t rows) {
  std::string sql(share_index_schema().insert_share);
  for (std::size_t row = 1; row < rows; ++row) {
    sql.append(", (");
    for (std::size_t column = 0; column < kInsertColumns; ++column) {
      fmt::format_to(std::back_inserter(sql), "{}?{}", column == 0 ? "" : ", ",
                     row * kInsertColumns + column + 1);
    }
    sql.push_back(')');
  }
  return sql;
}

const std::string& block_insert_text(std::size_t block) {
  static const std::array<std::string, kInsertBlocks> texts = [] {
    std::array<std::string, kInsertBlocks> made;
    for (std::size_t each = 0; each < kInsertBlocks; ++each) {
      made[each] = block_insert_sql(kInsertBlockRows[each]);
    }
    return made;
  }();
  return texts[block];
}

// A new name of the chunk waiting for its insert.
struct PendingInsert {
  const SpoolAddEntry* entry = nullptr;
  std::int64_t name_key = 0;
};

// The state of one PublishChunk while its entries are applied.
struct ChunkPublication {
  ShareBatchContext& context;
  const PublishChunk& chunk;
  std::optional<std::int64_t> session_key;
  bool has_siblings = false;
  std::optional<ShareListing> listing; // set: the listing follows the entries
  ShareListingDelta delta;
  ShareRequestOutcome outcome;
  SessionNameKeys* name_keys = nullptr; // null: every Add of a stored session probes
  // The insert of the chunk's new names, held for the whole chunk: a look-up in the
  // statement cache per file costs more than binding the row.
  std::optional<CachedStatement> insert_share;
  // New names not inserted yet, in the chunk's order (see insert_pending).
  std::vector<PendingInsert> pending;
  // The inserts of kInsertBlockRows[i] rows at once, held like insert_share.
  std::array<std::optional<CachedStatement>, kInsertBlocks> insert_blocks;
};

// The session's name keys when it holds at most `limit` rows; none above that.
std::expected<std::optional<SessionNameKeys>, ShareStepFailure>
read_session_name_keys(ShareConnection& connection, std::int64_t session_key, std::size_t limit) {
  constexpr std::string_view kStep = "read-name-keys";
  auto statement = share_prepare(connection, kStep, kSelectSessionNameKeys, session_key,
                                 static_cast<std::int64_t>(limit + 1));
  if (!statement) {
    return std::unexpected(statement.error());
  }
  std::vector<std::int64_t> keys;
  for (;;) {
    auto row = share_step(*statement, kStep);
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      break;
    }
    if (keys.size() == limit) {
      return std::optional<SessionNameKeys>();
    }
    auto key = share_read(*statement, kStep, &Statement::read_int64, 0);
    if (!key) {
      return std::unexpected(key.error());
    }
    keys.push_back(*key);
  }
  return std::optional<SessionNameKeys>(SessionNameKeys(std::move(keys)));
}

std::optional<std::int64_t> optional_figure(const SpoolAddEntry& entry,
                                            std::uint32_t ShareAudioFigures::*figure) {
  if (!entry.audio) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>((*entry.audio).*figure);
}

std::expected<std::int64_t, ShareStepFailure> insert_session_row(ChunkPublication& publication) {
  const SessionHandle& session = publication.chunk.session;
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  const std::string_view owner =
      publication.chunk.owner ? std::string_view(*publication.chunk.owner) : std::string_view();
  return share_query_int64(publication.context.connection, "insert-session-key", kInsertSessionRow,
                           as_blob(share_instance_bytes(session.id)), as_blob(generation.view()),
                           as_blob(owner));
}

std::expected<void, SqliteError> bind_insert_row(Statement& statement, int first,
                                                 std::int64_t session_key,
                                                 const PendingInsert& row) {
  const SpoolAddEntry& entry = *row.entry;
  const auto bind_figure = [&](int index, std::uint32_t ShareAudioFigures::*figure) {
    return entry.audio ? statement.bind_int64(index, (*entry.audio).*figure)
                       : statement.bind_null(index);
  };
  if (auto bound = statement.bind_int64(first, session_key); !bound) {
    return bound;
  }
  if (auto bound = statement.bind_int64(first + 1, row.name_key); !bound) {
    return bound;
  }
  if (auto bound = statement.bind_text(first + 2, entry.file_name); !bound) {
    return bound;
  }
  if (auto bound = statement.bind_int64(first + 3, entry.size); !bound) {
    return bound;
  }
  if (auto bound = statement.bind_int64(first + 4, entry.media_class()); !bound) {
    return bound;
  }
  if (auto bound = bind_figure(first + 5, &ShareAudioFigures::bitrate); !bound) {
    return bound;
  }
  if (auto bound = bind_figure(first + 6, &ShareAudioFigures::frequency); !bound) {
    return bound;
  }
  if (auto bound = bind_figure(first + 7, &ShareAudioFigures::duration); !bound) {
    return bound;
  }
  return statement.bind_int64(first + 8, entry.counted ? 1 : 0);
}

// Inserts `rows` pending names from `first` with the block statement `block`, queueing
// each new row for the word index.
std::expected<void, SqliteError> insert_block(ChunkPublication& publication, std::size_t block,
                                              std::size_t first, std::size_t rows) {
  std::optional<CachedStatement>& kept = publication.insert_blocks[block];
  if (!kept) {
    auto statement = publication.context.connection.prepare(block_insert_text(block));
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    kept.emplace(std::move(*statement));
  }
  Statement& statement = **kept;
  const std::int64_t session_key = *publication.session_key;
  for (std::size_t row = 0; row < rows; ++row) {
    const int number = static_cast<int>(row * kInsertColumns + 1);
    if (auto bound =
            bind_insert_row(statement, number, session_key, publication.pending[first + row]);
        !bound) {
      return bound;
    }
  }
  auto ran = statement.run();
  statement.reset();
  if (!ran) {
    return ran;
  }
  // One statement's rows take the numbers above the largest one present, one after
  // another in the order of its values: the writer never stores a created_sequence of
  // its own, so the largest stays far below the end of the range, where SQLite would pick
  // numbers at random. The word index's flush checks the range's count all the same.
  const std::int64_t last = publication.context.connection.connection().last_insert_rowid();
  for (std::int64_t sequence = last - static_cast<std::int64_t>(rows) + 1; sequence <= last;
       ++sequence) {
    publication.context.words.queue(sequence);
  }
  return {};
}

// Inserts the pending new names in the chunk's order, the largest blocks first and the
// rest one by one. It runs before every other statement of the chunk that reads or
// writes the session's rows, so each sees the rows of the entries before it.
std::expected<void, ShareStepFailure> insert_pending(ChunkPublication& publication) {
  constexpr std::string_view kStep = "insert-share";
  std::vector<PendingInsert>& pending = publication.pending;
  std::expected<void, ShareStepFailure> result;
  for (std::size_t next = 0; next < pending.size() && result;) {
    const std::size_t left = pending.size() - next;
    const auto* block =
        std::ranges::find_if(kInsertBlockRows, [left](std::size_t rows) { return rows <= left; });
    if (block != kInsertBlockRows.end()) {
      const auto index = static_cast<std::size_t>(block - kInsertBlockRows.begin());
      if (auto inserted = insert_block(publication, index, next, *block); !inserted) {
        result = share_sql_failure(kStep, inserted.error());
      }
      next += *block;
      continue;
    }
    const PendingInsert& one = pending[next++];
    const SpoolAddEntry& entry = *one.entry;
    const std::int64_t counted = entry.counted ? 1 : 0;
    result = share_execute_kept(publication.insert_share, publication.context.connection, kStep,
                                share_index_schema().insert_share, *publication.session_key,
                                one.name_key, entry.file_name, entry.size, entry.media_class(),
                                optional_figure(entry, &ShareAudioFigures::bitrate),
                                optional_figure(entry, &ShareAudioFigures::frequency),
                                optional_figure(entry, &ShareAudioFigures::duration), counted);
    if (result) {
      publication.context.words.queue(
          publication.context.connection.connection().last_insert_rowid());
    }
  }
  pending.clear();
  return result;
}

std::expected<void, ShareStepFailure> publish_add(ChunkPublication& publication,
                                                  const SpoolAddEntry& entry) {
  ShareConnection& connection = publication.context.connection;
  const SessionHandle& session = publication.chunk.session;
  const std::int64_t name_key = share_filename_key(entry.file_name);
  std::optional<ShareRowProbe> existing;
  if (publication.session_key &&
      (!publication.name_keys || publication.name_keys->may_hold(name_key))) {
    if (auto inserted = insert_pending(publication); !inserted) {
      return inserted;
    }
    auto probed =
        probe_share_row(connection, "probe-share-key", *publication.session_key, entry.file_name);
    if (!probed) {
      return std::unexpected(probed.error());
    }
    existing = *probed;
  }
  if (entry.size < 0) {
    return std::unexpected(share_check_failure("convert-share-size"));
  }
  if (publication.listing) {
    if (existing) {
      if (existing->size < 0) {
        return std::unexpected(share_check_failure("listing-before-size"));
      }
      publication.delta.remove_entry(entry.file_name, existing->size);
    }
    publication.delta.add_entry(entry.file_name, entry.size);
  }
  const std::int64_t counted = entry.counted ? 1 : 0;
  const auto bitrate = optional_figure(entry, &ShareAudioFigures::bitrate);
  const auto frequency = optional_figure(entry, &ShareAudioFigures::frequency);
  const auto duration = optional_figure(entry, &ShareAudioFigures::duration);

  if (existing) {
    if (auto updated =
            share_execute(connection, "update-share", kUpdateShare, existing->created_sequence,
                          entry.size, entry.media_class(), bitrate, frequency, duration, counted);
        !updated) {
      return updated;
    }
    if (existing->duplicate != 0) {
      const std::int64_t files = counted - existing->counted;
      const std::int64_t bytes =
          share_saturating_add(share_saturating_mul(counted, entry.size),
                               -share_saturating_mul(existing->counted, existing->size));
      return adjust_duplicate_count(connection, session, files, bytes, publication.context.clock,
                                    publication.outcome);
    }
    return {};
  }

  if (!publication.session_key) {
    auto key = insert_session_row(publication);
    if (!key) {
      return std::unexpected(key.error());
    }
    publication.session_key = *key;
  }
  if (!publication.has_siblings) {
    publication.pending.push_back(PendingInsert{&entry, name_key});
    if (publication.name_keys) {
      publication.name_keys->add(name_key);
    }
    return {};
  }
  // A session with siblings probes for a duplicate right after the insert, so its name
  // goes in at once, through the same insert as the waiting names.
  const std::int64_t session_key = *publication.session_key;
  publication.pending.push_back(PendingInsert{&entry, name_key});
  if (auto inserted = insert_pending(publication); !inserted) {
    return inserted;
  }
  const std::int64_t row = connection.connection().last_insert_rowid();
  if (publication.name_keys) {
    publication.name_keys->add(name_key);
  }
  const std::string_view owner =
      publication.chunk.owner ? std::string_view(*publication.chunk.owner) : std::string_view();
  auto sibling = share_query_int64(connection, "probe-sibling", kProbeSiblingPrimary,
                                   as_blob(owner), session_key, name_key, entry.file_name);
  if (!sibling) {
    return std::unexpected(sibling.error());
  }
  if (*sibling == 0) {
    return {};
  }
  if (auto marked = share_execute(connection, "mark-duplicate", kMarkDuplicate, row); !marked) {
    return marked;
  }
  if (!entry.counted) {
    return {};
  }
  return adjust_duplicate_count(connection, session, 1, entry.size, publication.context.clock,
                                publication.outcome);
}

// The owner's best duplicate copy of the name in another session, made primary.
std::expected<std::optional<SharePromotedRow>, ShareStepFailure>
promote_one(ShareConnection& connection, std::string_view owner, std::int64_t session_key,
            std::int64_t name_key, std::string_view file_name) {
  constexpr std::string_view kStep = "promote-one";
  auto statement = share_query_optional_row(connection, kStep, kPromoteOne, as_blob(owner),
                                            session_key, name_key, file_name);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  if (!*statement) {
    return std::optional<SharePromotedRow>();
  }
  SharePromotedRow row;
  if (auto read =
          share_read_integers(**statement, kStep, {&row.session_key, &row.counted, &row.size});
      !read) {
    return std::unexpected(read.error());
  }
  return std::optional<SharePromotedRow>(row);
}

std::expected<void, ShareStepFailure> publish_remove(ChunkPublication& publication,
                                                     const SpoolRemoveEntry& entry) {
  if (!publication.session_key) {
    return {};
  }
  if (auto inserted = insert_pending(publication); !inserted) {
    return inserted;
  }
  ShareConnection& connection = publication.context.connection;
  const std::int64_t session_key = *publication.session_key;
  auto probed = probe_share_row(connection, "peek-remove-one", session_key, entry.file_name);
  if (!probed) {
    return std::unexpected(probed.error());
  }
  if (!*probed) {
    return {};
  }
  const ShareRowProbe& stored = **probed;
  if (publication.listing) {
    if (stored.size < 0) {
      return std::unexpected(share_check_failure("listing-remove-size"));
    }
    publication.delta.remove_entry(entry.file_name, stored.size);
  }
  const std::int64_t counted_size = share_saturating_mul(stored.counted, stored.size);
  if (stored.duplicate != 0) {
    if (auto adjusted =
            adjust_duplicate_count(connection, publication.chunk.session, -stored.counted,
                                   -counted_size, publication.context.clock, publication.outcome);
        !adjusted) {
      return adjusted;
    }
  } else if (publication.has_siblings) {
    // The owner stored with the row, not the request's: they agree unless the row was
    // detached meanwhile.
    auto owner = read_session_owner(connection, session_key);
    if (!owner) {
      return std::unexpected(owner.error());
    }
    auto promoted = promote_one(connection, *owner, session_key,
                                share_filename_key(entry.file_name), entry.file_name);
    if (!promoted) {
      return std::unexpected(promoted.error());
    }
    std::vector<SharePromotedRow> rows;
    if (*promoted) {
      rows.push_back(**promoted);
    }
    if (auto settled = settle_promoted_counts(connection, rows, publication.context.clock,
                                              publication.outcome);
        !settled) {
      return settled;
    }
  }
  if (auto unindexed = publication.context.words.unindex(connection, stored.created_sequence);
      !unindexed) {
    return unindexed;
  }
  return share_execute(connection, "remove-one", share_index_schema().delete_share,
                       stored.created_sequence);
}

} // namespace

std::expected<ShareRequestOutcome, ShareStepFailure>
apply_publish_chunk(ShareBatchContext& context, const PublishChunk& chunk) {
  ChunkPublication publication{context, chunk,        std::nullopt, false, std::nullopt, {}, {},
                               nullptr, std::nullopt, {},           {}};
  ShareConnection& connection = context.connection;
  auto key = select_session_key(connection, chunk.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  publication.session_key = *key;
  const std::string_view owner = chunk.owner ? std::string_view(*chunk.owner) : std::string_view();
  auto siblings = probe_siblings(connection, owner, publication.session_key.value_or(0));
  if (!siblings) {
    return std::unexpected(siblings.error());
  }
  publication.has_siblings = *siblings;
  if (publication.session_key) {
    auto listing = read_share_listing(connection, *publication.session_key);
    if (!listing) {
      return std::unexpected(listing.error());
    }
    publication.listing = *listing;
  }
  const std::size_t available = chunk.spool ? chunk.spool->size() : 0;
  const std::size_t end = std::min(chunk.end, available);
  // No session row yet, so no stored rows: only the chunk's own inserts can match, and
  // their keys are kept under the row the chunk makes.
  SessionNameKeys new_session_keys;
  if (!publication.session_key) {
    publication.name_keys = &new_session_keys;
  } else if (SessionNameKeys* kept = context.name_keys.find(*publication.session_key)) {
    publication.name_keys = kept;
  } else if (end > chunk.start) {
    auto keys = read_session_name_keys(connection, *publication.session_key,
                                       (end - chunk.start) * kNameKeyRowsPerEntry);
    if (!keys) {
      return std::unexpected(keys.error());
    }
    if (*keys) {
      publication.name_keys = &context.name_keys.keep(*publication.session_key, std::move(**keys));
    }
  }
  for (std::size_t index = chunk.start; index < end; ++index) {
    const SpoolOperation& operation = (*chunk.spool)[index];
    std::expected<void, ShareStepFailure> applied;
    if (const auto* add = std::get_if<SpoolAddEntry>(&operation)) {
      if (add->refused) {
        continue;
      }
      applied = publish_add(publication, *add);
    } else if (const auto* remove = std::get_if<SpoolRemoveEntry>(&operation)) {
      applied = publish_remove(publication, *remove);
    } else {
      applied = std::unexpected(share_check_failure("unexpected-spool-detail"));
    }
    if (!applied) {
      // The names before the failed entry go in first, so a failure of theirs is the
      // one reported, as when each name was inserted on its own.
      if (auto inserted = insert_pending(publication); !inserted) {
        return std::unexpected(inserted.error());
      }
      return std::unexpected(applied.error());
    }
  }
  if (auto inserted = insert_pending(publication); !inserted) {
    return std::unexpected(inserted.error());
  }
  if (publication.name_keys == &new_session_keys) {
    if (publication.session_key) {
      context.name_keys.keep(*publication.session_key, std::move(new_session_keys)).settle();
    }
  } else if (publication.name_keys != nullptr) {
    publication.name_keys->settle();
  }
  if (publication.listing) {
    if (auto written = write_listing(connection, *publication.session_key, publication.listing,
                                     publication.delta);
        !written) {
      return std::unexpected(written.error());
    }
  }
  return std::move(publication.outcome);
}

} // namespace kestrum
