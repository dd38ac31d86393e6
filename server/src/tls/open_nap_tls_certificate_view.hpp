#pragma once

// The certificate status of OpenNap TLS as the administration API shows it: which
// certificate the listener would present now, and whether TLS is on.
//
// build_tls_certificate_view(runtime, now): the resolver's choice at `now` (Unix
// seconds; a provider certificate while valid, else the self-signed one while valid,
// else none). Its leaf, encoded as DER and read back for its notAfter, gives the
// certificate record: kind "skerrow" or "self_signed", the SHA-256 of the DER in
// lower-case hex, and the notAfter as format_utc_timestamp text (empty outside its
// range). No choice or an unreadable leaf leaves the record out. The state is "ready"
// or "not_ready" (with or without a record) while the switch is on, "disabled" while it
// is off (the record still shown). Without a runtime: "not_ready", no record.
//
// Written compact: {"state":W,"certificate":null|{"kind":K,"fingerprint":F,"notAfter":T}}.
// Thread-safe (the resolver takes its own locks).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tls/open_nap_tls_runtime.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum {

enum class TlsCertificateViewState : std::uint8_t { Ready, NotReady, Disabled };
enum class TlsCertificateViewKind : std::uint8_t { Skerrow, SelfSigned };

template <>
struct JsonWords<TlsCertificateViewState> {
  static constexpr std::array<std::string_view, 3> words{"ready", "not_ready", "disabled"};
};
template <>
struct JsonWords<TlsCertificateViewKind> {
  static constexpr std::array<std::string_view, 2> words{"skerrow", "self_signed"};
};

struct TlsCertificateRecord {
  TlsCertificateViewKind kind = TlsCertificateViewKind::SelfSigned;
  std::string fingerprint;
  std::string not_after;

  friend bool operator==(const TlsCertificateRecord&, const TlsCertificateRecord&) = default;
  static const JsonDocumentType<TlsCertificateRecord>& json_type();
};

struct OpenNapTlsCertificateView {
  TlsCertificateViewState state = TlsCertificateViewState::NotReady;
  std::optional<TlsCertificateRecord> certificate;

  friend bool operator==(const OpenNapTlsCertificateView&,
                         const OpenNapTlsCertificateView&) = default;
  static const JsonDocumentType<OpenNapTlsCertificateView>& json_type();
};

// The record of one DER certificate of `kind`; none when the DER cannot be read.
[[nodiscard]] std::optional<TlsCertificateRecord>
tls_certificate_record(TlsCertificateViewKind kind, std::string_view der);

[[nodiscard]] OpenNapTlsCertificateView
build_tls_certificate_view(const std::shared_ptr<const OpenNapTlsRuntime>& runtime,
                           std::int64_t now);

[[nodiscard]] std::string write_tls_certificate_view(const OpenNapTlsCertificateView& view);

} // namespace kestrum
