#pragma once

// The writer side of a share catalogue for the benches that publish straight into it:
// the storage's one writer connection and what a batch is applied with, on a fixed
// clock. The connection must be let go (reset) before the storage closes.

#include <cstdint>
#include <memory>
#include <optional>

#include "async/watch_value.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer_health.hpp"

namespace kestrum::bench {

struct BenchShareBatch {
  explicit BenchShareBatch(ShareStorage& storage)
      : connection(storage.writer().value()), health(storage.health(), watch) {}
  BenchShareBatch(const BenchShareBatch&) = delete;
  BenchShareBatch& operator=(const BenchShareBatch&) = delete;

  std::optional<ShareConnection> connection;
  std::shared_ptr<WatchValue<ShareStorageState>> watch =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  ShareWriterHealth health;
  SharePreviewRowCounter preview;
  ShareMutationSequence mutations;
  ShareNoticeMarks marks;
  ShareBatchContext context{*connection, health,  preview, mutations,
                            marks,       nullptr, [] { return std::int64_t{1'700'000'000'000}; }};
};

} // namespace kestrum::bench
