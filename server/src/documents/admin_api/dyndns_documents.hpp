#pragma once

// The request documents of the dynamic DNS provider routes; every key required, unknown
// keys refused, nothing checked beyond the JSON types (the provider judges the values):
//   AccountDocument       email, password (secret: never written, never printed)
//   RegistrationDocument  email, locale
//   NewHostDocument       hostname (without the domain), domain
//   HostDocument          fqdns [text], order and repeats kept
//   RegisterIpv6Document  registerIpv6 bool
// The availability check's query string is AvailabilityQuery (query_documents.hpp).
// Pure.

#include <iosfwd>
#include <string>
#include <vector>

#include "documents/admin_api/secret_text.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct AccountDocument {
  std::string email;
  SecretText password;

  friend bool operator==(const AccountDocument&, const AccountDocument&) = default;
  friend void PrintTo(const AccountDocument& document, std::ostream* out);
  static const JsonDocumentType<AccountDocument>& json_type();
};

struct RegistrationDocument {
  std::string email;
  std::string locale;

  friend bool operator==(const RegistrationDocument&, const RegistrationDocument&) = default;
  static const JsonDocumentType<RegistrationDocument>& json_type();
};

struct NewHostDocument {
  std::string hostname;
  std::string domain;

  friend bool operator==(const NewHostDocument&, const NewHostDocument&) = default;
  static const JsonDocumentType<NewHostDocument>& json_type();
};

struct HostDocument {
  std::vector<std::string> fqdns;

  friend bool operator==(const HostDocument&, const HostDocument&) = default;
  static const JsonDocumentType<HostDocument>& json_type();
};

struct RegisterIpv6Document {
  bool register_ipv6 = false;

  friend bool operator==(const RegisterIpv6Document&, const RegisterIpv6Document&) = default;
  static const JsonDocumentType<RegisterIpv6Document>& json_type();
};

} // namespace kestrum::admin_api
