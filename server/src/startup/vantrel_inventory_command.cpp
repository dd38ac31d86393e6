#include "startup/vantrel_inventory_command.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/console_lines.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

std::string optional_text(bool present, const std::string& value) {
  return present ? "Some(" + value + ")" : std::string("None");
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

} // namespace

std::string path_debug_text(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(bytes, i);
    const char32_t code_point = step.code_point;
    const std::size_t length = step.length;
    if (!step.valid) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (code_point) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (encoding::is_control_code_point(code_point)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
      } else {
        out.append(bytes.substr(i, length));
      }
      break;
    }
    i += length;
  }
  return out + "\"";
}

void print_inventory_listing(const InstallationInventory& inventory) {
  write_output_line("root=" + path_debug_text(inventory.root.native()));
  for (const auto& entry : inventory.entries) {
    const auto type = entry.type ? std::string(kind_name(*entry.type)) : std::string();
    const auto size = entry.size ? std::to_string(*entry.size) : std::string();
    const auto modified =
        entry.modified ? fmt::format("SystemTime {{ intervals: {} }}", *entry.modified) : std::string();
    const auto digest = entry.sha256 ? "\"" + *entry.sha256 + "\"" : std::string();
    write_output_line(fmt::format(
        "path={}\ttype={}\tsize={}\tmodified={}\tsha256={}\tsymlink={}\tescape={}\tunreadable={}\t"
        "suspected_secret_by_filename={}",
        path_debug_text(entry.path.native()), optional_text(entry.type.has_value(), type),
        optional_text(entry.size.has_value(), size), optional_text(entry.modified.has_value(), modified),
        optional_text(entry.sha256.has_value(), digest), flag(entry.symlink), flag(entry.escape),
        flag(entry.unreadable), flag(entry.suspected_secret_by_filename)));
  }
}

int print_inventory_error(InventoryRootFailure failure) {
  write_error_line(failure == InventoryRootFailure::NotDirectory
                       ? R"({"stage":"inventory-vantrel","error":"selected-root-not-directory"})"
                       : R"({"stage":"inventory-vantrel","error":"selected-root-unreadable"})");
  return 1;
}

int inventory_vantrel_command(const std::string& source) {
  const std::filesystem::path path(source);
  if (!path.is_absolute()) {
    write_error_line("unsupported arguments: use inventory-vantrel --source <absolute-path>");
    return 2;
  }
  const auto inventory = walk_installation(path);
  if (!inventory) {
    return print_inventory_error(inventory.error());
  }
  print_inventory_listing(*inventory);
  return 0;
}

} // namespace kestrum
