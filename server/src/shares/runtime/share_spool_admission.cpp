/*
 * Runs a session's batch through one pass, operation by operation, and answers the new session
 * counts with the refused names to report. A name's state comes from what the pass has already
 * decided and only then from its stored row, because the batch itself is not written yet. The
 * session's counts change in the pass's own copy and reach the caller only on success, while the
 * shared admitted count moves at once, so passes running in parallel see each other's admissions.
 */
#include "shares/runtime/share_spool_admission.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/saturating_count.hpp"
#include "shares/writer/share_batch_statements.hpp"

namespace kestrum {
namespace {

enum class NameState : std::uint8_t { Uncounted = 0, Counted = 1, Absent = 2 };

struct KnownName {
  NameState state = NameState::Absent;
  std::uint64_t size = 0;
};

// Raises `count` by one while it is below `cap`; false when the cap is reached.
bool raise_below_cap(std::atomic<std::uint64_t>& count, std::uint64_t cap) noexcept {
  std::uint64_t current = count.load();
  // A failed exchange reloads current, so the cap is tested again before each try. With a cap of 5
  // and a count of 4, two passes may both read 4; one stores 5, the other then sees 5 and gets
  // false.
  while (current < cap) {
    if (count.compare_exchange_weak(current, current + 1)) {
      return true;
    }
  }
  return false;
}

std::unexpected<ShareError> negative_count() {
  return std::unexpected(ShareError(share_check_failure("negative-spool-count")));
}

// Serves one batch: start, then apply for each operation in order, then take, which moves the
// result out. The caps and the admitted count are held by reference and must outlive it.
class AdmissionPass {
public:
  AdmissionPass(const ShareCaps& caps, ShareSessionCounts counts,
                std::atomic<std::uint64_t>& admitted)
      : caps_(caps), admitted_(admitted) {
    result_.counts = counts;
  }

  std::expected<void, ShareError> start(const ShareStorage& storage, const SessionHandle& session) {
    // With no known entries there is no stored row to look for, so no reader is taken and unseen
    // names are new.
    if (result_.counts.known == 0) {
      return {};
    }
    auto reader = storage.reader();
    if (!reader) {
      return std::unexpected(reader.error());
    }
    auto key = select_session_key(reader->connection(), session);
    if (!key) {
      return std::unexpected(ShareError(key.error()));
    }
    // Without a catalogue row reader_ stays empty and the local reader goes on return;
    // session_key_ has meaning only while reader_ is set.
    if (*key) {
      reader_.emplace(std::move(*reader));
      session_key_ = **key;
    }
    return {};
  }

  std::expected<void, ShareError> apply(SpoolOperation& operation) {
    if (std::holds_alternative<SpoolClearEntry>(operation)) {
      clear();
      return {};
    }
    if (auto* remove = std::get_if<SpoolRemoveEntry>(&operation)) {
      return this->remove(remove->file_name);
    }
    if (auto* add = std::get_if<SpoolAddEntry>(&operation)) {
      return this->add(*add);
    }
    return {};
  }

  SpoolAdmission take() { return std::move(result_); }

private:
  std::expected<KnownName, ShareError> state_of(const std::string& name) {
    // Memory has to win over the stored row, which still shows the state before this batch, for
    // example a file that an earlier Remove took off.
    if (const auto found = memory_.find(name); found != memory_.end()) {
      return found->second;
    }
    if (!reader_) {
      return KnownName{};
    }
    auto probed = probe_share_row(reader_->connection(), "probe-spool-share", session_key_, name);
    if (!probed) {
      return std::unexpected(ShareError(probed.error()));
    }
    if (!*probed) {
      return KnownName{};
    }
    if ((*probed)->size < 0) {
      return std::unexpected(ShareError(share_check_failure("convert-share-size")));
    }
    return KnownName{(*probed)->counted == 1 ? NameState::Counted : NameState::Uncounted,
                     static_cast<std::uint64_t>((*probed)->size)};
  }

  void clear() {
    ShareSessionCounts& counts = result_.counts;
    // The release reads counts.files, so it must come before the zeroing. The reader goes too: the
    // old rows are still stored, and probing them would make a name added after the Clear look
    // like a replacement.
    share_saturating_release(admitted_, counts.files);
    counts = ShareSessionCounts{};
    memory_.clear();
    reader_.reset();
  }

