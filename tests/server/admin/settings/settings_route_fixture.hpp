#pragma once

// The settings routes over a migrated main store holding the default settings, with a
// live settings control built from them, a blocking pool and the request helpers the
// route tests share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/admin_router.hpp"
#include "admin/admin_services.hpp"
#include "async/blocking_pool.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum::testing {

struct SettingsCall {
  SettingsCall(std::string method_, std::string path_, std::string body_ = {},
               std::optional<std::string> if_match_ = {})
      : method(std::move(method_)), path(std::move(path_)), body(std::move(body_)),
        if_match(std::move(if_match_)) {}

  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> if_match;
  std::string content_type = "application/json";
  std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{};
};

class SettingsRouteFixture : public ::testing::Test {
protected:
  SettingsRouteFixture() {
    auto loaded = load_or_initialize_open_nap_settings(db_.database(), "kestrum.example");
    if (!loaded) {
      throw std::runtime_error(error_debug(loaded.error()));
    }
    control_ = std::make_shared<OpenNapSettingsControl>(
        db_.database(), new_live_settings_cells(*loaded).value(), loaded->revision);
    services_.settings_control = control_;
  }

  // Runs one request through `router` with the fixture's services.
  AdminResponse call(const AdminRouter& router, SettingsCall call) {
    AdminRequest request;
    request.method = std::move(call.method);
    request.path = std::move(call.path);
    request.body = std::move(call.body);
    if (request.method != "GET") {
      request.headers.set("content-type", call.content_type);
    }
    if (call.if_match) {
      request.headers.set("if-match", *call.if_match);
    }
    request.admin = std::move(call.admin);
    request.services = std::make_shared<const AdminServices>(services_);
    return run_coro(io_, [&] { return router.handle(std::move(request)); });
  }

  AdminResponse get(const AdminRouter& router, std::string path) {
    return call(router, SettingsCall{"GET", std::move(path)});
  }

  // The stored OpenNap settings revision.
  std::uint64_t stored_revision() {
    return load_open_nap_settings(db_.database()).value().revision;
  }

  // Sets `key` of the stored runtime document to `sql_value`, an SQL expression (a quoted
  // text, a number or a json(...) call).
  void set_runtime(std::string_view key, std::string_view sql_value) {
    db_.exec("UPDATE app_settings SET json_value = json_set(json_value, '$." + std::string(key) +
             "', " + std::string(sql_value) + ") WHERE section = 'open_nap_runtime'");
  }

  // Makes every settings load fail: a runtime document the loader cannot read.
  void break_settings() {
    db_.exec("UPDATE app_settings SET json_value = 'not json' WHERE section = 'open_nap_runtime'");
  }

  AccountDatabase db_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<OpenNapSettingsControl> control_;
  AdminServices services_;
};

} // namespace kestrum::testing
