#pragma once

// A real share catalogue in a scratch folder with the writer's connection and the
// values a writer round works with, for the tests of the writer's statements and
// rounds; plus small builders of sessions, owners and spool entries, a recording share
// observer, and a separate read-only connection to look at the rows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer_batch.hpp"

namespace kestrum::testing {

// A session whose 16 id bytes are all `n`.
inline SessionHandle share_session(std::uint8_t n, std::uint64_t generation = 1) {
  SessionHandle handle;
  handle.id.bytes.fill(n);
  handle.generation = generation;
  return handle;
}

// The session's instance bytes in hexadecimal, for SQL blob literals.
inline std::string share_instance_hex(const SessionHandle& session) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : session.id.bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

inline SpoolAddEntry share_add(std::string name, std::int64_t size, bool counted = true) {
  SpoolAddEntry entry;
  entry.file_name = std::move(name);
  entry.size = size;
  entry.audio = ShareAudioFigures{128, 44100, 300};
  entry.counted = counted;
  return entry;
}

inline SpoolRemoveEntry share_remove(std::string name) {
  return SpoolRemoveEntry{std::move(name)};
}

inline SharedSpoolEntries share_spool(std::vector<SpoolOperation> operations) {
  return std::make_shared<const SpoolEntries>(std::move(operations));
}

// A PublishChunk of every entry of `operations`.
inline ShareWriterCommand share_publish(const ShareOwnerKey& owner, const SessionHandle& session,
                                        std::vector<SpoolOperation> operations) {
  SharedSpoolEntries entries = share_spool(std::move(operations));
  const std::size_t end = entries->size();
  return share_command::PublishChunk{owner, std::move(entries), session, 0, end};
}

// The file names of a page's rows, in order.
inline std::vector<std::string> share_row_names(const ShareSearchPage& page) {
  std::vector<std::string> found;
  for (const ShareSearchRow& row : page.rows) {
    found.push_back(row.file_name);
  }
  return found;
}

inline ShareRoot share_root(std::uint8_t byte) {
  ShareRoot root;
  root.fill(byte);
  return root;
}

class RecordingShareObserver final : public ShareObserver {
public:
  struct Published {
    SessionHandle session;
    ShareRefusalKind kind = ShareRefusalKind::ServerCap;
    std::string file_name;
  };
  void count_changed(const SessionHandle& session, std::uint64_t visible_files) override {
    counts.push_back(ShareCountChange{session, true, visible_files});
  }
  void owner_changed(std::string_view owner_key) override { owners.emplace_back(owner_key); }
  bool item_published(const SessionHandle& session, ShareRefusalKind kind,
                      std::string_view file_name) override {
    published.push_back(Published{session, kind, std::string(file_name)});
    return told;
  }

  std::vector<ShareCountChange> counts;
  std::vector<std::string> owners;
  std::vector<Published> published;
  bool told = true;
};

// A read-only look at the catalogue's rows, beside the writer.
class ShareRowsView {
public:
  explicit ShareRowsView(const std::filesystem::path& path)
      : connection_(Connection::open(path, SQLITE_OPEN_READONLY).value()) {}

  std::int64_t integer(std::string_view sql) { return query_int64(connection_, sql).value(); }
  // Column 0 of every row as text ("NULL" for NULL, numbers in decimal).
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> values;
    auto statement = connection_.prepare(sql).value();
    while (statement.step().value()) {
      auto text = statement.read_optional_text(0);
      if (text) {
        values.push_back(text->value_or("NULL"));
      } else {
        auto number = statement.read_optional_int64(0).value();
        values.push_back(number ? std::to_string(*number) : "NULL");
      }
    }
    return values;
  }

private:
  Connection connection_;
};

// The catalogue, its writer connection and the round's shared values.
class ShareBatchFixture {
public:
  ShareBatchFixture()
      : storage_(open_share_storage(dir_.file("shares.sqlite")).value()),
        connection_(storage_.writer().value()), health_(storage_.health(), watch_) {}

  ShareStorage& storage() { return storage_; }
  ShareConnection& connection() { return connection_; }
  ShareWriterHealth& health() { return health_; }
  ShareBatchContext& context() { return context_; }
  RecordingShareObserver& observer() { return observer_; }
  SharePreviewRowCounter& preview() { return preview_; }
  ShareMutationSequence& mutations() { return mutations_; }
  const std::shared_ptr<WatchValue<ShareStorageState>>& watch() { return watch_; }
  ShareRowsView& rows() { return rows_; }

  // One round of `commands`, without replies.
  std::expected<std::vector<ShareRequestOutcome>, ShareStepFailure>
  apply(std::vector<ShareWriterCommand> commands,
        ShareIndexTiming timing = ShareIndexTiming::WithRound) {
    std::vector<ShareWriterRequest> round;
    for (ShareWriterCommand& command : commands) {
      round.push_back(ShareWriterRequest{std::nullopt, std::move(command)});
    }
    return apply_share_batch(context_, round, timing);
  }

  // `command` and its continuations, one round each, until none is left; the rounds
  // taken. Fails the test on a failed round.
  int apply_chain(ShareWriterCommand command) {
    int rounds = 0;
    std::optional<ShareWriterCommand> next = std::move(command);
    while (next) {
      std::vector<ShareWriterCommand> one;
      one.push_back(std::move(*next));
      auto outcome = apply(std::move(one));
      ++rounds;
      EXPECT_TRUE(outcome) << outcome.error().step;
      if (!outcome) {
        return rounds;
      }
      next = std::move((*outcome)[0].continuation);
    }
    return rounds;
  }

  // Drops the filename keys the writer kept, as if it had started over this catalogue.
  void forget_name_keys() { context_.name_keys.clear(); }

  void apply_ok(std::vector<ShareWriterCommand> commands) {
    auto outcome = apply(std::move(commands));
    ASSERT_TRUE(outcome) << outcome.error().step;
  }

  std::int64_t now_ms = 1'700'000'000'000;

private:
  ScratchDir dir_;
  ShareStorage storage_;
  ShareConnection connection_;
  std::shared_ptr<WatchValue<ShareStorageState>> watch_ =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  ShareWriterHealth health_;
  SharePreviewRowCounter preview_;
  ShareMutationSequence mutations_;
  ShareNoticeMarks marks_;
  RecordingShareObserver observer_;
  ShareBatchContext context_{
      connection_, health_, preview_, mutations_, marks_, &observer_, [this] { return now_ms; }};
  ShareRowsView rows_{storage_.path()};
};

} // namespace kestrum::testing
