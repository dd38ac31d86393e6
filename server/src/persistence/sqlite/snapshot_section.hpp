#pragma once

// SnapshotSection: the rows of one section of a bounded snapshot and whether the bound
// left rows out, so the receiver can tell a complete list from a cut one; a reader that
// counts them says how many. A plain value.

#include <cstdint>
#include <vector>

namespace kestrum {

template <class Row> struct SnapshotSection {
  std::vector<Row> rows{};
  bool cut = false; // more rows exist than the section holds
  // How many rows the bound left out, when the reader counts them (0 otherwise).
  std::uint64_t left_out = 0;

  friend bool operator==(const SnapshotSection&, const SnapshotSection&) = default;
};

} // namespace kestrum
