/*
 * Runs start_server_links against fakes and checks what it settles for: a full runtime with the
 * loaded servers, the same runtime without TLS, or a fallback runtime with no servers. A scripted
 * repository supplies the servers, FakeBuilder answers the topology and TLS questions, and the
 * runtime it returns remembers how it was built, which the tests read by casting the result back.
 * Diagnostic lines are captured and compared in full. Smaller tests pin down the certificate
 * resolver, the link number drawn from random bytes and the exception thrown when even the
 * fallback has no valid topology.
 */
#include "links/server_link_start.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "links/local_link_identity.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/scripted_link_configuration.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

using testing::ScriptedLinkConfiguration;

// Records which builder method made it: build fills parts and leaves fallback false, while
// build_fallback sets fallback and leaves parts empty.
class FakeRuntime final : public LinkRuntime {
public:
  bool fallback = false;
  std::optional<LinkRuntimeParts> parts;
};

class FakeTlsAcceptor final : public LinkTlsAcceptor {};

// Each start needs a new builder, because the topology answers depend on how many questions this
// object has already had.
class FakeBuilder final : public LinkRuntimeBuilder {
public:
  // Answers the first topology question only. When the snapshot cannot be loaded, that first
  // question comes from the fallback; when this is false in a start that gets as far as the
  // topology, the fallback asks second and gets empty_topology_valid.
  bool topology_valid = true;
  bool empty_topology_valid = true;
  bool tls_builds = true;
  std::optional<LinkCertificateResolver> resolver;

  std::optional<LinkTopology> topology_from_evidence(const LinkTopologyEvidence& evidence) override {
    const bool empty = evidence == LinkTopologyEvidence{};
    // The start asks about the snapshot's evidence first; the fallback about empty
    // evidence. Both are empty here, so the answers are told apart by call order.
    const bool valid = calls_++ == 0 ? topology_valid : empty_topology_valid;
    // Evidence with any content is refused whatever the flags say, so a start over the plain test
    // servers must arrive here with empty evidence or it ends in the fallback.
    if (!valid || !empty) {
      return std::nullopt;
    }
    return LinkTopology{};
  }
  std::shared_ptr<LinkTlsAcceptor> build_tls_acceptor(LinkCertificateResolver r) override {
    resolver = std::move(r);
    // Null stands for a TLS configuration that failed; the start is expected to go on and build
    // the runtime without an acceptor.
    return tls_builds ? std::make_shared<FakeTlsAcceptor>() : nullptr;
  }
  std::shared_ptr<LinkRuntime> build(LinkRuntimeParts parts) override {
    auto runtime = std::make_shared<FakeRuntime>();
    runtime->parts.emplace(std::move(parts));
    return runtime;
  }
  std::shared_ptr<LinkRuntime> build_fallback(LinkTopology) override {
    auto runtime = std::make_shared<FakeRuntime>();
    runtime->fallback = true;
    return runtime;
  }

private:
  int calls_ = 0;
};

class FakeTlsStore final : public TlsEntryStore {
public:
  std::shared_ptr<const TlsCertificateEntry> entry = std::make_shared<TlsCertificateEntry>();
  // Mutable because lookup is const and still has to record the times it was asked for.
  mutable std::vector<std::int64_t> asked;
  std::shared_ptr<const TlsCertificateEntry> lookup(std::int64_t unix_time) const override {
    asked.push_back(unix_time);
    return entry;
  }
};

LinkedServerEntry entry_for(std::string host) {
  LinkedServerEntry entry;
  // Copied before the next line moves from host; in the other order the key would be taken from a
  // moved-from string.
  entry.key = host;
  entry.host = std::move(host);
  entry.port = 8888;
  return entry;
}

// The expected lines include their line feed, since captured output is compared whole. The first
// three go with a fallback, while the TLS line goes with a runtime that is otherwise complete.
constexpr std::string_view kSettingsLine =
    "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable\n";
constexpr std::string_view kIdentityLine =
    "KESTRUM_SERVER_LINKS_DEGRADED error_id=local-link-identity-unavailable\n";
constexpr std::string_view kTopologyLine =
    "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-topology-invalid\n";
constexpr std::string_view kTlsLine =
    "KESTRUM_SERVER_LINKS_DEGRADED error_id=link-tls-unavailable\n";

// The defaults describe a start where everything works, so each row names only what it breaks and
// what then changes. Designated initialisers must follow the order of these fields. expect_tls is
// looked at only in rows that do not fall back.
struct StartCase {
  const char* name;
  bool load_fails = false;
  std::string server_name = "kestrum.example";
  std::string server_host = "203.0.113.5";
  std::vector<std::uint16_t> ports = {8888, 7777};
  bool random_fails = false;
  bool topology_valid = true;
  bool with_tls_store = true;
  bool tls_builds = true;
  bool expect_fallback = false;
  bool expect_tls = true;
  std::vector<std::string_view> lines{};
};

