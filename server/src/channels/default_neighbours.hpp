#pragma once

// The neighbours a channel event runs with in the server: one default-built instance per
// kind, shared by every event of that kind (tests pass their own to the execute_* forms).

namespace kestrum {

template <class Neighbours>
[[nodiscard]] const Neighbours& default_neighbours() {
  static const Neighbours neighbours;
  return neighbours;
}

} // namespace kestrum
