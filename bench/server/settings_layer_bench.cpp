// What the family revision layer adds to a settings page's read and write: the UPnP
// page read and saved through the bare routes and through the layer, over a real main
// database in a scratch folder (each read loads the settings, each save stores them).
//
//   kestrum_settings_bench [--benchmark_filter=...]
//
// The layered save pays one more settings load (the layer's look-up) and the JSON
// rewrites; the layered read pays the rewrite of its answer.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "admin/admin_router.hpp"
#include "admin/admin_services.hpp"
#include "admin/settings/family_revision_layer.hpp"
#include "admin/settings/settings_read_routes.hpp"
#include "admin/settings/settings_write_routes.hpp"
#include "async/blocking_pool.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kBenchUpnp = "/api/v1/admin/settings/upnp";

// A main database with the default settings, its live control and both routers.
class SettingsBench {
public:
  SettingsBench() : folder_(fs::temp_directory_path() / ("kestrum-settings-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    database_.emplace(Database::open(folder_ / "main.sqlite").value());
    const OpenNapSettings settings =
        load_or_initialize_open_nap_settings(*database_, "bench.example").value();
    services_.settings_control = std::make_shared<OpenNapSettingsControl>(
        *database_, new_live_settings_cells(settings).value(), settings.revision);
    for (AdminRouter* router : {&bare_, &layered_}) {
      router->merge(settings_read_router(SettingsRouteState{&pool_}));
      router->merge(settings_write_routes(SettingsRouteState{&pool_}));
      router->services(std::make_shared<const AdminServices>(services_));
    }
    install_family_revision_layer(layered_);
  }
  ~SettingsBench() {
    services_ = {};
    database_.reset();
    fs::remove_all(folder_);
  }

  AdminResponse run(const AdminRouter& router, AdminRequest request) {
    std::optional<AdminResponse> answer;
    std::exception_ptr failure;
    auto work = [&]() -> asio::awaitable<void> { answer = co_await router.handle(std::move(request)); };
    asio::co_spawn(io_, work(), [&](std::exception_ptr e) { failure = e; });
    io_.run();
    io_.restart();
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*answer);
  }

  static AdminRequest request(std::string method, std::string body = {},
                              std::optional<std::string> if_match = {}) {
    AdminRequest request;
    request.method = std::move(method);
    request.path = std::string(kBenchUpnp);
    request.admin = AuthenticatedAdmin{};
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    if (if_match) {
      request.headers.set("if-match", *if_match);
    }
    return request;
  }

  // The "revision" of an answer, as the next save quotes it.
  static std::string revision_of(const AdminResponse& answer) {
    const JsonValue document = JsonValue::from_json_text(answer.body).value();
    return std::to_string(*document.if_object()->at("revision").if_unsigned());
  }

  AdminRouter bare_;
  AdminRouter layered_;

private:
  fs::path folder_;
  std::optional<Database> database_;
  asio::io_context io_;
  BlockingPool pool_{2};
  AdminServices services_;
};

void read_page(benchmark::State& state, bool layered) {
  SettingsBench bench;
  const AdminRouter& router = layered ? bench.layered_ : bench.bare_;
  for (auto _ : state) {
    AdminResponse answer = bench.run(router, SettingsBench::request("GET"));
    benchmark::DoNotOptimize(answer.body.data());
  }
}

void save_page(benchmark::State& state, bool layered) {
  SettingsBench bench;
  const AdminRouter& router = layered ? bench.layered_ : bench.bare_;
  std::string revision = SettingsBench::revision_of(bench.run(router, SettingsBench::request("GET")));
  bool enabled = false;
  for (auto _ : state) {
    enabled = !enabled;
    AdminResponse answer = bench.run(
        router, SettingsBench::request("PUT", enabled ? R"({"enabled":true})" : R"({"enabled":false})",
                                       revision));
    if (answer.status != 200) {
      state.SkipWithError("the save was refused");
      return;
    }
    revision = SettingsBench::revision_of(answer);
  }
}

BENCHMARK_CAPTURE(read_page, bare, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_page, layered, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(save_page, bare, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(save_page, layered, true)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kestrum

BENCHMARK_MAIN();
