#pragma once

// SeededHash: a keyed hash for hash maps whose keys come from clients (nicknames,
// session ids), so that nobody who can choose keys can predict which ones collide.
//
// Each SeededHash made with the default constructor draws its own random 128-bit key;
// copies share that key (a map copies its hasher). Byte strings go through SipHash-1-3,
// which is fast on the short keys these maps hold. A SessionId is drawn from the system's
// random source by the server, never chosen by a client, so it only needs its two halves
// folded with the key: one wide multiply instead of SipHash's rounds, on the lookup every
// routed message pays.
//
// It hashes byte strings (std::string, std::string_view, const char*) and SessionIds
// alike and is transparent, so an unordered map of std::string keys built with it and
// std::equal_to<> can be searched with a string_view without allocating. Thread-safe:
// hashing only reads the key.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "registry/session_handle.hpp"

namespace kestrum {

// SipHash-1-3 of `bytes` under the key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                                      std::string_view bytes) noexcept;

class SeededHash {
public:
  using is_transparent = void;

  // A fresh random key from the system's random source.
  SeededHash();
  // A fixed key (tests that need repeatable layouts).
  SeededHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}

  [[nodiscard]] std::size_t operator()(std::string_view bytes) const noexcept {
    return static_cast<std::size_t>(siphash13(k0_, k1_, bytes));
  }
  [[nodiscard]] std::size_t operator()(const SessionId& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.bytes.data(), sizeof high);
    std::memcpy(&low, id.bytes.data() + sizeof high, sizeof low);
    // Both halves of the 128-bit product, so every input bit reaches the low bits the
    // map's bucket index takes.
    __extension__ typedef unsigned __int128 Wide;
    const Wide product = static_cast<Wide>(high ^ k0_) * static_cast<Wide>(low ^ k1_);
    return static_cast<std::size_t>(static_cast<std::uint64_t>(product) ^
                                    static_cast<std::uint64_t>(product >> 64));
  }

private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

} // namespace kestrum
