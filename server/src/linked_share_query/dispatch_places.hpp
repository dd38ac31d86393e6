#pragma once

// The places of the share query dispatch: the linked searches and browses this server
// answers for other servers, and the searches it passes on, take one place each while
// they run (kShareDispatchPlaces in all). A place is taken without waiting; none free
// means the request is answered at once instead (its end alone), so a busy server never
// makes a link wait. A DispatchPlace gives its place back when it is destroyed.
// Thread-safe.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace kestrum {

inline constexpr std::size_t kShareDispatchPlaces = 64;

class DispatchPlaces;

class DispatchPlace {
public:
  DispatchPlace() = default;
  DispatchPlace(DispatchPlace&& other) noexcept : places_(std::move(other.places_)) {}
  DispatchPlace& operator=(DispatchPlace&& other) noexcept;
  DispatchPlace(const DispatchPlace&) = delete;
  DispatchPlace& operator=(const DispatchPlace&) = delete;
  ~DispatchPlace();

  [[nodiscard]] bool held() const noexcept { return places_ != nullptr; }

private:
  friend class DispatchPlaces;
  explicit DispatchPlace(std::shared_ptr<DispatchPlaces> places) : places_(std::move(places)) {}
  void release() noexcept;
  std::shared_ptr<DispatchPlaces> places_;
};

class DispatchPlaces : public std::enable_shared_from_this<DispatchPlaces> {
public:
  explicit DispatchPlaces(std::size_t capacity = kShareDispatchPlaces) : free_(capacity) {}

  // One place, or none when every place is taken.
  [[nodiscard]] std::optional<DispatchPlace> try_take();
  [[nodiscard]] std::size_t free() const noexcept { return free_.load(); }

private:
  friend class DispatchPlace;
  std::atomic<std::size_t> free_;
};

} // namespace kestrum
