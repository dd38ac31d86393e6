// An administration import of 10,000 users from the earlier server: the passwords
// prepared (Argon2id hash and seal of each, the job's slow part) and the selection
// written into a served main database in its one transaction. Each run uses a fresh
// data root under the system temporary folder; items_per_second is users per second.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "import/writing/vantrel_import_write.hpp"
#include "import/writing/vantrel_selection.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kImportedUsers = 10000;
// A fixed time for the selection, so that its outcome does not vary with the clock.
constexpr std::int64_t kBenchNow = 1'750'000'000;

std::vector<std::uint8_t> bench_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Builds the three files in memory; only "users" has entries, the other two just enough to be
// present. User 42 gets the password "pw42abcdefghijkl": the number makes each password different,
// and the suffix brings the shortest to 15 characters.
kestrum::ReviewedFiles reviewed_installation() {
  std::string users = "# version 3\r\n";
  for (int i = 0; i < kImportedUsers; ++i) {
    users += "user" + std::to_string(i) + " pw" + std::to_string(i) +
             "abcdefghijkl 1 10 20 192.0.2.7 1700000000 0 -50 x y z\r\n";
  }
  kestrum::ReviewedFiles files;
  files["users"] = bench_bytes(users);
  files["servers"] = bench_bytes("# Version 2\r\n");
  files["config"] = bench_bytes("[Server]\r\nReportHost=bench.example\r\n");
  return files;
}

// A served data root of its own, removed when the run ends.
struct BenchRoot {
  // The process id separates concurrent processes and the clock count separates roots within one,
  // as ApplyImportedUsers holds two at a time. This member must stay declared before `database`,
  // whose initializer uses it.
  fs::path path = fs::temp_directory_path() /
                  ("kestrum-import-bench-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  kestrum::Database database = [this] {
    fs::create_directories(path);
    auto opened = kestrum::Database::open(path / "main.sqlite");
    if (!opened || !kestrum::load_or_initialize_open_nap_settings(*opened, "bench.example")) {
      throw std::runtime_error("bench database");
    }
    // `*opened` is an lvalue, so without the move the return would ask for a copy.
    return std::move(*opened);
  }();
  ~BenchRoot() {
    // The error_code form reports a failed removal instead of throwing, which would end the
    // process if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

kestrum::VantrelImportSelection select_all(const kestrum::ReviewedFiles& files,
                                           const kestrum::Database& database) {
  auto selection = kestrum::select_vantrel_import(files, {kestrum::ImportTarget::Users},
                                                  database, kBenchNow);
  // The count is checked so that a user line refused by the selection stops the benchmark, rather
  // than letting it report a rate for 10,000 users after handling fewer. The first test must come
  // first, as the second dereferences the result.
  if (!selection || selection->users->selected.size() != kImportedUsers) {
    throw std::runtime_error("bench selection");
  }
  return std::move(*selection);
}

void PrepareImportPasswords(benchmark::State& state) {
  const auto files = reviewed_installation();
  for (auto _ : state) {
    // Creating the root, selecting the users and obtaining the secret happen with the clock
    // stopped; timing resumes just before the passwords are prepared.
    state.PauseTiming();
    BenchRoot root;
    const auto selection = select_all(files, root.database);
    const auto cipher = kestrum::get_or_create_application_secret(root.database).value();
    state.ResumeTiming();
    auto prepared = kestrum::prepare_import_passwords(selection, cipher);
    if (!prepared) {
      state.SkipWithError("preparing failed");
      return;
    }
    benchmark::DoNotOptimize(prepared);
  }
  state.SetItemsProcessed(state.iterations() * kImportedUsers);
}
// Real time makes items_per_second follow the wall clock; the default CPU time covers the
// benchmark's main thread alone. One iteration suffices for a step measured in seconds.
BENCHMARK(PrepareImportPasswords)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void ApplyImportedUsers(benchmark::State& state) {
  const auto files = reviewed_installation();
  // One preparation serves every run: the passwords do not depend on the database.
  BenchRoot first;
  const auto prepared_on = select_all(files, first.database);
  // The passwords are prepared with this cipher, so the same one is handed to every write below,
  // although each write goes to another root's database.
  const auto cipher = kestrum::get_or_create_application_secret(first.database).value();
  const auto passwords = kestrum::prepare_import_passwords(prepared_on, cipher).value();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty root, since a second import would meet the users that the
    // first one wrote.
    BenchRoot root;
    const auto selection = select_all(files, root.database);
    // The report is built before timing resumes, so its cost stays apart from that of the
    // transaction.
    const kestrum::JsonValue report = kestrum::build_vantrel_import_report(selection, "bench");
    state.ResumeTiming();
    auto written = kestrum::run_import_users_transaction(root.database, cipher, selection,
                                                         passwords, report, "bench");
    if (!written) {
      state.SkipWithError("writing failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kImportedUsers);
}
BENCHMARK(ApplyImportedUsers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
