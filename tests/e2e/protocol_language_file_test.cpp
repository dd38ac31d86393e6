// A protocol language file made from the server's own template, as an operator makes
// one: every text of the template changed, saved in the data root's languages folder and
// named on the protocol language page through the administration API. Clients then read
// the file's texts at once, the fixed login refusals and account replies among them, and
// again after a restart; one text of every family that reaches clients is shown.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace protocol_language_file_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBossHex = "5A000000000000000000000000000051";
constexpr std::string_view kAdaHex = "5A000000000000000000000000000052";

// What the translation puts before every text: plain ASCII, which either code page holds.
constexpr std::string_view kMark = "~";

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The JSON string member `key` of the compact object `json`, its escapes undone; empty
// when it is missing.
std::string json_string_member(const std::string& json, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  std::size_t at = json.find(opening);
  if (at == std::string::npos) {
    return {};
  }
  at += opening.size();
  std::string out;
  const auto hex4 = [&](std::size_t from) {
    return static_cast<std::uint32_t>(std::stoul(json.substr(from, 4), nullptr, 16));
  };
  while (at < json.size() && json[at] != '"') {
    if (json[at] != '\\') {
      out += json[at++];
      continue;
    }
    const char escaped = json[at + 1];
    at += 2;
    switch (escaped) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'u': {
      std::uint32_t code = hex4(at);
      at += 4;
      if (code >= 0xD800 && code < 0xDC00) { // a surrogate pair
        code = 0x10000 + ((code - 0xD800) << 10) + (hex4(at + 2) - 0xDC00);
        at += 6;
      }
      append_utf8(out, code);
      break;
    }
    default:
      out += escaped;
    }
  }
  return out;
}

// The translation: every text of the template marked, and how many entries it holds
// outside the administration page's own section (the protocol texts).
struct Translation {
  std::string file;
  std::size_t protocol_texts = 0;
};

Translation mark_every_text(const std::string& template_text) {
  Translation translation;
  std::istringstream lines(template_text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (line.starts_with('[')) {
      section = line;
    } else if (!line.empty() && !line.starts_with(';') && equals != std::string::npos) {
      // A text between quotes (one that begins or ends with a space) is marked within them.
      const bool quoted = line.size() > equals + 2 && line[equals + 1] == '"' && line.back() == '"';
      line.insert(equals + (quoted ? 2 : 1), kMark);
      if (section != "[Management]") {
        ++translation.protocol_texts;
      }
    }
    translation.file += line + "\n";
  }
  return translation;
}

class ProtocolLanguageFileEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("protocol-language-file", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"allowUnregistered", "json('false')"}}) +
             registered_account_sql(std::string(kBossHex), "Boss", 3) +
             registered_account_sql(std::string(kAdaHex), "ada", 1);
    });
    find_admin_port();
  }

  void find_admin_port() {
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // Writes the marked template as languages/marked.lng and names it on the protocol
  // language page; returns once the server has installed it.
  void install_marked_template() {
    const std::string answer =
        admin_call(admin_port_, "GET", "/api/v1/admin/settings/protocol-language/template");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    const std::string template_text = json_string_member(http_body(answer), "template");
    // A text with line breaks keeps them, written as "\n", so a translation does too.
    EXPECT_NE(template_text.find("\nCONSENT_DEFAULT_BODY=Please agree to the following before "
                                 "using this server.\\n\\n1. Do not break the law"),
              std::string::npos);
    const Translation translation = mark_every_text(template_text);
    ASSERT_GT(translation.protocol_texts, 500U);
    std::filesystem::create_directories(root_ / "languages");
    std::ofstream(root_ / "languages" / "marked.lng", std::ios::binary) << translation.file;

    const std::string page =
        admin_call(admin_port_, "GET", "/api/v1/admin/settings/protocol-language");
    const std::string revision = revision_in(http_body(page));
    const std::string saved =
        admin_call(admin_port_, "PUT", "/api/v1/admin/settings/protocol-language",
                   "If-Match: \"" + revision + "\"\r\n", R"({"name":"marked"})");
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << page << saved;
    // Every protocol text of the template is taken, none skipped.
    const std::string installed =
        "KESTRUM_PROTOCOL_LANGUAGE installed=" + std::to_string(translation.protocol_texts) + "\n";
    ASSERT_TRUE(wait_for_err(*server_, installed)) << server_->err_so_far();
    EXPECT_EQ(server_->err_so_far().find("KESTRUM_PROTOCOL_LANGUAGE_SKIPPED"), std::string::npos)
        << server_->err_so_far();
  }

  // The first frame the server answers a login with.
  std::optional<Frame> login_reply(const std::string& nick, const std::string& password) {
    Client client(port_);
    client.send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
    const std::vector<Frame> first = client.frames(1, 20s);
    if (first.empty()) {
      return std::nullopt;
    }
    return first.front();
  }

  // Whether `client`, sent `request`, gets `expected` (within ten seconds).
  static bool answered(Client& client, const std::string& request, const Frame& expected) {
    client.send(request);
    return next_frame_where(
               client, [&](const Frame& frame) { return frame == expected; }, 10s)
        .has_value();
  }

  // The two login refusals and the three account replies whose texts the services once
  // kept from before any language file was installed. Ada's password changes from
  // `password` to `next`.
  void expect_the_fixed_texts_marked(const std::string& password, const std::string& next) {
    EXPECT_EQ(login_reply("Boss", "wrong-secret"), (Frame{0, "~Invalid user name or password"}));
    EXPECT_EQ(login_reply("stranger", "x"),
              (Frame{0, "~Only registered users are allowed to login"}));
    Client ada(port_);
    ASSERT_EQ(login_answer(ada, "ada", password), 3) << server_->err_so_far();
    EXPECT_TRUE(answered(ada, frame_bytes(701, ""), {404, "~Invalid arguments"}));
    EXPECT_TRUE(answered(ada, frame_bytes(700, "eleven"), {404, "~invalid speed"}));
    EXPECT_TRUE(answered(ada, frame_bytes(701, next), {404, "~password changed"}));
  }

  unsigned short admin_port_ = 0;
};

