#pragma once

// The files of an earlier server's installation as the import and inventory tests write
// them, and the lines the commands print about them.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/digests.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

// `path` as a JSON string, as the import routes take a folder.
inline std::string json_path_text(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out + "\"";
}

inline void write_install_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lines of a command's output, each without its "\n"; a last unended line is left out.
inline std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The earlier server's stored form of an ASCII password, as its users file holds it.
inline std::string earlier_password_form(std::string_view password) {
  const std::string h1 = md5_hex_of(password, false);
  const std::size_t length = 15 + static_cast<std::size_t>((h1.front() ^ 10) % 10);
  const std::string h2 = md5_hex_of("pass-" + h1, true);
  std::string h3 = md5_hex_of("pass-" + h2.substr(0, length), false);
  h3.resize(length);
  for (char& c : h3) {
    if (c >= '0' && c <= '9') {
      c = static_cast<char>(c + 55);
    }
  }
  return h3;
}

// An installation with no linked server and one ban: alice (level 2, "alice-secret"),
// bob (level 1, "bob-secret") and each of `further_users` at level 1 with
// `further_password`.
inline void write_installation(const std::filesystem::path& folder,
                               const std::vector<std::string>& further_users,
                               std::string_view further_password) {
  std::filesystem::create_directories(folder);
  const std::string rest = " 10 20 192.0.2.7 1700000000 0 -50 x y z\r\n";
  std::string users = "# version 3\r\nalice " + earlier_password_form("alice-secret") + " 2" +
                      rest + "bob " + earlier_password_form("bob-secret") + " 1" + rest;
  const std::string further_form = earlier_password_form(further_password);
  for (const std::string& name : further_users) {
    users += name + " " + further_form + " 1" + rest;
  }
  write_install_file(folder / "users", users);
  write_install_file(folder / "servers", "# Version 2\r\n");
  write_install_file(folder / "bans", "\"\" 198.51.100.9 op 1700000000 0 spam\r\n");
  write_install_file(folder / "config", "[Server]\r\nReportHost=import.example\r\n");
}

// Starts the import of the users of `install` through the administration API on `admin`:
// its scan, a preview of its users, and the apply of that preview. The apply's answer
// (202 once the job runs), else the first answer that was not 200.
inline std::string start_users_import(unsigned short admin, const std::filesystem::path& install) {
  const auto post = [&](const std::string& step, const std::string& body) {
    return admin_call(admin, "POST", "/api/v1/admin/import/vantrel/" + step, "", body);
  };
  const std::string folder = "{\"folder\":" + json_path_text(install);
  if (std::string scanned = post("scan", folder + "}"); !scanned.starts_with("HTTP/1.1 200 ")) {
    return scanned;
  }
  const std::string previewed = post("preview", folder + R"(,"targets":["users"]})");
  if (!previewed.starts_with("HTTP/1.1 200 ")) {
    return previewed;
  }
  const std::string body = http_body(previewed); // {"previewId":<id>,...
  const std::string id = body.substr(13, body.find(',') - 13);
  return post("apply", folder + R"(,"previewId":)" + id + "}");
}

} // namespace kestrum::e2e
