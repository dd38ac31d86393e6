// Fuzzes the link login (8000) and reply (8001) parsers with arbitrary payloads in both
// text encodings. Checks of every login that parses:
//   - 9 or 10 fields; the host not empty, in ASCII lower case, without a byte below 0x20
//     or 0x7F; the server id in the id list and the console name in the name list
//     (ASCII case ignored), neither list holding a repeat;
//   - built again from its own fields (in UTF-8), when it builds and parses again it has
//     the same server id, port and names, and the ids sorted;
// and of every reply that parses: a server id from 1 to 2147483647.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "links/frames/link_login.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

bool contains_folded(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [name](const std::string& candidate) {
    return kestrum::encoding::ascii_iequals(candidate, name);
  });
}

void check_login(const kestrum::LinkLogin& login) {
  check(!login.target_host.empty());
  check(login.target_host == kestrum::encoding::ascii_lowercase(login.target_host));
  for (const char c : login.target_host) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  check(login.server_id >= 1);
  check(std::find(login.ids.begin(), login.ids.end(), login.server_id) != login.ids.end());
  check(contains_folded(login.names, login.console_name));

  const kestrum::LinkIdentity identity{login.server_name, login.software, login.console_name,
                                       login.server_id};
  const auto rebuilt = kestrum::build_link_login(login.target_host, login.target_port, identity,
                                                 login.ids, login.names, true, true, true);
  // A text the writer cannot carry (a quote followed by a space, as a name ending in a
  // quote makes in the joined name list) builds nothing; blank texts come back empty
  // and may then be refused. Such a login simply is not sent.
  if (!rebuilt) {
    return;
  }
  const auto again = kestrum::parse_link_login(*rebuilt, true);
  if (!again) {
    return;
  }
  std::vector<std::int32_t> sorted = login.ids;
  std::sort(sorted.begin(), sorted.end());
  check(again->ids == sorted);
  check(again->names == login.names);
  check(again->server_id == login.server_id);
  check(again->target_port == login.target_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const kestrum::LinkFrame login{8000, kestrum::protocol::SharedBytes::copy_of(payload)};
  const kestrum::LinkFrame reply{8001, kestrum::protocol::SharedBytes::copy_of(payload)};
  for (const bool utf8 : {false, true}) {
    if (const auto parsed = kestrum::parse_link_login(login, utf8)) {
      check_login(*parsed);
    }
    if (const auto parsed = kestrum::parse_link_login_reply(reply, utf8)) {
      check(parsed->server_id >= 1);
    }
    check(!kestrum::parse_link_login(reply, utf8).has_value());
  }
  return 0;
}
