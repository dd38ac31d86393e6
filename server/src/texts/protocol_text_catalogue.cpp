#include "texts/protocol_text_catalogue.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace kestrum {

namespace {

enum class Section : std::uint8_t {
  Main,
  Registered,
  Channels,
  Admin,
  Users,
  Servers,
  Share,
  Stats,
  Help,
  Services,
  Log,
  Mail,
};

constexpr std::array<std::string_view, 12> section_names = {
    "Main",  "Registered", "Channels", "Admin",    "Users", "Servers",
    "Share", "Stats",      "Help",     "Services", "Log",   "Mail",
};

struct CatalogueRow {
  Section section;
  std::string_view variable;
  std::string_view japanese;
  std::string_view english;
};

using enum Section;

// One row per key, at the position of its id. The fragments must stay in this order
// (each in its own include block, so that sorting includes cannot swap them).
constexpr std::array<CatalogueRow, protocol_text_key_count> catalogue = {{
// Keys 0 to 215.
#include "texts/protocol_text_rows_main.inc"

// Keys 216 to 339.
#include "texts/protocol_text_rows_servers.inc"

// Keys 340 to 559.
#include "texts/protocol_text_rows_help.inc"
}};

// A missing row would leave a value-initialised one (empty variable) at the end, and a
// misplaced fragment would move these rows.
static_assert(std::ranges::none_of(catalogue,
                                   [](const CatalogueRow& row) { return row.variable.empty(); }));
static_assert(catalogue[0].variable == "POINT_BALANCE_LINE");
static_assert(catalogue[216].variable == "LINKED_SERVER_ID_LABEL");
static_assert(catalogue[340].variable == "USER_MODE_HELP_1");
static_assert(catalogue[556].variable == "REISSUE_BODY_6");
static_assert(catalogue[557].variable == "MSGSERV_STORE_FULL");
static_assert(catalogue[559].variable == "SERVER_ANSWERING_AGAIN");

const CatalogueRow& row_of(ProtocolTextKey key) {
  const auto id = std::to_underlying(key);
  if (id >= catalogue.size()) {
    throw std::logic_error("Key::ALL はすべての鍵を並べている");
  }
  return catalogue[id];
}

} // namespace

std::string_view builtin_protocol_text(ProtocolTextKey key, ProtocolLanguage language) {
  const CatalogueRow& row = row_of(key);
  return language == ProtocolLanguage::English ? row.english : row.japanese;
}

std::string_view protocol_text_section(ProtocolTextKey key) {
  return section_names[std::to_underlying(row_of(key).section)];
}

std::string_view protocol_text_variable(ProtocolTextKey key) {
  return row_of(key).variable;
}

} // namespace kestrum
