// One user's link user record (8013) in each dialect: encoding it (with the credential
// and, on Kestrum links, the extension of two terminals and figures) and decoding it
// back as the receiving side does. Reported as records per second.

#include <string>

#include <benchmark/benchmark.h>

#include "links/frames/link_user_record.hpp"

namespace {

using kestrum::LinkDialect;

kestrum::LinkUserSyncRecord bench_record() {
  kestrum::LinkUserSyncRecord record;
  record.name = "bench_user_0042";
  record.client = "WinMX v3.54 beta";
  record.level = 1;
  record.ipv4 = 0xC6336401;
  record.data_port = 6699;
  record.counter_a = 12345;
  record.counter_b = 678;
  record.counter_c = 2;
  record.counter_d = 1;
  record.counter_e = 3;
  record.counter_f = -1;
  record.link_speed = 8;
  record.counter_g = 4321;
  record.origin_handle = 12;
  record.counter_h = 1700000000;
  record.tail = 250;
  kestrum::UserExtensionFields extension;
  extension.kind = 1;
  extension.balance_time = 1700000000000;
  extension.terminals = {{kestrum::parse_ip_address("198.51.100.1"), 6699, "WinMX v3.54", 1},
                         {kestrum::parse_ip_address("2001:db8::7"), 6257, "kestrum client", 2}};
  extension.arrival_time = 1700000000;
  extension.figures = kestrum::ExtensionFigures{{12345, 678, 2, 4321}, std::nullopt};
  record.extension = extension;
  return record;
}

kestrum::LinkCredentialText bench_credential() {
  std::string text = "C3A1F09B2E7D4A6B8C";
  return {kestrum::SecretBytes::take(text), false};
}

void BM_EncodeLinkUserRecord(benchmark::State& state) {
  const auto dialect = static_cast<LinkDialect>(state.range(0));
  const kestrum::LinkUserSyncRecord record = bench_record();
  const kestrum::LinkCredentialText credential = bench_credential();
  for (auto _ : state) {
    auto frame = kestrum::encode_link_user_record(record, credential, dialect);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(kestrum::link_dialect_name(dialect)));
}

void BM_DecodeLinkUserRecord(benchmark::State& state) {
  const auto dialect = static_cast<LinkDialect>(state.range(0));
  const auto frame = kestrum::encode_link_user_record(bench_record(), bench_credential(), dialect);
  for (auto _ : state) {
    auto record = kestrum::decode_link_user_record(*frame, true, dialect);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(kestrum::link_dialect_name(dialect)));
}

} // namespace

BENCHMARK(BM_EncodeLinkUserRecord)->DenseRange(0, 3);
BENCHMARK(BM_DecodeLinkUserRecord)->DenseRange(0, 3);

BENCHMARK_MAIN();
