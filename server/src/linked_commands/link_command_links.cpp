/*
 * Locks the weak runtime pointer for one call at a time and falls back to none or false when the
 * runtime is gone; the dialect and broadcast calls hand the weak pointer itself to helpers.
 * Lookups and direct sends work on the registry under its lock. The two database calls pack their
 * work and its data into a job, which runs on the runtime's blocking pool or, when there is none,
 * inline.
 */
#include "linked_commands/link_command_links.hpp"

#include <utility>

#include "async/blocking_step.hpp"
#include "links/runtime/link_command_steps.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/accounts/account_mutations.hpp"

namespace kestrum {

std::optional<std::int32_t> RuntimeCommandLinks::own_server_id() const {
  const auto runtime = runtime_.lock();
  return runtime ? runtime->own_server_id() : std::nullopt;
}

bool RuntimeCommandLinks::send_to_origin(std::int32_t origin, std::uint64_t generation,
                                         LinkFrame frame) {
  const auto runtime = runtime_.lock();
  const std::optional<std::int32_t> own = runtime ? runtime->own_server_id() : std::nullopt;
  if (!own) {
    return false;
  }
  // `runtime` is declared before the guard, so it is destroyed after it and the registry outlives
  // its own lock.
  auto guard = runtime->registry().lock();
  return guard->send_to_server_id(origin, generation, *own, std::move(frame));
}

std::optional<std::int32_t>
RuntimeCommandLinks::neighbour_of_generation(std::uint64_t generation) const {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return std::nullopt;
  }
  auto guard = runtime->registry().lock();
  for (const auto& [name, session] : guard->sessions()) {
    if (session.generation != generation) {
      continue;
    }
    // Several ids can route through one neighbour, so the name alone does not settle it. If 5 and
    // 9 both route through the matching session and only 5 is that neighbour's own id, 5 is
    // returned.
    for (const auto& [id, neighbour] : guard->topology().id_routes()) {
      if (neighbour == name && guard->topology().is_own_id_of(neighbour, id)) {
        return id;
      }
    }
  }
  return std::nullopt;
}

std::uint8_t RuntimeCommandLinks::dialect_of_generation(std::uint64_t generation) const {
  return link_dialect_of_origin(runtime_, generation);
}

std::size_t RuntimeCommandLinks::broadcast(const LinkFrame& frame) {
  return broadcast_enveloped_to_links(runtime_, frame);
}

bool RuntimeCommandLinks::shares_block_lists() const {
  const auto runtime = runtime_.lock();
  return runtime && runtime->settings().sync_blocks;
}

bool RuntimeCommandLinks::echo_arrived(std::uint32_t number) {
  const auto runtime = runtime_.lock();
  return runtime && runtime->echoes().arrived(number);
}

bool RuntimeCommandLinks::syncs_registered_accounts() const {
  const auto runtime = runtime_.lock();
  return runtime && runtime->settings().sync_registered;
}

boost::asio::awaitable<std::optional<LinkCommandLinks::AccountMerge>>
RuntimeCommandLinks::merge_account(LinkedAccountRecord record, LinkedAccountExtras extras,
                                   bool with_provenance) {
  const auto runtime = runtime_.lock();
  if (!runtime || !runtime->store()) {
    co_return std::nullopt;
  }
  // The job owns its data because it may run on another thread. It moves the record out, so it can
  // run only once.
  auto job = [database = runtime->store()->database(), record = std::move(record),
              extras = std::move(extras), with_provenance]() mutable {
    return merge_linked_account(database, std::move(record), with_provenance, extras);
  };
  BlockingPool* pool = runtime->pool();
  // Without a pool the merge blocks the calling thread until it is done.
  if (pool == nullptr) {
    co_return job();
  }
  co_return co_await run_blocking_step(*pool, std::move(job));
}

boost::asio::awaitable<bool>
RuntimeCommandLinks::sync_recovery_email(AccountId account, std::optional<std::string> address) {
  const auto runtime = runtime_.lock();
  if (!runtime || !runtime->store()) {
    co_return false;
  }
  // Who wrote the address: the linked servers, not an administrator here.
  auto job = [database = runtime->store()->database(), account, address = std::move(address)] {
    return update_recovery_address(database, account, address, "server-link").has_value();
  };
  BlockingPool* pool = runtime->pool();
  if (pool == nullptr) {
    co_return job();
  }
  // A lost job comes back empty and counts as false, like a failed update; the caller cannot tell
  // them apart.
  std::optional<bool> done = co_await run_blocking_step(*pool, std::move(job));
  co_return done.value_or(false);
}

} // namespace kestrum
