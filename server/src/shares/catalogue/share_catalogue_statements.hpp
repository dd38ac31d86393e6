#pragma once

// The fixed SQL of the share catalogue (the scratch SQLite database of every file that
// live share sessions publish): its schema script and the seven statements whose texts,
// together with the script, make up the catalogue's schema fingerprint
// (share_schema_descriptor.hpp). The catalogue records that fingerprint when it is
// created and refuses a reused database that carries another one, so these texts change
// only together with the schema version, and byte for byte as the catalogue expects.
//
// The running-totals table of the catalogue is created by a statement of its own,
// outside the script, and is not covered by the fingerprint.

#include <string_view>

namespace kestrum {

// The schema script: the tables share_schema_metadata, share_sessions and shares and
// their six indexes, each statement followed by ";" and the statements joined by one
// blank. Run once on a new catalogue.
inline constexpr std::string_view kShareSchemaScript =
    "CREATE TABLE share_schema_metadata (singleton_id INTEGER PRIMARY KEY "
    "CHECK(singleton_id=1), schema_version INTEGER NOT NULL "
    "CHECK(typeof(schema_version)='integer' AND schema_version BETWEEN 0 AND 4294967295), "
    "schema_sha256 BLOB NOT NULL CHECK(typeof(schema_sha256)='blob' AND "
    "length(schema_sha256)=32)); CREATE TABLE share_sessions (session_key INTEGER PRIMARY "
    "KEY, session_instance BLOB NOT NULL, session_generation BLOB NOT NULL "
    "CHECK(length(session_generation)=8), owner_key BLOB NOT NULL, listing_files INTEGER "
    "CHECK(listing_files IS NULL OR listing_files>=0), listing_bytes INTEGER "
    "CHECK(listing_bytes IS NULL OR listing_bytes>=0), listing_fingerprint INTEGER, "
    "takeover_token BLOB CHECK(takeover_token IS NULL OR (typeof(takeover_token)='blob' AND "
    "length(takeover_token)=16)), takeover_owner BLOB, takeover_held_until_ms INTEGER, "
    "CHECK((listing_files IS NULL)=(listing_bytes IS NULL) AND (listing_files IS "
    "NULL)=(listing_fingerprint IS NULL)), UNIQUE(session_instance, session_generation)); "
    "CREATE INDEX share_sessions_by_owner ON share_sessions(owner_key); CREATE UNIQUE INDEX "
    "share_sessions_by_takeover_token ON share_sessions(takeover_token) WHERE takeover_token "
    "IS NOT NULL; CREATE TABLE shares (created_sequence INTEGER PRIMARY KEY, session_key "
    "INTEGER NOT NULL REFERENCES share_sessions(session_key), filename_hash INTEGER NOT NULL, "
    "filename TEXT NOT NULL, size INTEGER NOT NULL CHECK(size BETWEEN 0 AND "
    "9223372036854775807), media_class INTEGER NOT NULL, bitrate INTEGER CHECK(bitrate "
    "BETWEEN 0 AND 2147483647), frequency INTEGER CHECK(frequency BETWEEN 0 AND 2147483647), "
    "duration INTEGER CHECK(duration BETWEEN 0 AND 2147483647), counted INTEGER NOT NULL "
    "DEFAULT 1 CHECK(counted IN (0, 1)), duplicate INTEGER NOT NULL DEFAULT 0 CHECK(duplicate "
    "IN (0, 1)), root BLOB CHECK(root IS NULL OR (typeof(root)='blob' AND length(root)=32))); "
    "CREATE INDEX shares_by_name ON shares(session_key, filename_hash); CREATE INDEX "
    "shares_browse_order ON shares(session_key, created_sequence); CREATE INDEX "
    "shares_by_root ON shares(root) WHERE root IS NOT NULL; CREATE INDEX shares_rooted ON "
    "shares(session_key, root) WHERE root IS NOT NULL;";

// The one metadata row: ?1 the schema version, ?2 the 32-byte schema fingerprint.
inline constexpr std::string_view kInsertShareSchemaMetadata =
    "INSERT INTO share_schema_metadata (singleton_id, schema_version, schema_sha256) VALUES "
    "(1, ?1, ?2)";

// Reads the metadata rows back to check that a reused catalogue was made by this schema.
inline constexpr std::string_view kSelectShareSchemaMetadata =
    "SELECT singleton_id, schema_version, schema_sha256 FROM share_schema_metadata ORDER BY "
    "singleton_id";

// One shared file: ?1 session key, ?2 filename hash, ?3 filename, ?4 size, ?5 media
// class, ?6 bitrate, ?7 frequency, ?8 duration (each NULL when unknown), ?9 counted.
inline constexpr std::string_view kInsertShare =
    "INSERT INTO shares (session_key, filename_hash, filename, size, media_class, bitrate, "
    "frequency, duration, counted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// One shared file by its created_sequence (?1).
inline constexpr std::string_view kDeleteShareBySequence =
    "DELETE FROM shares WHERE created_sequence=?1";

// Every shared file of one session (?1 session key).
inline constexpr std::string_view kDeleteSessionShares = "DELETE FROM shares WHERE session_key=?1";

// The base of every search: searchable files of other owners (?2 the requester's owner
// key) up to the watermark ?1. Searches append their conditions, cursor, order and limit.
inline constexpr std::string_view kSelectSearchBase =
    "SELECT s.created_sequence, ss.session_instance, ss.session_generation, s.filename, "
    "s.size, s.media_class, s.bitrate, s.frequency, s.duration, s.root FROM shares AS s JOIN "
    "share_sessions AS ss ON ss.session_key=s.session_key WHERE s.created_sequence<=?1 AND "
    "ss.owner_key<>?2 AND ss.owner_key<>x'' AND s.counted=1 AND s.duplicate=0";

// One session's visible files (?1 instance, ?2 generation) in created_sequence order.
inline constexpr std::string_view kSelectSessionBrowse =
    "SELECT s.created_sequence, s.filename, s.size, s.media_class, s.bitrate, s.frequency, "
    "s.duration FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key "
    "WHERE ss.session_instance=?1 AND ss.session_generation=?2 AND ss.owner_key<>x'' AND "
    "s.counted=1 AND s.duplicate=0 ORDER BY s.created_sequence";

// The running totals per session, created after the script and outside the fingerprint
// (it has no foreign key): published files and bytes, the time of the last change in
// UNIX milliseconds, and how many of those files and bytes are duplicates.
inline constexpr std::string_view kCreateShareCounts =
    "CREATE TABLE share_counts (session_instance BLOB NOT NULL, session_generation BLOB NOT "
    "NULL CHECK(length(session_generation)=8), files INTEGER NOT NULL CHECK(files >= 0), bytes "
    "INTEGER NOT NULL CHECK(bytes >= 0), updated_at_ms INTEGER NOT NULL, duplicate_files "
    "INTEGER NOT NULL DEFAULT 0 CHECK(duplicate_files >= 0), duplicate_bytes INTEGER NOT NULL "
    "DEFAULT 0 CHECK(duplicate_bytes >= 0), PRIMARY KEY(session_instance, session_generation)) "
    "WITHOUT ROWID;";

// The word index beside the shares, created after the script and outside the fingerprint
// like share_counts: every filename's trigrams (each run of three characters, case folded,
// as SQLite's trigram tokenizer splits them: share_trigram_tokenizer.hpp), with no positions
// or sizes kept. It holds no text of its own (the names stay in shares), and the writer
// keeps it in step with shares in the same transaction: a row indexed as it
// is inserted, unindexed with its stored name before it is deleted. A search narrows its
// candidates through it and still runs its exact LIKE test on the rows it finds.
// Every commit writes the round's terms as a new segment; merging segments 16 at a time
// (not 4) keeps merge work from dominating publishing, and leaves of 16000 bytes fit a new
// catalogue's 16384-byte pages (kSharePageBytes). A catalogue made with smaller pages keeps
// the leaf size it was made with: the index stores it in its own configuration.
inline constexpr std::string_view kCreateShareWords =
    "CREATE VIRTUAL TABLE share_words USING fts5(filename, content='shares', "
    "content_rowid='created_sequence', tokenize='kestrum_trigram case_sensitive 0', "
    "detail=none, columnsize=0); INSERT INTO share_words (share_words, rank) VALUES "
    "('automerge', 16); INSERT INTO share_words (share_words, rank) VALUES ('pgsz', 16000);";

// The word index's backlog, created after the script and outside the fingerprint like
// share_counts: with a row, the rows of shares from first_sequence up are not in
// share_words yet (the writer leaves them for a later round, share_word_index.hpp), and
// searches stop below it. No row: the index holds every row.
inline constexpr std::string_view kCreateShareIndexBacklog =
    "CREATE TABLE share_index_backlog (singleton_id INTEGER PRIMARY KEY CHECK(singleton_id=1), "
    "first_sequence INTEGER NOT NULL);";

// The fingerprint is defined over these exact lengths; a stray edit fails the build.
static_assert(kShareSchemaScript.size() == 2136);
static_assert(kInsertShareSchemaMetadata.size() == 98);
static_assert(kSelectShareSchemaMetadata.size() == 99);
static_assert(kInsertShare.size() == 159);
static_assert(kDeleteShareBySequence.size() == 44);
static_assert(kDeleteSessionShares.size() == 39);
static_assert(kSelectSearchBase.size() == 329);
static_assert(kSelectSessionBrowse.size() == 313);

} // namespace kestrum