TEST(ServerLinkStart, FallsBackOrDegradesWithItsExactLine) {
  // Rows with an unusable port or host expect the fallback but no line at all. Ports {0, 8888}
  // fall back because only the first port counts. The bytes C2 85 are valid UTF-8 for the control
  // character U+0085, whereas FF can never occur in UTF-8, so the two rows test different checks.
  const std::vector<StartCase> cases = {
      {.name = "everything in place"},
      {.name = "snapshot load fails",
       .load_fails = true,
       .expect_fallback = true,
       .lines = {kSettingsLine}},
      {.name = "server name with a space",
       .server_name = "kestrum example",
       .expect_fallback = true,
       .lines = {kIdentityLine}},
      {.name = "server name with a control character",
       .server_name = "kestrum\x01",
       .expect_fallback = true,
       .lines = {kIdentityLine}},
      {.name = "random source fails",
       .random_fails = true,
       .expect_fallback = true,
       .lines = {kIdentityLine}},
      {.name = "topology invalid",
       .topology_valid = false,
       .expect_fallback = true,
       .lines = {kTopologyLine}},
      {.name = "no listener port", .ports = {}, .expect_fallback = true},
      {.name = "first listener port 0", .ports = {0, 8888}, .expect_fallback = true},
      {.name = "host with a double quote", .server_host = "bad\"host", .expect_fallback = true},
      {.name = "host with a line feed", .server_host = "bad\nhost", .expect_fallback = true},
      {.name = "host with a C1 control", .server_host = "bad\xc2\x85host", .expect_fallback = true},
      {.name = "host not UTF-8", .server_host = "bad\xffhost", .expect_fallback = true},
      {.name = "no link certificate store",
       .with_tls_store = false,
       .expect_tls = false,
       .lines = {kTlsLine}},
      {.name = "link TLS configuration fails",
       .tls_builds = false,
       .expect_tls = false,
       .lines = {kTlsLine}},
  };
  BlockingPool pool(2);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto repository = std::make_shared<ScriptedLinkConfiguration>();
    if (c.load_fails) {
      repository->answer(std::unexpected(LinkedServerStoreError{}));
    } else {
      repository->answer_enabled({entry_for("a.example"), entry_for("b.example")});
    }
    auto builder = std::make_shared<FakeBuilder>();
    builder->topology_valid = c.topology_valid;
    builder->tls_builds = c.tls_builds;
    auto tls_store = std::make_shared<FakeTlsStore>();
    std::vector<std::string> lines;
    // Installed before the start so that no line is missed, and declared after lines so that it is
    // removed before the vector it writes to is destroyed.
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });

    ServerLinkStartInputs inputs{
        .repository = repository,
        .server_name = c.server_name,
        .server_host = c.server_host,
        .listener_ports = c.ports,
        .handles = {.pool = &pool},
        .tls_store = c.with_tls_store ? tls_store : nullptr,
        .builder = builder,
    };
    // A source that returns false gives no link number, which must end in the identity line and
    // the fallback. In the other rows the inputs keep their default source.
    if (c.random_fails) {
      inputs.random = [](std::span<unsigned char>) { return false; };
    }
    // The inputs are moved into the start, so the checks below compare with the case and the local
    // pointers instead of reading inputs again.
    const ServerLinkStart started = testing::run_coro(io, [&]() -> asio::awaitable<ServerLinkStart> {
      co_return co_await start_server_links(std::move(inputs));
    });

    EXPECT_EQ(lines, std::vector<std::string>(c.lines.begin(), c.lines.end()));
    // Checked for every row, so the load has to happen even where the server name or the port
    // alone would force the fallback.
    ASSERT_NE(repository->load_thread(), std::nullopt);
    EXPECT_NE(*repository->load_thread(), std::this_thread::get_id())
        << "the configuration load runs on the pool";
    const auto* runtime = dynamic_cast<const FakeRuntime*>(started.runtime.get());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->fallback, c.expect_fallback);
    // The repository may have offered two servers, yet a fallback must report none. It carries no
    // parts either, so the remaining checks are skipped.
    if (c.expect_fallback) {
      EXPECT_TRUE(started.entries.empty());
      continue;
    }
    ASSERT_EQ(started.entries.size(), 2u);
    EXPECT_EQ(started.entries[0].key, "a.example");
    EXPECT_EQ(started.entries[1].key, "b.example");
    ASSERT_TRUE(runtime->parts.has_value());
    const LinkRuntimeParts& parts = *runtime->parts;
    EXPECT_EQ(parts.identity.software(), "KESTRUM 1.3.20");
    EXPECT_EQ(parts.identity.build(), "19");
    EXPECT_EQ(parts.identity.server_name(), c.server_name);
    EXPECT_EQ(parts.identity.extra(), "");
    // The first listener port is the one advertised: {8888, 7777} gives 8888.
    EXPECT_EQ(parts.endpoint, (AdvertisedLinkEndpoint{c.server_host, c.ports.front()}));
    // A missing acceptor is the only difference TLS trouble makes here; the entries and the other
    // parts are still required.
    EXPECT_EQ(parts.tls != nullptr, c.expect_tls);
    EXPECT_EQ(parts.repository, repository);
    ASSERT_NE(parts.inbound, nullptr);
    ASSERT_NE(parts.registered_sync, nullptr);
    ASSERT_NE(parts.command_handler, nullptr);
    EXPECT_EQ(parts.inbound->identity(), parts.identity);
    EXPECT_EQ(parts.registered_sync->repository(), repository);
    EXPECT_EQ(parts.inbound->handles().pool, &pool);
  }
}

