#pragma once

// The session runtime's operations on its hook slots and share tracking tables
// (session_runtime.hpp holds them):
//   - the user-update hook slot (LinkHook), filled at service start from the server
//     link runtime. The slot holds a weak reference: each use upgrades it under the
//     slot's lock, releases the lock and only then calls the hook, so a hook may take
//     its own locks or install a new hook. An empty slot, or a link runtime that has
//     ended, does nothing;
//   - the force-enter settle table: per session, when its shares have settled.
// Each slot and table has its own mutex, taken for one operation and never while another
// is held. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_runtime.hpp"

namespace kestrum {

// Store a new reference in the slot, dropping the one that was there.
void install_user_update_hook(const SessionRuntime& runtime, std::weak_ptr<LinkHook> hook);

// Relays an operator notice to the linked servers as a remote wallop of `category`
// (LinkHook::remote_wallop) and waits for it; nothing without a hook. The relay's own
// outcome is the link runtime's to report.
[[nodiscard]] boost::asio::awaitable<void> relay_remote_wallop(SessionRuntime runtime,
                                                               std::string text,
                                                               std::uint8_t category);

// Relays a privileged link message of `message_type` with `payload` to every linked
// server (LinkHook::broadcast_privileged_to_links) and waits for it; nothing without a
// hook. The relay logs its own failures. `runtime` is read before the first suspension.
[[nodiscard]] boost::asio::awaitable<void>
broadcast_privileged_to_links(const SessionRuntime& runtime, std::uint16_t message_type,
                              std::string payload);

// Tells the linked servers that `user_name` went offline (LinkHook::user_offline) and
// waits; true without a hook (nothing to tell), else the hook's answer.
[[nodiscard]] boost::asio::awaitable<bool> announce_user_offline(const SessionRuntime& runtime,
                                                                 std::string user_name);

// When the settle table holds an entry for the session, sets its deadline to now plus
// the force-enter settings' share settle time; an absent entry is not created.
void refresh_share_settle_deadline(const SessionRuntime& runtime, const SessionHandle& session);

// The record that the share handler holds around one share message (100, 870, 10300):
// refreshes the session's settle deadline first, then answers the mark over the
// runtime's tables and registry with the settle time read now.
[[nodiscard]] ShareSettleMark share_settle_guard(const SessionRuntime& runtime,
                                                 const SessionHandle& session);

} // namespace kestrum
