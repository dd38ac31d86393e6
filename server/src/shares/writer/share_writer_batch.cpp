/*
 * Applies a round of writer requests to the share database as one transaction, then brings the
 * in-memory counters and the observer up to date. apply_share_batch drives the round:
 * apply_writer_request dispatches each command to its step, the outcomes are merged into one
 * RoundPublication, and the observer sees that after COMMIT has succeeded. A failure while the
 * transaction is open goes through one rollback path. Removals and promotions work a chunk at a
 * time; the command for the next chunk goes back to the caller in the outcome and is not run here.
 */
#include "shares/writer/share_writer_batch.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>

#include "shares/writer/share_batch_statements.hpp"
#include "shares/writer/share_chunk_publication.hpp"
#include "shares/writer/share_listing.hpp"
#include "shares/writer/share_takeover.hpp"
#include "shares/writer/share_writer_statements.hpp"

namespace kestrum {
namespace {

using namespace share_command;
using Class = ShareStorageFailureClass;

// A chunk bound equal to this means that no chunk follows, so apply_promote_chunk stops continuing
// there.
constexpr std::int64_t kLastCursor = std::numeric_limits<std::int64_t>::max();

// An absent owner reads as an empty view. The view borrows the key's string, so it must not
// outlive the key.
std::string_view owner_view(const ShareOwnerKey& owner) noexcept {
  return owner ? std::string_view(*owner) : std::string_view();
}

std::expected<ShareRequestOutcome, ShareStepFailure> apply_end_session(ShareBatchContext& context,
                                                                       const EndSession& end) {
  ShareRequestOutcome outcome;
  if (auto detached = detach_owner(context.connection, end.session, end.owner, outcome);
      !detached) {
    return std::unexpected(detached.error());
  }
  return outcome;
}

std::expected<ShareRequestOutcome, ShareStepFailure> apply_add_counts(ShareBatchContext& context,
                                                                      const AddCounts& add) {
  ShareRequestOutcome outcome;
  if (auto added = add_share_count(context.connection, add.session, add.files_delta,
                                   add.bytes_delta, context.clock, outcome);
      !added) {
    return std::unexpected(added.error());
  }
  // merge pairs each of these items with notice_session, so the two are set together.
  outcome.not_added = add.items;
  outcome.notice_session = add.session;
  return outcome;
}

std::expected<ShareRequestOutcome, ShareStepFailure>
apply_remove_all_shares(ShareBatchContext& context, const RemoveAllShares& remove) {
  ShareConnection& connection = context.connection;
  ShareRequestOutcome outcome;
  auto key = select_session_key(connection, remove.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Without a session row there is nothing to remove: the request succeeds with an empty outcome
  // and no continuation.
  if (!*key) {
    return outcome;
  }
  const std::int64_t session_key = **key;
  context.name_keys.forget(session_key);
  // Earlier chunks are gone, so the chunk is always the session's first rows.
  auto bound = find_chunk_bound(connection, session_key, kShareCursorStart);
  if (!bound) {
    return std::unexpected(bound.error());
  }
  const std::string_view owner = owner_view(remove.owner);
  bool keep_session_row = false;
  // A detached session needs neither the count adjustment nor the listing update of the live
  // branch. In both branches promote_chunk runs before the delete, while the chunk's rows still
  // exist.
  if (remove.detached) {
    if (auto promoted = promote_chunk(connection, session_key, owner, *bound, kShareCursorStart,
                                      context.clock, outcome);
        !promoted) {
      return std::unexpected(promoted.error());
    }
    if (auto deleted = delete_chunk(connection, context.words, session_key, *bound); !deleted) {
      return std::unexpected(deleted.error());
    }
  } else {
    auto duplicates = count_chunk_duplicates(connection, session_key, *bound);
    if (!duplicates) {
      return std::unexpected(duplicates.error());
    }
    // The duplicates are leaving, so their totals go in negated: 3 files of 500 bytes together are
    // passed as -3 and -500.
    if (auto adjusted = adjust_duplicate_count(connection, remove.session, -duplicates->files,
                                               -duplicates->bytes, context.clock, outcome);
        !adjusted) {
      return std::unexpected(adjusted.error());
    }
    if (auto promoted = promote_chunk(connection, session_key, owner, *bound, kShareCursorStart,
                                      context.clock, outcome);
        !promoted) {
      return std::unexpected(promoted.error());
    }
    auto listing = read_share_listing(connection, session_key);
    if (!listing) {
      return std::unexpected(listing.error());
    }
    // With a listing the delete has to return names and sizes, because the delta is built from
    // exactly the rows that went. Without one the plain delete is enough.
    if (*listing) {
      auto deleted = delete_chunk_returning(connection, context.words, session_key, *bound);
      if (!deleted) {
        return std::unexpected(deleted.error());
      }
      ShareListingDelta delta;
      for (const ShareDeletedRow& row : *deleted) {
        // One negative size fails the request and with it the round, so the rows just deleted come
        // back with the rollback.
        if (row.size < 0) {
          return std::unexpected(share_check_failure("listing-chunk-size"));
        }
        delta.remove_entry(row.file_name, row.size);
      }
      if (auto written = write_listing(connection, session_key, *listing, delta); !written) {
        return std::unexpected(written.error());
      }
      // The session row holds the listing, so it has to outlive the last file row.
      keep_session_row = true;
    } else if (auto deleted = delete_chunk(connection, context.words, session_key, *bound);
               !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  // Asked after the delete, so it sees what this chunk left. With chunks of 1000, a session of
  // 2500 rows takes three passes (1000, 1000, 500), and the third finds nothing remaining.
  auto remain = session_rows_remain(connection, "rows-remain", session_key);
  if (!remain) {
    return std::unexpected(remain.error());
  }
  if (*remain) {
    // The command is repeated unchanged and needs no cursor, since the rows already handled are
    // gone.
    outcome.continuation = ShareWriterCommand(remove);
  } else if (!keep_session_row) {
    if (auto deleted = delete_session_row(connection, "remove-session-key", session_key); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  return outcome;
}

std::expected<ShareRequestOutcome, ShareStepFailure>
apply_promote_chunk(ShareBatchContext& context, const PromoteChunk& promote) {
  ShareConnection& connection = context.connection;
  ShareRequestOutcome outcome;
  auto key = select_session_key(connection, promote.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (!*key) {
    return outcome;
  }
  auto bound = find_chunk_bound(connection, **key, promote.cursor);
  if (!bound) {
    return std::unexpected(bound.error());
  }
  if (auto promoted = promote_chunk(connection, **key, owner_view(promote.owner), *bound,
                                    promote.cursor, context.clock, outcome);
      !promoted) {
    return std::unexpected(promoted.error());
  }
  // Promotion deletes none of the session's own rows, so the next pass must start from this
  // chunk's bound; repeating the old cursor would find the same chunk again.
  if (*bound != kLastCursor) {
    outcome.continuation = ShareWriterCommand(PromoteChunk{promote.owner, promote.session, *bound});
  }
  return outcome;
}

std::expected<ShareRequestOutcome, ShareStepFailure> apply_root_update(ShareBatchContext& context,
                                                                       const RootUpdate& update) {
  ShareConnection& connection = context.connection;
  auto key = select_session_key(connection, update.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (const auto* clear = std::get_if<RootClear>(&update.change)) {
    bool changed = false;
    // A session without a row has no file with the root, so the answer is simply "not changed" and
    // the request still succeeds.
    if (*key) {
      auto cleared = clear_root(connection, **key, clear->root);
      if (!cleared) {
        return std::unexpected(cleared.error());
      }
      changed = *cleared;
    }
    if (update.answer) {
      update.answer->fill(ShareRootsCleared{changed});
    }
    return ShareRequestOutcome{};
  }
  const auto& attach = std::get<RootAttach>(update.change);
  std::vector<ShareRootAttachStatus> statuses;
  statuses.reserve(attach.items.size());
  for (const ShareRootItem& item : attach.items) {
    // The key is passed while it may still be empty, so a missing session gives a status per item
    // instead of a failure. A status such as SizeMismatch does not stop the loop; a failed step
    // ends the whole round.
    auto status = attach_share_root(connection, *key, item);
    if (!status) {
      return std::unexpected(status.error());
    }
    statuses.push_back(*status);
  }
  if (update.answer) {
    update.answer->fill(std::move(statuses));
  }
  return ShareRequestOutcome{};
}

// The mark bit of a notice kind; 0 for kinds that are never marked.
std::uint8_t notice_mark(ShareRefusalKind kind) noexcept {
  // Each kind has its own bit, so one byte per session remembers both: 1 and 2 together give 3.
  switch (kind) {
  case ShareRefusalKind::ServerCap:
    return 1;
  case ShareRefusalKind::UserCap:
    return 2;
  }
  return 0;
}

// What a round publishes after its commit, gathered while its requests run.
struct RoundPublication {
  std::vector<ShareCountChange> changes; // the last change of each session, first-seen order
  // Position of each session's entry in `changes`.
  std::unordered_map<SessionHandle, std::size_t, SessionHandleHash> change_index;
  std::vector<ShareOwnerKey> owners;
  struct Notice {
    SessionHandle session;
    ShareNotAddedItem item;
  };
  std::vector<Notice> notices;
  // Net change of the visible files over the round, negative when more went than came.
  // apply_round_requests adds to it, not merge.
  std::int64_t visible_sum = 0;

  void merge(const ShareRequestOutcome& outcome) {
    for (const ShareCountChange& change : outcome.count_changes) {
      // Changes for sessions A, B, A leave two entries: A with its second change, then B.
      // try_emplace keeps the first position, and the entry there is overwritten.
      const auto [found, inserted] = change_index.try_emplace(change.session, changes.size());
      if (inserted) {
        changes.push_back(change);
      } else {
        changes[found->second] = change;
      }
    }
    // Owners are not deduplicated: two requests that copy the same owner give two owner_changed
    // calls.
    if (outcome.owner_copy) {
      owners.push_back(outcome.owner_copy);
    }
    for (const ShareNotAddedItem& item : outcome.not_added) {
      notices.push_back(Notice{outcome.notice_session, item});
    }
  }
};

void notify_observer(ShareBatchContext& context, const RoundPublication& publication) {
  ShareObserver* observer = context.observer;
  if (observer == nullptr) {
    return;
  }
  for (const ShareCountChange& change : publication.changes) {
    // A change whose count row no longer exists is not reported.
    if (change.present) {
      observer->count_changed(change.session, change.visible_files);
    }
  }
  for (const ShareOwnerKey& owner : publication.owners) {
    observer->owner_changed(owner_view(owner));
  }
  for (const RoundPublication::Notice& notice : publication.notices) {
    const std::uint8_t mark = notice_mark(notice.item.kind);
    auto found = context.marks.find(notice.session);
    // A session told of ServerCap has mark 1. A later ServerCap notice is skipped, while a UserCap
    // notice (bit 2) still goes out.
    if (mark != 0 && found != context.marks.end() && (found->second & mark) != 0) {
      continue;
    }
    // When the observer answers false the mark stays clear, so a later notice of that kind is
    // tried again.
    if (observer->item_published(notice.session, notice.item.kind, notice.item.file_name) &&
        mark != 0) {
      context.marks[notice.session] |= mark;
    }
  }
}

std::expected<void, ShareStepFailure> ensure_writer_healthy(const ShareBatchContext& context) {
  if (const auto failure = context.health.failure()) {
    return std::unexpected(share_check_failure("commit-after-unhealthy", *failure));
  }
  return {};
}

// Steps 3 to 5 inside the open transaction: the requests, the sum and the new total.
std::expected<std::uint64_t, ShareStepFailure>
apply_round_requests(ShareBatchContext& context, std::span<ShareWriterRequest> round,
                     std::vector<ShareRequestOutcome>& outcomes, RoundPublication& publication,
                     std::uint64_t visible_before) {
  for (ShareWriterRequest& request : round) {
    auto outcome = apply_writer_request(context, request.command);
    if (!outcome) {
      return std::unexpected(outcome.error());
    }
    // The delta is summed and merged before the outcome is moved into `outcomes`, because the move
    // may leave it empty.
    if (__builtin_add_overflow(publication.visible_sum, outcome->visible_delta,
                               &publication.visible_sum)) {
      return std::unexpected(share_check_failure("sum-count-delta", Class::Commit));
    }
    publication.merge(*outcome);
    outcomes.push_back(std::move(*outcome));
  }
  const std::int64_t sum = publication.visible_sum;
  std::uint64_t total = 0;
  bool fits = false;
  if (sum >= 0) {
    fits = !__builtin_add_overflow(visible_before, static_cast<std::uint64_t>(sum), &total);
  } else {
    // Unsigned negation gives the magnitude without signed overflow, even for the lowest int64
    // value. A sum of -3 gives a drop of 3: 10 visible files become 7, while 2 visible files do
    // not fit and fail the round.
    const std::uint64_t drop = 0 - static_cast<std::uint64_t>(sum);
    fits = drop <= visible_before;
    total = fits ? visible_before - drop : 0;
  }
  if (!fits) {
    return std::unexpected(share_check_failure("preview-row-counter", Class::Commit));
  }
  return total;
}

} // namespace

std::expected<ShareRequestOutcome, ShareStepFailure>
apply_writer_request(ShareBatchContext& context, ShareWriterCommand& command) {
  // The case numbers are the positions of the alternatives in ShareWriterCommand. Reordering the
  // variant without this switch makes std::get throw std::bad_variant_access.
  switch (command.index()) {
  case 0:
    return std::unexpected(share_check_failure("shutdown-in-batch"));
  case 1:
    return apply_end_session(context, std::get<EndSession>(command));
  case 2:
    return apply_add_counts(context, std::get<AddCounts>(command));
  case 3:
    return apply_remove_all_shares(context, std::get<RemoveAllShares>(command));
  case 4:
    return apply_publish_chunk(context, std::get<PublishChunk>(command));
  case 5:
    return apply_root_update(context, std::get<RootUpdate>(command));
  case 6:
    return apply_issue_takeover(context, std::get<IssueTakeover>(command));
  case 7:
    return apply_hold_session(context, std::get<HoldSession>(command));
  case 8:
    return apply_expire_hold(context, std::get<ExpireHold>(command));
  case 9:
    return apply_promote_chunk(context, std::get<PromoteChunk>(command));
  case 10:
    return apply_claim_takeover(context, std::get<ClaimTakeover>(command));
  default:
    return std::unexpected(share_check_failure("shutdown-in-batch"));
  }
}

std::expected<std::vector<ShareRequestOutcome>, ShareStepFailure>
apply_share_batch(ShareBatchContext& context, std::span<ShareWriterRequest> round,
                  ShareIndexTiming timing) {
  // Checked before the sequence is touched, so this failure has nothing to undo.
  if (auto healthy = ensure_writer_healthy(context); !healthy) {
    return std::unexpected(healthy.error());
  }

  // The mutation sequence goes odd for the round; it counts committed requests.
  const std::uint64_t word_before = context.mutations.load();
  const std::uint64_t sequence = word_before >> 1;
  std::uint64_t next_sequence = 0;
  // try_begin comes last, so the earlier checks fail without changing the word. The int64 limit
  // also keeps the later shift within 64 bits. With a word of 10 and 3 requests the sequence goes
  // from 5 to 8, and the word after the round is 16.
  if ((word_before & 1) != 0 || __builtin_add_overflow(sequence, round.size(), &next_sequence) ||
      next_sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !context.mutations.try_begin(word_before)) {
    return std::unexpected(share_check_failure("begin-mutation-publication", Class::Commit));
  }
  const std::uint64_t word_after = next_sequence << 1;

  Connection& connection = context.connection.connection();
  // A rolled-back round leaves the index's backlog as the last commit left it.
  const ShareWordIndexWriter words_before = context.words;
  auto fail = [&](ShareStepFailure failure) -> std::unexpected<ShareStepFailure> {
    context.words = words_before;
    // Keys cached during the round may belong to rows that the rollback removes.
    context.name_keys.clear();
    // SQLite ends the transaction itself on some errors, and BEGIN may have failed, so ROLLBACK
    // runs just when one is open.
    if (connection.in_transaction()) {
      (void)connection.exec("ROLLBACK");
    }
    // Comes after the rollback, so the word turns even again when the database is back in its
    // earlier state.
    context.mutations.publish(word_before);
    return std::unexpected(failure);
  };

  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
    return fail(share_sqlite_failure("begin-batch", begun.error()));
  }
  std::vector<ShareRequestOutcome> outcomes;
  outcomes.reserve(round.size());
  RoundPublication publication;
  // Read once, as the base of the new total and as the value the later compare-and-swap expects,
  // so a counter moved by someone else in between is noticed.
  const std::uint64_t visible_before = context.preview.visible_files.load();
  auto total = apply_round_requests(context, round, outcomes, publication, visible_before);
  if (!total) {
    return fail(total.error());
  }
  // Runs before COMMIT, so the index rows and the share rows are committed or rolled back
  // together.
  if (auto indexed = context.words.finish_round(context.connection, timing); !indexed) {
    return fail(indexed.error());
  }
  if (auto healthy = ensure_writer_healthy(context); !healthy) {
    return fail(healthy.error());
  }
  if (auto committed = connection.exec("COMMIT"); !committed) {
    return fail(share_sqlite_failure("commit-batch", committed.error(), Class::Commit));
  }

  // A copy, because a failed compare-and-swap overwrites its expected value.
  std::uint64_t expected_total = visible_before;
  const bool counted =
      context.preview.visible_files.compare_exchange_strong(expected_total, *total);
  if (counted) {
    std::uint64_t high = context.preview.high_water.load();
    // A failed exchange reloads `high`, so the loop also ends when another thread has stored a
    // mark at least as large.
    while (*total > high && !context.preview.high_water.compare_exchange_weak(high, *total)) {
    }
  }
  // Published even when the counter swap was lost, because the rows are already committed and the
  // word must not stay odd.
  context.mutations.publish(word_after);
  if (!counted) {
    return std::unexpected(share_check_failure("publish-committed-observability", Class::Commit));
  }
  notify_observer(context, publication);
  // Done after notify_observer, which may set a mark for a session that ended or was held in this
  // same round.
  for (const ShareWriterRequest& request : round) {
    if (const auto* end = std::get_if<EndSession>(&request.command)) {
      context.marks.erase(end->session);
    } else if (const auto* hold = std::get_if<HoldSession>(&request.command)) {
      context.marks.erase(hold->session);
    }
  }
  return outcomes;
}

} // namespace kestrum
