#pragma once

// SnapshotSection: the rows of one section of a bounded snapshot and whether the bound
// left rows out, so the receiver can tell a complete list from a cut one. A plain value.

#include <vector>

namespace kestrum {

template <class Row> struct SnapshotSection {
  std::vector<Row> rows{};
  bool cut = false; // more rows exist than the section holds

  friend bool operator==(const SnapshotSection&, const SnapshotSection&) = default;
};

} // namespace kestrum
