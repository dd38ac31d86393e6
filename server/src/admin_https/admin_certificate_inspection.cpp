#include "admin_https/admin_certificate_inspection.hpp"

#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "admin_https/sha256_hex.hpp"
#include "core/openssl_owners.hpp"
#include "core/unix_time.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerVersion = 0xA0;
constexpr std::uint8_t kDerUtcTime = 23;
constexpr std::uint8_t kDerGeneralizedTime = 24;

struct BioFree {
  void operator()(BIO* value) const noexcept { BIO_free(value); }
};

unsigned der_two_digits(std::span<const std::uint8_t> text, std::size_t at) noexcept {
  return static_cast<unsigned>(text[at] - '0') * 10 + static_cast<unsigned>(text[at + 1] - '0');
}

// One PEM section: its label and its decoded bytes.
struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every PEM section of `text`, in order; none when a section is malformed. Key bytes
// pass through here, so the decoded buffers OpenSSL hands out are cleansed before they
// are freed.
std::optional<std::vector<PemSection>> read_pem_sections(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return std::nullopt;
  }
  std::vector<PemSection> sections;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // The end of the text shows as "no start line"; anything else is a broken section.
      if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        return sections;
      }
      return std::nullopt;
    }
    PemSection section;
    section.label = name;
    section.der.assign(data, data + length);
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    sections.push_back(std::move(section));
  }
}

void wipe_sections(std::vector<PemSection>& sections) noexcept {
  for (PemSection& section : sections) {
    OPENSSL_cleanse(section.der.data(), section.der.size());
  }
}

std::shared_ptr<X509> x509_from_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr || cursor != der.data() + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return std::shared_ptr<X509>(certificate, X509Free{});
}

// A SEQUENCE with content, as the walk demands of the certificate and its tbs part.
std::optional<DerElement> der_sequence(std::span<const std::uint8_t> bytes) noexcept {
  auto element = parse_der_element(bytes);
  if (!element || element->tag != kDerSequence || element->content.empty()) {
    return std::nullopt;
  }
  return element;
}

} // namespace

std::string_view certificate_rejection_name(CertificateRejection reason) noexcept {
  switch (reason) {
  case CertificateRejection::Unreadable:
    return "Unreadable";
  case CertificateRejection::Rejected:
    return "Rejected";
  case CertificateRejection::Expired:
    return "Expired";
  case CertificateRejection::NotYetValid:
    return "NotYetValid";
  case CertificateRejection::WrongHost:
    return "WrongHost";
  }
  return "Unreadable";
}

std::optional<DerElement> parse_der_element(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 2) {
    return std::nullopt;
  }
  std::size_t header = 2;
  std::uint64_t length = bytes[1];
  if (bytes[1] >= 0x80) {
    const std::size_t count = bytes[1] & 0x7F;
    if (count < 1 || count > 4 || bytes.size() < 2 + count) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | bytes[2 + i];
    }
    header += count;
  }
  if (length > bytes.size() - header) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(length);
  return DerElement{bytes[0], bytes.subspan(header, size), bytes.subspan(header + size)};
}

std::optional<std::int64_t> parse_der_time(std::uint8_t tag,
                                           std::span<const std::uint8_t> content) noexcept {
  std::size_t year_digits = 0;
  if (tag == kDerUtcTime) {
    year_digits = 2;
  } else if (tag == kDerGeneralizedTime) {
    year_digits = 4;
  } else {
    return std::nullopt;
  }
  // Only ASCII digits and the final "Z" are accepted, so the UTF-8 rule holds by itself.
  if (content.size() != year_digits + 11 || content.back() != 'Z') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < content.size(); ++i) {
    if (content[i] < '0' || content[i] > '9') {
      return std::nullopt;
    }
  }
  std::int64_t year = 0;
  if (year_digits == 2) {
    const unsigned short_year = der_two_digits(content, 0);
    year = short_year < 50 ? 2000 + short_year : 1900 + short_year;
  } else {
    year = der_two_digits(content, 0) * 100 + der_two_digits(content, 2);
  }
  const unsigned month = der_two_digits(content, year_digits);
  const unsigned day = der_two_digits(content, year_digits + 2);
  const unsigned hours = der_two_digits(content, year_digits + 4);
  const unsigned minutes = der_two_digits(content, year_digits + 6);
  const unsigned seconds = der_two_digits(content, year_digits + 8);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hours >= 24 || minutes >= 60 || seconds >= 60) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
}

