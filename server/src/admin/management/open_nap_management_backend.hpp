#pragma once

// The management backend of the running OpenNap service, over the service's accessors
// (a copy of the service shares every part).
//
// Lists:
//   online      compute_online_user_page over the registry's published directory, its
//               muzzle states and terminals, and the user directory's remote users
//   registered  list_registered_users (token "users:<revision>"; unsorted pages continue
//               after the last (name key, id), sorted ones at an offset); each user's
//               backup figures are the backup registry's (zero for a user it does not
//               know, all zero while the feature is off); the four backup sort keys
//               order every matching user in memory (backup_figure_listing.hpp)
//   links       the stored linked servers page by page (token
//               "linked_servers:<revision>", position "<port> <host name>"); the live
//               state is the servers the link layer reports as linked (its linked
//               server query), none while no link layer runs
//   bans        the bans in force (token "bans:<revision>", position the hex id)
//   channels    the live channel registry (token its revision, position the name)
// A resumed token that is not the current one is Stale.
//
// Channels are registered, changed and dropped by the channel commands (create, topic,
// limit, level, modes, drop) as the console user, replies to the console under route
// "channel" (console_channel_commands.hpp); the live channel is then read back and a
// registration stored from it through the channel list's jobs on the pool.
//
// Operations run their commands as the console user (console_commands.hpp) with the
// replies delivered under route "user": set level (the set-level command announced as
// the server), delete (unregister), and the online user actions (kill, muzzle toggle,
// set level, nuke, register; the cloak toggle is the runtime's own change, which needs
// no console session), the name first resolved to the server's spelling. The commands
// reach the linked servers as they do from a client; an account created here (whose
// password no relayed command may carry) and a stored cloak flag reach them as the
// account's record, through the link layer's registered-account queue. Bans are made by the ban
// commands in the console user's name (the name cell of the runtime), without the console session,
// so they are made while the console session is absent too; "KESTRUM_ADMIN_BAN_DEGRADED dispatch",
// "KESTRUM_ADMIN_UNBAN_DEGRADED lookup" and "... dispatch" tell the failures that are not the
// request's.
//
// Thread-safe; shares the service.

#include <memory>

#include "admin/management/management_backend.hpp"
#include "async/blocking_pool.hpp"
#include "login/account_commands/account_registration_command.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "protocol/frames/message_type.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

// The store's id of the account a UUID names.
[[nodiscard]] AccountId account_id_of(const Uuid& id);

class OpenNapManagementBackend final : public ManagementBackend {
public:
  // `pool` runs the operations' storage reads; it outlives the backend.
  OpenNapManagementBackend(OpenNapService service, BlockingPool& pool)
      : service_(std::move(service)), pool_(pool) {}

  [[nodiscard]] ListResult<OnlineUserRow>
  list_online_users(const ListComputation& computation) const override;
  [[nodiscard]] ListResult<RegisteredUserRow>
  list_registered_users(const ListComputation& computation) const override;
  [[nodiscard]] ListResult<LinkedServerRow>
  list_linked_servers(const ListComputation& computation) const override;
  [[nodiscard]] boost::asio::awaitable<std::optional<LiveLinkSnapshot>>
  live_link_snapshot() const override;
  [[nodiscard]] ListResult<BanPageRow> list_bans(const ListComputation& computation) const override;
  [[nodiscard]] ListResult<ChannelRow>
  list_channels(const ListComputation& computation) const override;

  [[nodiscard]] ManagementOutcome set_friend_membership(const Uuid& id, bool friend_account,
                                                        const std::string& actor) override;
  [[nodiscard]] std::expected<std::string, ManagementOutcome>
  registered_username(const Uuid& id) const override;

  [[nodiscard]] boost::asio::awaitable<ManagementOutcome>
  set_registered_level(Uuid id, std::uint8_t level) override;
  [[nodiscard]] boost::asio::awaitable<ManagementOutcome> delete_registered_user(Uuid id) override;
  [[nodiscard]] boost::asio::awaitable<ManagementOutcome>
  add_ban(std::string mask, std::optional<std::uint64_t> duration_secs,
          std::string reason) override;
  [[nodiscard]] boost::asio::awaitable<ManagementOutcome> remove_ban(std::string mask,
                                                                     std::string reason) override;
  [[nodiscard]] boost::asio::awaitable<OnlineOperationOutcome>
  online_user_operation(OnlineUserAction action, std::string name, std::uint8_t level,
                        std::string reason) override;
  [[nodiscard]] std::expected<std::optional<std::string>, ManagementOutcome>
  online_user_address(const std::string& name) const override;
  [[nodiscard]] std::expected<RegisteredBanSubject, ManagementOutcome>
  registered_user_ban_subject(const Uuid& id) const override;
  [[nodiscard]] std::expected<bool, ManagementOutcome> toggle_registered_cloak(const Uuid& id) override;
  [[nodiscard]] boost::asio::awaitable<OnlineOperationOutcome>
  toggle_registered_muzzle(Uuid id) override;
  [[nodiscard]] boost::asio::awaitable<CreatedAccount>
  create_registered_user(std::string username, admin_api::SecretText password,
                         std::uint8_t level) override;
  [[nodiscard]] boost::asio::awaitable<ManagementOutcome>
  disconnect_linked_server(std::string host_name, std::uint16_t port) override;
  [[nodiscard]] boost::asio::awaitable<ChannelMutationOutcome>
  save_registered_channel(ChannelSaveRequest request, bool create) override;
  [[nodiscard]] boost::asio::awaitable<ChannelMutationOutcome>
  remove_registered_channel(std::string name) override;
  [[nodiscard]] std::expected<std::string, ManagementOutcome>
  set_channel_motd(const std::string& name, std::string motd) override;
  [[nodiscard]] std::uint64_t protocol_payload_limit() const override;

private:
  // The register command as the console; `relay` whether linked servers are told.
  [[nodiscard]] boost::asio::awaitable<ManagementOutcome>
  register_as_console(RegisterArguments arguments, bool relay);
  // Tells the linked servers of the account `name` as it is stored now, for a change
  // made here without a command that reaches them (the stored cloak flag).
  void publish_account(const std::string& name) const;
  // A muzzle command (622, 623 or the 8108 toggle) on `name` as the console; the muzzle
  // state it left when done.
  [[nodiscard]] boost::asio::awaitable<OnlineOperationOutcome>
  muzzle_as_console(protocol::MessageType type, std::string name);

  OpenNapService service_;
  BlockingPool& pool_;
};

} // namespace kestrum