  std::expected<void, ShareError> remove(const std::string& name) {
    auto known = state_of(name);
    if (!known) {
      return std::unexpected(known.error());
    }
    ShareSessionCounts& counts = result_.counts;
    if (known->state == NameState::Uncounted) {
      if (counts.known == 0) {
        return negative_count();
      }
      --counts.known;
    } else if (known->state == NameState::Counted) {
      if (counts.files == 0 || counts.bytes < known->size || counts.known == 0) {
        return negative_count();
      }
      --counts.files;
      counts.bytes -= known->size;
      --counts.known;
      share_saturating_release(admitted_, 1);
    }
    // Remembered as absent rather than erased, since erasing would send the next lookup back to
    // the row that is still stored.
    memory_[name] = KnownName{};
    return {};
  }

  std::expected<void, ShareError> add(SpoolAddEntry& entry) {
    auto known = state_of(entry.file_name);
    if (!known) {
      return std::unexpected(known.error());
    }
    ShareSessionCounts& counts = result_.counts;
    const bool counted = entry.counted;
    const std::uint64_t size = entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
    // The replaced file leaves the counts here and the new one joins them below. With 3 files of
    // 500 bytes in all, replacing a counted 200 by a counted 50 gives 2 and 300, then 3 and 350;
    // known and the admitted count stay as they were.
    if (known->state == NameState::Counted) {
      if (counts.files == 0 || counts.bytes < known->size) {
        return negative_count();
      }
      --counts.files;
      counts.bytes -= known->size;
      if (!counted) {
        share_saturating_release(admitted_, 1);
      }
    } else if (known->state == NameState::Uncounted) {
      if (counted) {
        admitted_.fetch_add(1);
      }
    } else if (const std::optional<ShareRefusalKind> refused = admit_new(counted)) {
      refuse(entry, *refused);
      return {};
    }
    if (counted) {
      counts.files = saturating_add(counts.files, 1);
      counts.bytes = saturating_add(counts.bytes, size);
    }
    memory_[entry.file_name] =
        KnownName{counted ? NameState::Counted : NameState::Uncounted, size};
    return {};
  }

  // The refusal kind, or none when the new file is admitted.
  std::optional<ShareRefusalKind> admit_new(bool counted) {
    // Tested before the server's cap because that step may already raise the shared count, which a
    // later refusal would have to undo. This cap stops uncounted new files too.
    if (caps_.per_user_cap && result_.counts.files >= *caps_.per_user_cap) {
      return ShareRefusalKind::UserCap;
    }
    if (caps_.server_total_cap) {
      const std::uint64_t cap = *caps_.server_total_cap;
      if (counted ? !raise_below_cap(admitted_, cap) : admitted_.load() >= cap) {
        return ShareRefusalKind::ServerCap;
      }
    } else if (counted) {
      admitted_.fetch_add(1);
    }
    result_.counts.known = saturating_add(result_.counts.known, 1);
    return std::nullopt;
  }

  void refuse(SpoolAddEntry& entry, ShareRefusalKind kind) {
    entry.refused = true;
    // A moved-from string has unspecified content, so the clear is what makes the entry's name
    // empty; the entry itself keeps its place in the batch.
    std::string name = std::move(entry.file_name);
    entry.file_name.clear();
    const auto bit = static_cast<std::uint8_t>(1U << std::to_underlying(kind));
    if ((refused_kinds_ & bit) == 0) {
      refused_kinds_ |= bit;
      result_.refusals.push_back(ShareNotAddedItem{kind, std::move(name)});
    }
  }

  const ShareCaps& caps_;
  std::atomic<std::uint64_t>& admitted_;
  SpoolAdmission result_;
  std::unordered_map<std::string, KnownName> memory_;
  std::optional<ShareReader> reader_; // set while probing
  std::int64_t session_key_ = 0;
  std::uint8_t refused_kinds_ = 0;
};

} // namespace

void share_saturating_release(std::atomic<std::uint64_t>& count, std::uint64_t amount) noexcept {
  std::uint64_t current = count.load();
  // A failed exchange refreshes current, so the floor is worked out anew for each try: 8 less 5
  // stores 3, 3 less 5 stores 0.
  while (!count.compare_exchange_weak(current, current > amount ? current - amount : 0)) {
  }
}

std::expected<SpoolAdmission, ShareError>
admit_spool_operations(const ShareStorage& storage, const SessionHandle& session,
                       std::span<SpoolOperation> operations, const ShareCaps& caps,
                       ShareSessionCounts counts, std::atomic<std::uint64_t>& admitted_files) {
  AdmissionPass pass(caps, counts, admitted_files);
  if (auto started = pass.start(storage, session); !started) {
    return std::unexpected(started.error());
  }
  for (SpoolOperation& operation : operations) {
    if (auto applied = pass.apply(operation); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return pass.take();
}

} // namespace kestrum
