#pragma once

// A running share catalogue for the service tests that read its totals: the inputs of a
// catalogue in a scratch folder, one session's shares counted through its writer, and
// the catalogue's end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_submission.hpp"

namespace kestrum::testing {

// A catalogue in `dir`/generation (created here), writing on `pool`.
inline ShareCatalogueInputs scratch_share_catalogue_inputs(const ScratchDir& dir,
                                                           boost::asio::any_io_executor executor,
                                                           BlockingPool& pool) {
  std::filesystem::create_directory(dir.file("generation"));
  ShareCatalogueInputs inputs;
  inputs.executor = std::move(executor);
  inputs.pool = &pool;
  inputs.database_path = dir.file("generation") / "shares.sqlite";
  inputs.health_watch = std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  return inputs;
}

// Ends the catalogue as the ordered shutdown does: the writer joined (a failure is a test
// failure), then the storage closed on `pool`. Nothing for a null catalogue.
inline boost::asio::awaitable<void> shut_down_test_share_catalogue(std::shared_ptr<ShareCatalogue> catalogue,
                                                                  BlockingPool& pool) {
  if (!catalogue) {
    co_return;
  }
  const std::optional<ShareError> failure =
      co_await join_share_writer(catalogue, std::chrono::seconds(10));
  EXPECT_FALSE(failure) << share_error_id(*failure);
  auto close = [storage = catalogue->storage] { storage.close(); };
  co_await pool.run(std::move(close));
}

// Starts the catalogue; null, with a test failure, when it does not start.
inline boost::asio::awaitable<std::shared_ptr<ShareCatalogue>>
start_test_share_catalogue(ShareCatalogueInputs inputs) {
  auto started = co_await start_share_catalogue(std::move(inputs));
  EXPECT_TRUE(started && *started);
  co_return started ? *started : nullptr;
}

// Registers session `n` and counts `files` files of `bytes` bytes for it; true when the
// writer applied them.
inline boost::asio::awaitable<bool> count_session_shares(ShareCatalogue& catalogue,
                                                         boost::asio::any_io_executor executor,
                                                         std::uint8_t n, std::int64_t files,
                                                         std::int64_t bytes) {
  const SessionHandle session = share_session(n);
  if (!catalogue.shared.sessions->register_session_entry(session)) {
    co_return false;
  }
  auto [reply, receiver] = make_one_shot<ShareWriterReply>(executor);
  if (!catalogue.writer.push(
          ShareWriterRequest{std::move(reply), share_command::AddCounts{{}, session, files, bytes}})) {
    co_return false;
  }
  co_return co_await await_writer_reply(std::move(receiver));
}

} // namespace kestrum::testing