std::optional<CertificateValidity>
read_certificate_validity(std::span<const std::uint8_t> der) noexcept {
  const auto certificate = der_sequence(der);
  if (!certificate) {
    return std::nullopt;
  }
  const auto tbs = der_sequence(certificate->content);
  if (!tbs) {
    return std::nullopt;
  }
  auto element = parse_der_element(tbs->content);
  if (element && element->tag == kDerVersion) {
    element = parse_der_element(element->rest);
  }
  if (!element || element->tag != kDerInteger) {
    return std::nullopt;
  }
  // Signature algorithm, issuer, validity: three SEQUENCEs in a row.
  std::optional<DerElement> validity;
  std::span<const std::uint8_t> rest = element->rest;
  for (int i = 0; i < 3; ++i) {
    validity = parse_der_element(rest);
    if (!validity || validity->tag != kDerSequence) {
      return std::nullopt;
    }
    rest = validity->rest;
  }
  const auto start = parse_der_element(validity->content);
  if (!start) {
    return std::nullopt;
  }
  const auto end = parse_der_element(start->rest);
  if (!end) {
    return std::nullopt;
  }
  const auto not_before = parse_der_time(start->tag, start->content);
  const auto not_after = parse_der_time(end->tag, end->content);
  if (!not_before || !not_after) {
    return std::nullopt;
  }
  return CertificateValidity{*not_before, *not_after};
}

bool is_valid_dns_host_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      const char c = host[i];
      if (!encoding::is_ascii_alnum(c) && c != '-') {
        return false;
      }
      continue;
    }
    const std::string_view label = host.substr(label_start, i - label_start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    label_start = i + 1;
  }
  return true;
}

std::expected<InspectedCertificate, CertificateRejection>
inspect_certificate(std::string_view chain_pem, std::string_view key_pem, std::string_view host,
                    std::int64_t now) {
  auto chain_sections = read_pem_sections(chain_pem);
  if (!chain_sections) {
    return std::unexpected(CertificateRejection::Unreadable);
  }
  std::vector<const std::vector<std::uint8_t>*> certificates;
  for (const PemSection& section : *chain_sections) {
    if (section.label == "CERTIFICATE") {
      certificates.push_back(&section.der);
    }
  }
  if (certificates.empty()) {
    return std::unexpected(CertificateRejection::Unreadable);
  }
  const std::vector<std::uint8_t>& leaf_der = *certificates.front();
  const auto validity = read_certificate_validity(leaf_der);
  if (!validity) {
    return std::unexpected(CertificateRejection::Unreadable);
  }
  InspectedCertificate inspected;
  inspected.fingerprint =
      sha256_hex(std::string_view(reinterpret_cast<const char*>(leaf_der.data()), leaf_der.size()));
  inspected.not_before = validity->not_before;
  inspected.not_after = validity->not_after;
  if (now >= validity->not_after) {
    return std::unexpected(CertificateRejection::Expired);
  }
  if (now < validity->not_before) {
    return std::unexpected(CertificateRejection::NotYetValid);
  }
  if (!is_valid_dns_host_name(host)) {
    return std::unexpected(CertificateRejection::WrongHost);
  }
  std::shared_ptr<X509> leaf = x509_from_der(leaf_der);
  if (!leaf) {
    return std::unexpected(CertificateRejection::Unreadable);
  }
  // Subject alternative names only: a name in the subject's common name does not count.
  if (X509_check_host(leaf.get(), host.data(), host.size(),
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      nullptr) != 1) {
    return std::unexpected(CertificateRejection::WrongHost);
  }
  inspected.certified.leaf = leaf;
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    std::shared_ptr<X509> intermediate = x509_from_der(*certificates[i]);
    if (!intermediate) {
      return std::unexpected(CertificateRejection::Rejected);
    }
    inspected.certified.intermediates.push_back(std::move(intermediate));
  }

  auto key_sections = read_pem_sections(key_pem);
  if (!key_sections) {
    return std::unexpected(CertificateRejection::Unreadable);
  }
  const PemSection* key_section = nullptr;
  for (const PemSection& section : *key_sections) {
    if (section.label == "PRIVATE KEY" || section.label == "RSA PRIVATE KEY" ||
        section.label == "EC PRIVATE KEY") {
      key_section = &section;
      break;
    }
  }
  if (key_section == nullptr) {
    wipe_sections(*key_sections);
    return std::unexpected(CertificateRejection::Unreadable);
  }
  const unsigned char* cursor = key_section->der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_section->der.size()));
  wipe_sections(*key_sections);
  ERR_clear_error();
  if (key == nullptr) {
    return std::unexpected(CertificateRejection::Rejected);
  }
  inspected.certified.key = std::shared_ptr<EVP_PKEY>(key, EvpPkeyFree{});
  if (X509_check_private_key(leaf.get(), key) != 1) {
    ERR_clear_error();
    return std::unexpected(CertificateRejection::Rejected);
  }
  return inspected;
}

} // namespace kestrum
