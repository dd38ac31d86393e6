#pragma once

// Distinct session ids for the benches that fill a registry with many sessions, and
// sessions logged in under them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_registry.hpp"

namespace kestrum::bench {

// The id of the n-th bench session: n in the first bytes, a hash of it in the last.
inline SessionId session_id_of(std::uint32_t n) {
  SessionId id;
  for (int i = 0; i < 4; ++i) {
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    id.bytes[static_cast<std::size_t>(15 - i)] =
        static_cast<std::uint8_t>((n * 2654435761u) >> (8 * i));
  }
  return id;
}

// The commit of the reserved `handle` as the bench client `name` (its close signal
// unobserved); the bench adds what else its sessions need.
inline CommitRequest bench_commit_request(const SessionHandle& handle, const std::string& name) {
  CommitRequest request;
  request.handle = handle;
  request.control = make_close_signal().first;
  request.identity.name = name;
  request.identity.client = "bench 1.0";
  return request;
}

// Commits `request`; a refused commit ends the bench.
inline void commit_or_throw(SessionRegistry& registry, CommitRequest request) {
  if (!registry.commit(std::move(request))) {
    throw std::runtime_error("commit failed");
  }
}

// Logs `name` in as the n-th session (n in the id's last bytes and the address's last
// octet), a bench client on data port 6699.
inline SessionHandle log_in_numbered(SessionRegistry& registry, const std::string& name,
                                     std::uint32_t n) {
  SessionId id;
  for (int i = 0; i < 4; ++i) {
    id.bytes[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  }
  const SessionHandle handle = registry.reserve(nick_key(name), id, 0).value();
  CommitRequest request = bench_commit_request(handle, name);
  request.identity.data_port = 6699;
  request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(n)};
  commit_or_throw(registry, std::move(request));
  return handle;
}

} // namespace kestrum::bench
