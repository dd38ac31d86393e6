#pragma once

// What the linked command families ask of the link side: this server's own server id,
// a frame straight back over the link a command came in on (not enveloped, so the peer
// takes it as addressed to it), a frame flooded to every link, which neighbour a link
// generation belongs to while that link runs, whether block lists and registered accounts
// are shared, the merge of a linked server's account into the local ones and the sync of
// its recovery address.
// LinkCommandLinks is the port; RuntimeCommandLinks answers it from the server-link
// runtime, held weakly (a runtime that is gone answers none and false). Thread-safe:
// each call takes the registry lock for its lookup or its queueing only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame.hpp"
#include "persistence/links/linked_account_merge.hpp"

namespace kestrum {

class ServerLinkRuntime;

class LinkCommandLinks {
public:
  virtual ~LinkCommandLinks() = default;
  [[nodiscard]] virtual std::optional<std::int32_t> own_server_id() const = 0;
  // False when the neighbour `origin` is no longer linked under `generation`, or its
  // session did not take the frame. Routed (8007 to the origin's server id), never in an
  // 8003 envelope: an envelope is a flood, which the neighbour passes on to its other
  // links, so an enveloped reply would reach servers it is not for.
  [[nodiscard]] virtual bool send_to_origin(std::int32_t origin, std::uint64_t generation,
                                            LinkFrame frame) = 0;
  // The server id of the neighbour whose running link has `generation`; none when no
  // running link has it.
  [[nodiscard]] virtual std::optional<std::int32_t>
  neighbour_of_generation(std::uint64_t generation) const = 0;
  // The payload dialect of the link that has `generation` (LinkDialect); 255 when no link
  // has it. This base knows none.
  [[nodiscard]] virtual std::uint8_t dialect_of_generation(std::uint64_t /*generation*/) const {
    return 255;
  }
  // Floods `frame` to every linked server in an envelope from this server; the number of
  // servers it went towards (0: none). This base sends nothing.
  [[nodiscard]] virtual std::size_t broadcast(const LinkFrame& /*frame*/) { return 0; }
  // Whether a ping of this server that came back with `number` is one a sender waits
  // for only to see it return (links/link_echoes.hpp); it is then marked as come back.
  // This base awaits none.
  [[nodiscard]] virtual bool echo_arrived(std::uint32_t /*number*/) { return false; }
  // Whether the link settings share the filename block list (sync_blocks). This base
  // shares nothing.
  [[nodiscard]] virtual bool shares_block_lists() const { return false; }
  // Whether the link settings synchronise registered accounts (sync_registered). This
  // base synchronises nothing.
  [[nodiscard]] virtual bool syncs_registered_accounts() const { return false; }
  // A linked server's account merged with the local one (merge_linked_account, with its
  // provenance texts and creation time only when `with_provenance`) on the link side's
  // blocking-work pool; none when the job was lost or there is no database. This base
  // has none.
  using AccountMerge = std::expected<LinkedAccountMerge, AccountStoreError>;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<AccountMerge>>
  merge_account(LinkedAccountRecord /*record*/, LinkedAccountExtras /*extras*/,
                bool /*with_provenance*/) {
    co_return std::nullopt;
  }
  // Brings the account's recovery address to `address` (none: removed) on the link
  // side's blocking-work pool (update_recovery_address); false when that failed or there
  // is no database. This base has nothing to change.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  sync_recovery_email(AccountId /*account*/, std::optional<std::string> /*address*/) {
    co_return true;
  }
};

class RuntimeCommandLinks final : public LinkCommandLinks {
public:
  explicit RuntimeCommandLinks(std::weak_ptr<ServerLinkRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  [[nodiscard]] std::optional<std::int32_t> own_server_id() const override;
  [[nodiscard]] bool send_to_origin(std::int32_t origin, std::uint64_t generation,
                                    LinkFrame frame) override;
  [[nodiscard]] std::optional<std::int32_t>
  neighbour_of_generation(std::uint64_t generation) const override;
  [[nodiscard]] std::uint8_t dialect_of_generation(std::uint64_t generation) const override;
  [[nodiscard]] std::size_t broadcast(const LinkFrame& frame) override;
  [[nodiscard]] bool echo_arrived(std::uint32_t number) override;
  [[nodiscard]] bool shares_block_lists() const override;
  [[nodiscard]] bool syncs_registered_accounts() const override;
  [[nodiscard]] boost::asio::awaitable<std::optional<AccountMerge>>
  merge_account(LinkedAccountRecord record, LinkedAccountExtras extras,
                bool with_provenance) override;
  [[nodiscard]] boost::asio::awaitable<bool>
  sync_recovery_email(AccountId account, std::optional<std::string> address) override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

} // namespace kestrum
