#pragma once

// CatalogueFileSizes: the share catalogue's answer to "how large is this file in that
// session's share" (SharedFileSizeLookup, delivery/gates/transfer_context.hpp), which the
// queue-limit notice (620) carries to the requester.
//
// Each lookup is one ShareStorage::share_size read, run on the blocking-work pool so the
// caller's event loop never waits on SQLite; the caller resumes on its own executor.
// The read names the session by id and generation, so a file of an earlier login of
// the same user is not found. A catalogue failure is a Lookup error with the failure's
// text; a job that throws (or a pool that cancels it) is a Task error with the
// exception's text.
//
// Thread-safe: the storage is a shared handle and every lookup takes its own reader.
// The pool must outlive every awaited lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "registry/session_handle.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {

class CatalogueFileSizes final : public SharedFileSizeLookup {
public:
  CatalogueFileSizes(ShareStorage storage, BlockingPool& pool)
      : storage_(std::move(storage)), pool_(&pool) {}

  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, SharedFileSizeError>>
  shared_file_size(SessionHandle owner, std::string file_name) override;

private:
  ShareStorage storage_;
  BlockingPool* pool_;
};

} // namespace kestrum
