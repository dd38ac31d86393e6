#include "documents/admin_api/management_documents.hpp"

#include <ostream>

#include "json/json_uuid.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<RegisteredChannelDocument>& RegisteredChannelDocument::json_type() {
  using D = RegisteredChannelDocument;
  static const JsonDocumentType<D> type(
      "RegisteredChannelDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::name>("name"),
          json_field<&D::topic>("topic"),
          json_field<&D::is_private>("private"),
          json_field<&D::min_level>("minLevel"),
          json_field<&D::member_limit>("memberLimit").defaulted(),
          json_field<&D::anonymous>("anonymous").defaulted(),
          json_field<&D::moderated>("moderated").defaulted(),
          json_field<&D::topic_changeable>("topicChangeable").defaulted(),
      });
  return type;
}

const JsonDocumentType<RegisteredChannelNameDocument>& RegisteredChannelNameDocument::json_type() {
  using D = RegisteredChannelNameDocument;
  static const JsonDocumentType<D> type("RegisteredChannelNameDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::name>("name")});
  return type;
}

const JsonDocumentType<CreateRegisteredUserDocument>& CreateRegisteredUserDocument::json_type() {
  using D = CreateRegisteredUserDocument;
  static const JsonDocumentType<D> type("CreateRegisteredUserDocument", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::password>("password").never_written(),
                                            json_field<&D::level>("level"),
                                        });
  return type;
}

void PrintTo(const CreateRegisteredUserDocument& document, std::ostream* out) {
  *out << "CreateRegisteredUserDocument " << json_to_text(document);
}

const JsonDocumentType<RegisteredUserLevelDocument>& RegisteredUserLevelDocument::json_type() {
  using D = RegisteredUserLevelDocument;
  static const JsonDocumentType<D> type("RegisteredUserLevelDocument", JsonUnknownKeys::Skip,
                                        {json_field<&D::level>("level")});
  return type;
}

const JsonDocumentType<OnlineUserActionDocument>& OnlineUserActionDocument::json_type() {
  using D = OnlineUserActionDocument;
  static const JsonDocumentType<D> type("OnlineUserActionDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::action>("action"),
                                            json_field<&D::names>("names"),
                                            json_field<&D::level>("level").defaulted(),
                                            json_field<&D::reason>("reason").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<RegisteredUserActionDocument>& RegisteredUserActionDocument::json_type() {
  using D = RegisteredUserActionDocument;
  static const JsonDocumentType<D> type("RegisteredUserActionDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::action>("action"),
                                            json_field<&D::ids>("ids"),
                                            json_field<&D::level>("level"),
                                            json_field<&D::reason>("reason"),
                                        });
  return type;
}

const JsonDocumentType<UnbanDocument>& UnbanDocument::json_type() {
  using D = UnbanDocument;
  static const JsonDocumentType<D> type("UnbanDocument", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::ip_address>("ipAddress"),
                                            json_field<&D::reason>("reason").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<ChannelMotdDocument>& ChannelMotdDocument::json_type() {
  using D = ChannelMotdDocument;
  static const JsonDocumentType<D> type("ChannelMotdDocument", JsonUnknownKeys::Skip,
                                        {json_field<&D::motd>("motd")});
  return type;
}

const JsonDocumentType<AddBanDocument>& AddBanDocument::json_type() {
  using D = AddBanDocument;
  static const JsonDocumentType<D> type("AddBanDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::ip_address>("ipAddress"),
                                            json_field<&D::duration_secs>("durationSecs"),
                                            json_field<&D::reason>("reason").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<DisconnectLinkedServerDocument>&
DisconnectLinkedServerDocument::json_type() {
  using D = DisconnectLinkedServerDocument;
  static const JsonDocumentType<D> type("DisconnectLinkedServerDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
