// Fuzzes the readers of server variable values (settings/config_value_text.hpp and
// config_vars/link_config_var_values.hpp) with any value text an operator may send. The
// first byte picks the variable name; the rest is the value. Checks:
//   - a number read is at most its maximum and reads back from its decimal form;
//   - a flag read is what its canonical word reads as;
//   - a link variable that accepts the value shows the value read, and every other field
//     of the settings is unchanged; "network_hub" and unknown names accept nothing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config_vars/link_config_var_values.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::string_view kFuzzVarNames[] = {"hub_syncban", "hub_syncreg",        "hub_syncblock",
                                              "max_servers", "max_servers_enabled", "network_hub",
                                              "max_clones"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  if (size == 0) {
    return 0;
  }
  const std::string_view name = kFuzzVarNames[data[0] % std::size(kFuzzVarNames)];
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::uint64_t max = data[0] < 128 ? std::numeric_limits<std::uint32_t>::max() : 300;
  if (const auto number = parse_config_unsigned(value, max)) {
    check(*number <= max);
    check(parse_config_unsigned(std::to_string(*number), max) == *number);
  }
  const auto flag = parse_config_bool(value);
  if (flag) {
    check(parse_config_bool(*flag ? "on" : "off") == *flag);
  }

  LinkRuntimeSettings before = default_link_runtime_settings();
  before.max_direct_links = data[0] % 2 == 0 ? std::optional<std::uint32_t>(7) : std::nullopt;
  const auto after = apply_link_config_var(before, name, value);
  if (!after) {
    check(after.error() == ConfigVarSetError::InvalidValue);
    return 0;
  }
  check(name != "network_hub" && name != "max_clones");
  const std::optional<std::string> shown = link_config_var_value(*after, name);
  check(shown.has_value());
  LinkRuntimeSettings rest = *after;
  if (name == "max_servers") {
    const auto limit = parse_config_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    check(limit.has_value() && *shown == std::to_string(*limit));
    rest.max_direct_links = before.max_direct_links;
  } else {
    check(flag.has_value() && *shown == yes_no_text(*flag));
    rest.sync_bans = before.sync_bans;
    rest.sync_registered = before.sync_registered;
    rest.sync_blocks = before.sync_blocks;
    if (name == "max_servers_enabled") {
      check(after->max_direct_links.has_value() == *flag);
      rest.max_direct_links = before.max_direct_links;
    }
  }
  check(rest == before);
  return 0;
}
