/*
 * Expands the row numbers in kOwnCellRows into a tuple of cells at compile time; construction
 * fills it from a values record, and later stores go through the same index sequence.
 */
#include "settings/settings_key_cells.hpp"

namespace kestrum {
namespace {

using KeyCellTuple = settings_key_cells_detail::Cells;
using settings_key_cells_detail::kOwnCellRows;

template <std::size_t... J>
KeyCellTuple make_key_cells(const SettingsKeyValues& values, std::index_sequence<J...>) {
  // J counts cells, kOwnCellRows[J] gives the table row: if the rows were 2 and 5, cell 1 would
  // start from row 5's member.
  return KeyCellTuple{make_flag_cell(values.*std::get<kOwnCellRows[J]>(kSettingsKeys).value)...};
}

template <std::size_t... J>
void store_key_cells(const KeyCellTuple& cells, const SettingsKeyValues& values,
                     std::index_sequence<J...>) {
  (std::get<J>(cells)->store(values.*std::get<kOwnCellRows[J]>(kSettingsKeys).value), ...);
}

constexpr auto kEveryKeyCell = std::make_index_sequence<kOwnCellRows.size()>{};

} // namespace

SettingsKeyCells::SettingsKeyCells() : SettingsKeyCells(SettingsKeyValues{}) {}

SettingsKeyCells::SettingsKeyCells(const SettingsKeyValues& values)
    : cells_(make_key_cells(values, kEveryKeyCell)) {}

void SettingsKeyCells::store(const SettingsKeyValues& values) const {
  store_key_cells(cells_, values, kEveryKeyCell);
}

} // namespace kestrum
