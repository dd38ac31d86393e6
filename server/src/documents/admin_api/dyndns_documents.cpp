/*
 * Describes the request bodies of the dynamic DNS routes as strict key tables, each built on first
 * use and then shared. The account body differs from the rest in holding a secret, which its table
 * keeps out of written text and its printer therefore keeps out of printed text.
 */
#include "documents/admin_api/dyndns_documents.hpp"

#include <ostream>

namespace kestrum::admin_api {

const JsonDocumentType<AccountDocument>& AccountDocument::json_type() {
  using D = AccountDocument;
  // The password is read like any other key, but never_written keeps it from going back out
  // through this table.
  static const JsonDocumentType<D> type("AccountDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::email>("email"),
                                            json_field<&D::password>("password").never_written(),
                                        });
  return type;
}

// GoogleTest looks for a function of this name and shape to show a value. Going through
// json_to_text makes the never_written mark apply here too; streaming the members directly would
// bypass it. Two documents that differ in password alone compare unequal yet print alike.
void PrintTo(const AccountDocument& document, std::ostream* out) {
  *out << "AccountDocument " << json_to_text(document);
}

const JsonDocumentType<RegistrationDocument>& RegistrationDocument::json_type() {
  using D = RegistrationDocument;
  // Takes no password, so an account body sent here is refused.
  static const JsonDocumentType<D> type("RegistrationDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::email>("email"),
                                            json_field<&D::locale>("locale"),
                                        });
  return type;
}

const JsonDocumentType<NewHostDocument>& NewHostDocument::json_type() {
  using D = NewHostDocument;
  static const JsonDocumentType<D> type("NewHostDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::domain>("domain"),
                                        });
  return type;
}

const JsonDocumentType<HostDocument>& HostDocument::json_type() {
  using D = HostDocument;
  static const JsonDocumentType<D> type("HostDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::fqdns>("fqdns")});
  return type;
}

const JsonDocumentType<RegisterIpv6Document>& RegisterIpv6Document::json_type() {
  using D = RegisterIpv6Document;
  // The member's default of false does not stand in for a missing key: {} is refused.
  static const JsonDocumentType<D> type("RegisterIpv6Document", JsonUnknownKeys::Reject,
                                        {json_field<&D::register_ipv6>("registerIpv6")});
  return type;
}

} // namespace kestrum::admin_api
