#pragma once

// The runtime the login tests share: a login authority over the test's account database,
// its registry, a 2,048-byte payload limit and English texts under the name "hub.example".

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_services.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "texts/session_texts.hpp"

namespace kestrum::testing {

// Gives `runtime` a login authority over `database` that checks one password at a time on
// `pool`; an authority that cannot be made fails the running test and leaves none.
inline void install_login_authority(SessionRuntime& runtime, BlockingPool& pool,
                                    Database database) {
  auto made = LoginAuthority::create(pool, std::move(database), 1);
  EXPECT_TRUE(made.has_value());
  if (made) {
    runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*made));
  }
}

enum class WithServices : bool { No, Yes };

// Fills those fields of `runtime`; with `services`, the session services built for them too.
inline void set_up_login_runtime(SessionRuntime& runtime, BlockingPool& pool, Database database,
                                 std::shared_ptr<SessionRegistry> registry,
                                 WithServices services = WithServices::No) {
  install_login_authority(runtime, pool, std::move(database));
  set_up_event_runtime(runtime, std::move(registry), {.server_name = "hub.example"});
  if (services == WithServices::Yes) {
    auto assembled = SessionServices::assemble(runtime.registry, "hub.example", 2048, 2048,
                                               protocol_session_texts(ProtocolLanguage::English));
    EXPECT_TRUE(assembled.has_value());
    runtime.services = std::make_shared<const SessionServices>(std::move(*assembled));
  }
}

} // namespace kestrum::testing
