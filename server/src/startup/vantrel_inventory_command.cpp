#include "startup/vantrel_inventory_command.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/console_lines.hpp"

namespace kestrum {
namespace {

// The length of the UTF-8 sequence at `i` and its code point, or 0 for a byte that
// starts no valid sequence.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xc0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  code_point = value;
  return length;
}

std::string optional_text(bool present, const std::string& value) {
  return present ? "Some(" + value + ")" : std::string("None");
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

} // namespace

std::string path_debug_text(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const auto length = utf8_sequence(bytes, i, code_point);
    if (length == 0) {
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
      if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) {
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
