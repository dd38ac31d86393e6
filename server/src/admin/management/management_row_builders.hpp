#pragma once

// The rows of the registered users, linked servers and channels lists, built from the
// stored and live records (the online users' rows: online_user_listing.hpp).
//
//   registered  id as 32 upper-case hexadecimal digits; the last address the stored
//               IPv4 and IPv6 addresses joined with " / "; muzzled and cloaked from
//               the stored state bits (1, 8); passwordUnset for an account whose
//               stored password is empty; the backup figures zero
//   linked      id "[<host>]:<port>" for every host, names and IPv4 addresses
//               included; the stored settings; no live state (null: live_link_state.hpp
//               lays it over the rows of a page)
//   channel     id and name the channel's name; the level's display name and word; the
//               capacity its member limit; the state from its mode bits; the MOTD
//               editable for a channel stored here; the payload sizes below
//
// channel_motd_payload_size and channel_topic_payload_size measure what a joining member
// in that encoding gets: the largest payload of the MOTD's messages (lines starting with
// ";" are not sent), the payload of the topic message (the name encoded strictly, the
// topic leniently); none when nothing can be built. A row's size is the larger over
// CP932 and UTF-8, none when neither gives one. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/management/management_rows.hpp"
#include "channels/registry/channel_registry_views.hpp"
#include "links/store/linked_server_listing.hpp"
#include "persistence/accounts/account_row_checks.hpp"

namespace kestrum {

[[nodiscard]] RegisteredUserRow build_registered_user_row(const RegisteredUserPageRow& account,
                                                          std::string level_name);
[[nodiscard]] LinkedServerRow build_linked_server_row(const LinkedServerSummary& server);
[[nodiscard]] ChannelRow build_channel_row(const ChannelSummary& channel, std::string level_name,
                                           std::uint64_t payload_limit);

[[nodiscard]] std::optional<std::uint64_t>
channel_motd_payload_size(std::string_view channel, std::string_view motd, bool utf8);
[[nodiscard]] std::optional<std::uint64_t>
channel_topic_payload_size(std::string_view channel, std::string_view topic, bool utf8);

} // namespace kestrum
