#pragma once

// The answer of the two host routes: the fresh link status, and when it names a
// primary host, whether that host's name is now the server name ("serverNameSaved").
//
// The status is taken first (its error is the answer and the settings stay); its value
// tree gains "serverNameSaved" only when "primary" is a text, so the keys come in byte
// order. Adopting the name is best effort: at most three attempts of load, compare
// (an equal serverFqdn is true with nothing written), apply_server_fqdn (a refusal is
// false) and the revisioned apply with the actor as updater; a revision conflict
// starts the next attempt, any other failure, a lost step or a third conflict is false.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "admin/skerrow/skerrow_route_support.hpp"

namespace kestrum {

class OpenNapSettingsControl;

// Runs between an attempt's load and its save (tests make other writers there).
using BeforeServerNameSave = std::function<void(int attempt)>;

// Blocking.
[[nodiscard]] bool adopt_primary_host_as_server_name(OpenNapSettingsControl& control,
                                                     std::string_view name,
                                                     std::string_view actor,
                                                     const BeforeServerNameSave& before_save = {});

[[nodiscard]] boost::asio::awaitable<AdminResponse>
skerrow_host_response(BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> control,
                      std::string actor, std::shared_ptr<SkerrowLink> link,
                      BeforeServerNameSave before_save = {});

} // namespace kestrum
