#pragma once

// Certificates made with OpenSSL for the administration HTTPS tests: an EC P-256 key,
// a self-issued leaf with the given DNS names, and validity times either as Unix
// seconds (OpenSSL picks UTCTime up to 2049, else GeneralizedTime) or as the exact
// DER time texts to write.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrum::test {

struct TestCertificateShape {
  std::vector<std::string> dns_names{"admin.example.net"};
  std::int64_t not_before = 1'700'000'000;
  std::int64_t not_after = 1'900'000'000;
  // When set, written as they are (13 characters: UTCTime, else GeneralizedTime).
  std::optional<std::string> not_before_text;
  std::optional<std::string> not_after_text;
};

// A certificate shape for `names` valid from `not_before` to `not_after`.
inline TestCertificateShape certificate_shape(std::vector<std::string> names,
                                            std::int64_t not_before = 1'700'000'000,
                                            std::int64_t not_after = 1'900'000'000) {
  TestCertificateShape shape;
  shape.dns_names = std::move(names);
  shape.not_before = not_before;
  shape.not_after = not_after;
  return shape;
}

// A certificate shape for "admin.example.net" with validity times written as these DER texts.
inline TestCertificateShape certificate_shape_texts(std::string not_before, std::string not_after) {
  TestCertificateShape shape;
  shape.not_before_text = std::move(not_before);
  shape.not_after_text = std::move(not_after);
  return shape;
}

struct TestCertificate {
  std::string chain_pem;
  std::string key_pem;
};

inline std::string test_bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::shared_ptr<EVP_PKEY> make_test_key() {
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                   EVP_PKEY_free);
}

inline std::string test_key_pem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return test_bio_text(bio.get());
}

inline std::string test_certificate_pem(const TestCertificateShape& shape, EVP_PKEY* key) {
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 42);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kestrum test"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  if (shape.not_before_text) {
    ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), shape.not_before_text->c_str());
  } else {
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(shape.not_before));
  }
  if (shape.not_after_text) {
    ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), shape.not_after_text->c_str());
  } else {
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(shape.not_after));
  }
  X509_set_pubkey(certificate.get(), key);
  if (!shape.dns_names.empty()) {
    std::string names;
    for (const std::string& dns : shape.dns_names) {
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate.get(), key, EVP_sha256());
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), certificate.get());
  return test_bio_text(bio.get());
}

inline TestCertificate make_test_certificate(const TestCertificateShape& shape = {}) {
  const auto key = make_test_key();
  return TestCertificate{test_certificate_pem(shape, key.get()), test_key_pem(key.get())};
}

} // namespace kestrum::test