TEST(ServerLinkStart, CertificateResolverAsksTheStoreForTheGivenTime) {
  auto store = std::make_shared<FakeTlsStore>();
  const auto resolver = make_link_certificate_resolver(store);
  EXPECT_EQ(resolver(1'700'000'000), store->entry);
  // Changing the entry after the resolver was made shows that it asks the store on every call and
  // does not keep the first answer.
  store->entry = nullptr;
  EXPECT_EQ(resolver(1'800'000'000), nullptr);
  EXPECT_EQ(store->asked, (std::vector<std::int64_t>{1'700'000'000, 1'800'000'000}));
}

TEST(ServerLinkStart, LinkNumberStaysInRange) {
  struct Case {
    std::uint16_t random;
    std::uint16_t number;
  };
  // The expected values follow random % 16382 + 1, which never gives 0. For example, 65535 - 4 *
  // 16382 = 7, so the number is 8, and 32764 is exactly twice 16382, so it gives 1.
  const std::vector<Case> cases = {
      {0, 1}, {1, 2}, {16381, 16382}, {16382, 1}, {16383, 2}, {32764, 1}, {65535, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_number_from_random(c.random), c.number) << c.random;
  }
  // The counter is wider than the 16-bit input on purpose: a 16-bit one would wrap from 65535 to 0
  // and the loop would never end.
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto number = link_number_from_random(static_cast<std::uint16_t>(v));
    ASSERT_GE(number, 1u) << v;
    ASSERT_LE(number, kMaxLinkNumber) << v;
  }
}

TEST(ServerLinkStart, LinkNumberComesFromTwoRandomBytes) {
  struct Case {
    std::array<unsigned char, 2> bytes;
    std::uint16_t number;
  };
  // Only the last row fixes the byte order. Read high byte first, 3F FE is 16382 and gives 1; read
  // the other way it would be 65087 and give 15942. The first two rows are the same in either
  // order.
  const std::vector<Case> cases = {
      {{0x00, 0x00}, 1},
      {{0xFF, 0xFF}, 8},
      {{0x3F, 0xFE}, 1}, // 16382
  };
  BlockingPool pool(1);
  for (const Case& c : cases) {
    asio::io_context io;
    auto repository = std::make_shared<ScriptedLinkConfiguration>();
    auto builder = std::make_shared<FakeBuilder>();
    const ScopedDiagnosticSink quiet([](std::string_view) {});
    ServerLinkStartInputs inputs{.repository = repository,
                                 .server_name = "kestrum",
                                 .server_host = "kestrum.example",
                                 .listener_ports = {8888},
                                 .handles = {.pool = &pool},
                                 .tls_store = std::make_shared<FakeTlsStore>(),
                                 .builder = builder,
                                 .random = [bytes = c.bytes](std::span<unsigned char> out) {
                                   std::copy(bytes.begin(), bytes.end(), out.begin());
                                   // Succeeds only when exactly two bytes are asked for. Any other
                                   // size counts as a failed source, which leads to the fallback,
                                   // and the check for parts below then fails.
                                   return out.size() == 2;
                                 }};
    const ServerLinkStart started = testing::run_coro(io, [&]() -> asio::awaitable<ServerLinkStart> {
      co_return co_await start_server_links(std::move(inputs));
    });
    const auto* runtime = dynamic_cast<const FakeRuntime*>(started.runtime.get());
    ASSERT_TRUE(runtime != nullptr && runtime->parts.has_value());
    EXPECT_EQ(runtime->parts->identity.link_number(), c.number);
  }
}

// Below the fallback there is nothing left to fall back to, so a refused empty topology must throw
// instead of yielding a null runtime.
TEST(ServerLinkStart, FallbackOverAnInvalidEmptyTopologyIsABrokenInvariant) {
  FakeBuilder builder;
  builder.topology_valid = false; // the first question is the fallback's own
  EXPECT_THROW((void)build_fallback_link_runtime(builder), std::logic_error);
}

} // namespace
} // namespace kestrum
