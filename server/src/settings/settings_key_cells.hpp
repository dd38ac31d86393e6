#pragma once

// SettingsKeyCells: the live cells of the settings keys whose row applies through a
// cell of its own (KeyApplies::OwnCell in documents/settings_keys.hpp), one FlagCell
// each, of the member's own type. The rows make them: a new such row has its cell here,
// made at the start and written at each push of OpenNapSettingsControl, with nothing
// else to write. Running code reads one as
//
//   runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load()
//
// (the build fails for a member whose row has no cell of its own). A handle: copies
// share the cells; the session runtime holds a copy of the control's. Thread-safe as
// the cells are: plain atomic loads and stores.

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "documents/settings_keys.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

namespace settings_key_cells_detail {

consteval std::size_t own_cell_count() {
  std::size_t count = 0;
  for_each_settings_key([&](auto key) { count += key().applies == KeyApplies::OwnCell ? 1 : 0; });
  return count;
}

// The places in kSettingsKeys of the rows with a cell of their own, in order.
consteval std::array<std::size_t, own_cell_count()> own_cell_rows() {
  std::array<std::size_t, own_cell_count()> rows{};
  std::size_t row = 0;
  std::size_t next = 0;
  for_each_settings_key([&](auto key) {
    if (key().applies == KeyApplies::OwnCell) {
      rows[next++] = row;
    }
    ++row;
  });
  return rows;
}

inline constexpr auto kOwnCellRows = own_cell_rows();

template <std::size_t Row>
using RowValue = typename MemberOf<decltype(std::get<Row>(kSettingsKeys).value)>::Member;

template <std::size_t... J>
auto cells_of(std::index_sequence<J...>) -> std::tuple<FlagCell<RowValue<kOwnCellRows[J]>>...>;

using Cells = decltype(cells_of(std::make_index_sequence<kOwnCellRows.size()>{}));

// The place among the cells of the row at `row`; kOwnCellRows.size() for none.
consteval std::size_t cell_place(std::size_t row) {
  for (std::size_t j = 0; j < kOwnCellRows.size(); ++j) {
    if (kOwnCellRows[j] == row) {
      return j;
    }
  }
  return kOwnCellRows.size();
}

} // namespace settings_key_cells_detail

class SettingsKeyCells {
public:
  // Cells holding the defaults of SettingsKeyValues.
  SettingsKeyCells();
  // Cells holding `values`.
  explicit SettingsKeyCells(const SettingsKeyValues& values);

  // The cell of the key that `Value` (a member of SettingsKeyValues) holds.
  template <auto Value>
  [[nodiscard]] const auto& cell() const noexcept {
    constexpr std::size_t place =
        settings_key_cells_detail::cell_place(settings_key_index<Value>());
    static_assert(place < settings_key_cells_detail::kOwnCellRows.size(),
                  "the member's settings key has no cell of its own (KeyApplies::OwnCell)");
    return std::get<place>(cells_);
  }

  // Writes `values` into every cell.
  void store(const SettingsKeyValues& values) const;

private:
  settings_key_cells_detail::Cells cells_;
};

} // namespace kestrum
