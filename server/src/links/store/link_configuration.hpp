#pragma once

// The link configuration: what the link start-up and the supervisor pass read of the
// store in one load. The enabled rows become LinkedServerEntry values (in host name
// NOCASE and port order), beside the link settings row.
//
// The load refuses, with InvalidStored, the first enabled row that breaks a rule: a
// host name not in its normalised form, a port outside 1..65535, a LAN override not in
// canonical form, an unknown compression or authentication word, a flag other than 0
// or 1, reconnect seconds below 1, a non-empty sealed password that does not open under
// the installation secret, an address text with a control character, or a repeated
// (host name, port). An empty sealed password means "none" (the remote password's
// column default), so older rows load. A column of the wrong storage class is Storage,
// and so is a failure to get the installation secret; the settings row's own errors
// pass through (link_settings_store.hpp). Disabled rows are not read.
//
// The passwords are opened only to check them and wiped at once; the entries keep them
// sealed.

#include <cstdint>
#include <string>
#include <vector>

#include "links/store/link_runtime_settings.hpp"
#include "links/store/linked_server_entry.hpp"

namespace kestrum {

struct LinkConfiguration {
  std::vector<LinkedServerEntry> enabled{}; // the enabled servers, in load order
  LinkRuntimeSettings settings{};
};

} // namespace kestrum
