/*
 * Defines the JSON form of the settings families, as strict tables built on first use. The same
 * table serves both directions: it reads the body of a PUT and writes the members of the answer.
 * Keys marked with json_answer_key belong to the answer alone; they are tolerated on reading but
 * have no member behind them, so they affect neither the stored values nor equality.
 */
#include "documents/admin_api/family_documents.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<SentPayload>& SentPayload::json_type() {
  using D = SentPayload;
  // Written as a nested object by family_document_text, which drops the closing brace of the
  // finished document and appends this one. With size 120 and limit 400 the text ends in
  // ,"sentPayload":{"size":120,"limit":400}}.
  static const JsonDocumentType<D> type("SentPayload", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::size>("size"),
                                            json_field<&D::limit>("limit"),
                                        });
  return type;
}

const JsonDocumentType<LevelNamesDocument>& LevelNamesDocument::json_type() {
  using D = LevelNamesDocument;
  // The count of names is not checked in this table; it comes from the member's type,
  // RoleDisplayNames.
  static const JsonDocumentType<D> type("LevelNamesDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::role_display_names>("roleDisplayNames")});
  return type;
}

const JsonDocumentType<AnnouncementDocument>& AnnouncementDocument::json_type() {
  using D = AnnouncementDocument;
  // The two numbers differ in width: 65536 is one too many for intervalDays but fits
  // maxDeliveries. Without the sentPayload entry, Reject would refuse a client that edits the
  // answer and sends it back.
  static const JsonDocumentType<D> type("AnnouncementDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::interval_days>("intervalDays"),
                                            json_field<&D::max_deliveries>("maxDeliveries"),
                                            json_field<&D::sender>("sender"),
                                            json_field<&D::body>("body"),
                                            json_answer_key<D>("sentPayload"),
                                        });
  return type;
}

const JsonDocumentType<Local2GlobalDocument>& Local2GlobalDocument::json_type() {
  using D = Local2GlobalDocument;
  // The codec is named explicitly so that the address travels as text. The outer codec handles
  // absent and null, and the inner one sees only a value that is present. In the sequence form the
  // order of the fields is their position, so [true,null] means no address, while [true] is
  // refused.
  static const JsonDocumentType<D> type(
      "Local2GlobalDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::moderator_only>("moderatorOnly"),
          json_field<&D::external_address, JsonOptionalCodec<Ipv4Octets, JsonIpv4ValueCodec>>(
              "externalAddress"),
      });
  return type;
}

const JsonDocumentType<OpenNapTlsDocument>& OpenNapTlsDocument::json_type() {
  using D = OpenNapTlsDocument;
  // Because the key is required, an empty object is refused and cannot switch the setting off by
  // accident.
  static const JsonDocumentType<D> type("OpenNapTlsDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::enabled>("enabled")});
  return type;
}

const JsonDocumentType<LoginNoticeDocument>& LoginNoticeDocument::json_type() {
  using D = LoginNoticeDocument;
  // An announcement body does not fit here, although it has all three of these members: its
  // intervalDays and maxDeliveries are unknown keys and are refused.
  static const JsonDocumentType<D> type("LoginNoticeDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::sender>("sender"),
                                            json_field<&D::body>("body"),
                                            json_answer_key<D>("sentPayload"),
                                        });
  return type;
}

const JsonDocumentType<MotdDocument>& MotdDocument::json_type() {
  using D = MotdDocument;
  // Since the answer key is ignored whatever its value, {"body":"hi","sentPayload":null} reads the
  // same as {"body":"hi"}.
  static const JsonDocumentType<D> type("MotdDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::body>("body"),
                                            json_answer_key<D>("sentPayload"),
                                        });
  return type;
}

const JsonDocumentType<ServerNameDocument>& ServerNameDocument::json_type() {
  using D = ServerNameDocument;
  // A client may send restartRequired back, but it cannot set anything with it, as no member
  // receives the value.
  static const JsonDocumentType<D> type("ServerNameDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::server_name>("serverName"),
                                            json_field<&D::display_name>("displayName"),
                                            json_answer_key<D>("restartRequired"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
