// Fuzzes the whole configuration mapping: arbitrary bytes through the INI reader, then
// parse_vantrel_config. Checks: neither crashes or reads outside its input; the outcome
// is either one complete record or one error naming a key, and a line only within the
// input; the record never carries the extra values that are always empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "import/config/vantrel_config_import.hpp"
#include "import/readers/vantrel_ini_document.hpp"
#include "import/config/vantrel_known_keys.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::uint64_t lines = 1;
  for (const char c : bytes) {
    lines += c == '\n' ? 1 : 0;
  }
  const auto document = IniDocument::parse(bytes);
  if (!document) {
    check(document.error().line <= lines);
    return 0;
  }
  // A fixed host name keeps runs independent of the machine.
  VantrelConfigInputs inputs;
  inputs.host_name = [] { return std::optional<std::string>("fuzz.example"); };
  const auto imported = parse_vantrel_config(*document, inputs);
  if (!imported) {
    const ConfigKeyError& error = imported.error();
    check(!error.key.section.empty() && !error.key.key.empty());
    check(!error.line || (*error.line >= 1 && *error.line <= lines));
    check(!error_text(error).empty());
    return 0;
  }
  check(!imported->settings.runtime.server_fqdn.empty());
  check(imported->extra.empty() && imported->linked_servers.empty());
  check(imported->recognised_keys <= known_config_keys().size());
  return 0;
}