TEST_F(ProtocolLanguageFileEndToEnd, EveryTextOfTheTemplateReachesClientsFromTheInstalledFile) {
  ASSERT_NO_FATAL_FAILURE(install_marked_template());
  ASSERT_NO_FATAL_FAILURE(expect_the_fixed_texts_marked("e2e-secret", "second-secret"));

  // One text of each family that reaches clients (the channel log's and the mails' do
  // not), in the form it takes there: a Moderator's channel commands answer in the
  // channel from "Server".
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3) << server_->err_so_far();
  ASSERT_NO_FATAL_FAILURE(join_channel(boss, "#ops"));
  Client ada(port_);
  ASSERT_EQ(login_answer(ada, "ada", "second-secret"), 3) << server_->err_so_far();
  struct Case {
    const char* family;
    Client* client;
    std::string request;
    Frame expected;
  };
  const std::vector<Case> cases = {
      {"Channels: a refused join",
       &ada,
       frame_bytes(400, "#newroom"),
       {404, "~You are not allowed to create channels."}},
      {"Users: a private message to nobody (the words before and after the nick)",
       &ada,
       frame_bytes(205, "nobody hi"),
       {404, "~user nobody~ is not online"}},
      {"Servers: a ping of no server",
       &ada,
       frame_bytes(750, "nowhere.example"),
       {404, "~server ping failed: no such server"}},
      {"Services: the service's help",
       &ada,
       frame_bytes(205, "NickServ help"),
       {205, "NickServ ~help - show this help message"}},
      {"Help: the channel's help",
       &boss,
       frame_bytes(402, "#ops >help"),
       {403, "#ops Server ~List of available commands:"}},
      {"Main: an unknown command (the words around it)",
       &boss,
       frame_bytes(402, "#ops >stats"),
       {403, "#ops Server ~Unknown command \"stats~\". Type \">help\" for list of commands"}},
      {"Stats: the server statistics",
       &boss,
       frame_bytes(402, "#ops >server stats"),
       {403, "#ops Server ~0 linked servers."}},
      {"Admin: a command without its argument",
       &boss,
       frame_bytes(402, "#ops >admin ip"),
       {403, "#ops Server ~Proper syntax: >admin ip <user>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_TRUE(answered(*c.client, c.request, c.expected)) << server_->err_so_far();
  }

  // Installed again at the next start, after the session services are assembled, the file
  // holds as well.
  ASSERT_NO_FATAL_FAILURE(restart_server());
  find_admin_port();
  ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_PROTOCOL_LANGUAGE installed="))
      << server_->err_so_far();
  ASSERT_NO_FATAL_FAILURE(expect_the_fixed_texts_marked("second-secret", "third-secret"));
}

// The template installed exactly as the server wrote it: the texts that begin or end with
// a space (the words around a nick that is not online, the whois point suffix, the units
// of the uptime) reach clients as the built-in ones do.
class ProtocolLanguageTemplateEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("protocol-language-template", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             points_enabled_sql() + registered_account_sql(std::string(kBossHex), "Boss", 3) +
             registered_account_sql(std::string(kAdaHex), "ada", 1);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // The replies of one round of requests, their figures (times, counts) written "#".
  std::vector<Frame> replies() {
    const auto masked = [](Frame frame) {
      std::string out;
      bool in_number = false; // a run of digits, with the points between them
      for (const char c : frame.payload) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (digit && !in_number) {
          out += '#';
        } else if (!digit && !(in_number && c == '.')) {
          out += c;
        }
        in_number = digit || (in_number && c == '.');
      }
      frame.payload = out;
      return frame;
    };
    std::vector<Frame> got;
    Client boss(port_);
    EXPECT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3) << server_->err_so_far();
    join_channel(boss, "#ops");
    Client ada(port_);
    EXPECT_EQ(login_answer(ada, "ada", "e2e-secret"), 3) << server_->err_so_far();
    ada.send(frame_bytes(205, "nobody hi"));
    if (auto offline = next_frame_where(
            ada, [](const Frame& f) { return f.type == 404; }, 10s)) {
      got.push_back(masked(*offline));
    }
    if (const std::optional<std::string> whois_line = whois(ada, "Boss")) {
      got.push_back(masked(Frame{604, *whois_line}));
    }
    boss.send(frame_bytes(402, "#ops >server stats"));
    if (auto first = next_frame_where(
            boss, [](const Frame& f) { return f.type == 403; }, 10s)) {
      got.push_back(masked(*first));
      for (Frame& frame : boss.until_quiet()) {
        if (frame.type == 403) {
          got.push_back(masked(std::move(frame)));
        }
      }
    }
    return got;
  }

  unsigned short admin_port_ = 0;
};

TEST_F(ProtocolLanguageTemplateEndToEnd, TheTemplateInstalledUnchangedChangesNoText) {
  const std::vector<Frame> built_in = replies();
  ASSERT_GT(built_in.size(), 4U);
  EXPECT_EQ(built_in[0], (Frame{404, "user nobody is not online"}));
  EXPECT_NE(built_in[1].payload.find("   Point: #"), std::string::npos) << built_in[1];
  EXPECT_TRUE(std::ranges::any_of(
      built_in, [](const Frame& f) { return f.payload.find(" min.") != std::string::npos; }));

  const std::string answer =
      admin_call(admin_port_, "GET", "/api/v1/admin/settings/protocol-language/template");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  std::filesystem::create_directories(root_ / "languages");
  std::ofstream(root_ / "languages" / "as-written.lng", std::ios::binary)
      << json_string_member(http_body(answer), "template");
  const std::string page =
      admin_call(admin_port_, "GET", "/api/v1/admin/settings/protocol-language");
  const std::string saved = admin_call(
      admin_port_, "PUT", "/api/v1/admin/settings/protocol-language",
      "If-Match: \"" + revision_in(http_body(page)) + "\"\r\n", R"({"name":"as-written"})");
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_PROTOCOL_LANGUAGE installed="))
      << server_->err_so_far();
  EXPECT_EQ(server_->err_so_far().find("KESTRUM_PROTOCOL_LANGUAGE_SKIPPED"), std::string::npos)
      << server_->err_so_far();

  EXPECT_EQ(replies(), built_in);
}

} // namespace
} // namespace protocol_language_file_test
} // namespace kestrum::e2e
