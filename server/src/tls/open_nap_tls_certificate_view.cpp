#include "tls/open_nap_tls_certificate_view.hpp"

#include "admin_https/sha256_hex.hpp"
#include "json/json_codec.hpp"
#include "persistence/access/ban_times.hpp"
#include "tls/certificate_der.hpp"

namespace kestrum {

const JsonDocumentType<TlsCertificateRecord>& TlsCertificateRecord::json_type() {
  using D = TlsCertificateRecord;
  static const JsonDocumentType<D> type("TlsCertificateRecord", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::kind>("kind"),
                                            json_field<&D::fingerprint>("fingerprint"),
                                            json_field<&D::not_after>("notAfter"),
                                        });
  return type;
}

const JsonDocumentType<OpenNapTlsCertificateView>& OpenNapTlsCertificateView::json_type() {
  using D = OpenNapTlsCertificateView;
  static const JsonDocumentType<D> type("OpenNapTlsCertificateView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::state>("state"),
                                            json_field<&D::certificate>("certificate"),
                                        });
  return type;
}

std::optional<TlsCertificateRecord> tls_certificate_record(TlsCertificateViewKind kind,
                                                           std::string_view der) {
  const std::optional<std::int64_t> not_after = certificate_der_not_after(der);
  if (!not_after) {
    return std::nullopt;
  }
  return TlsCertificateRecord{kind, sha256_hex(der),
                              format_utc_timestamp(*not_after).value_or(std::string())};
}

OpenNapTlsCertificateView
build_tls_certificate_view(const std::shared_ptr<const OpenNapTlsRuntime>& runtime,
                           std::int64_t now) {
  OpenNapTlsCertificateView view;
  if (runtime == nullptr) {
    return view;
  }
  const LookupResult chosen = runtime->resolver->lookup(now);
  if (chosen.certified_key != nullptr && chosen.kind != LookupResult::Kind::NoCertificate) {
    const auto kind = chosen.kind == LookupResult::Kind::Provider
                          ? TlsCertificateViewKind::Skerrow
                          : TlsCertificateViewKind::SelfSigned;
    view.certificate =
        tls_certificate_record(kind, certificate_der_bytes(chosen.certified_key->leaf()));
  }
  if (!runtime->enabled.load()) {
    view.state = TlsCertificateViewState::Disabled;
  } else {
    view.state =
        view.certificate ? TlsCertificateViewState::Ready : TlsCertificateViewState::NotReady;
  }
  return view;
}

std::string write_tls_certificate_view(const OpenNapTlsCertificateView& view) {
  return json_to_text(view);
}

} // namespace kestrum
