/*
 * Ties the members of each console struct to their JSON keys, in one table per struct, with a
 * second, query-string table for the body that can also arrive in a URL. Each accessor builds its
 * table on the first call and hands back the same object afterwards, so generic code can read or
 * write a struct knowing only its type. Request bodies skip unknown keys, while answers reject
 * them. A document that holds rows names just the list; the row struct brings its own table.
 */
#include "documents/admin_api/console_documents.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<MembershipBody>& MembershipBody::json_type() {
  using D = MembershipBody;
  // A local static is built once, on the first call, even if several threads arrive together, and
  // the reference stays valid until the program shuts down. Building on demand also keeps the
  // table independent of the start-up order of other source files.
  static const JsonDocumentType<D> type("MembershipBody", JsonUnknownKeys::Skip,
                                        {json_field<&D::channel>("channel")});
  return type;
}

const QueryDocumentType<MembershipBody>& MembershipBody::query_type() {
  using Q = MembershipBody;
  // Fills the same member as the JSON table, so a route works with one struct whichever form the
  // channel came in. The key is spelled in both tables, so a rename has to touch both.
  static const QueryDocumentType<Q> type({query_field<&Q::channel>("channel")});
  return type;
}

const JsonDocumentType<SpeakBody>& SpeakBody::json_type() {
  using D = SpeakBody;
  // With Skip, {"channel":"#a","text":"hi","x":1} reads the same as the body without x. A missing
  // text is still refused, not read as an empty string.
  static const JsonDocumentType<D> type("SpeakBody", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::channel>("channel"),
                                            json_field<&D::text>("text"),
                                        });
  return type;
}

const JsonDocumentType<PrivateMessageBody>& PrivateMessageBody::json_type() {
  using D = PrivateMessageBody;
  // A SpeakBody sent here is refused: its channel is skipped as an unknown key, and the required
  // target is then missing.
  static const JsonDocumentType<D> type("PrivateMessageBody", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::target>("target"),
                                            json_field<&D::text>("text"),
                                        });
  return type;
}

const JsonDocumentType<TargetBody>& TargetBody::json_type() {
  using D = TargetBody;
  static const JsonDocumentType<D> type("TargetBody", JsonUnknownKeys::Skip,
                                        {json_field<&D::target>("target")});
  return type;
}

// The answers are only written; should anything read them back, they are strict.

const JsonDocumentType<ConsoleChannelsDocument>& ConsoleChannelsDocument::json_type() {
  using D = ConsoleChannelsDocument;
  // No omit mark is set, so an empty list is still written, as {"channels":[]}, and a client can
  // rely on the key.
  static const JsonDocumentType<D> type("ConsoleChannelsDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::channels>("channels")});
  return type;
}

const JsonDocumentType<ConsoleMemberRow>& ConsoleMemberRow::json_type() {
  using D = ConsoleMemberRow;
  // The quoted keys are what clients see; a member can be renamed freely, a key cannot. A row with
  // 12 files and speed 3 ends in "sharedFiles":12,"linkSpeed":3.
  static const JsonDocumentType<D> type("ConsoleMemberRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::username>("username"),
                                            json_field<&D::shared_files>("sharedFiles"),
                                            json_field<&D::link_speed>("linkSpeed"),
                                        });
  return type;
}

const JsonDocumentType<ConsoleMembersDocument>& ConsoleMembersDocument::json_type() {
  using D = ConsoleMembersDocument;
  static const JsonDocumentType<D> type("ConsoleMembersDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::channel>("channel"),
                                            json_field<&D::members>("members"),
                                        });
  return type;
}

const JsonDocumentType<WhoisTerminalRow>& WhoisTerminalRow::json_type() {
  using D = WhoisTerminalRow;
  // The ports are numbers here and are written even when 0, while WhoisDocument holds its ports as
  // optional text. The same key therefore has a different JSON type at the two levels.
  static const JsonDocumentType<D> type("WhoisTerminalRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::ip>("ip").omit_when_absent(),
                                            json_field<&D::connecting_port>("connectingPort"),
                                            json_field<&D::data_port>("dataPort"),
                                            json_field<&D::software>("software"),
                                            json_field<&D::login_at>("loginAt"),
                                        });
  return type;
}

const JsonDocumentType<WhoisDocument>& WhoisDocument::json_type() {
  using D = WhoisDocument;
  // An omit mark tests for absence, not for zero: downloads set to 0 is written as "downloads":0,
  // and an unset one leaves no key. The list of terminals is a plain vector with no absent state,
  // so it is compared with its default, the empty list, instead. A user with just the three
  // unmarked members and last_seen 500 gives online, name, level and "lastSeen":500, nothing more.
  static const JsonDocumentType<D> type(
      "WhoisDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::online>("online"),
          json_field<&D::name>("name"),
          json_field<&D::level>("level"),
          json_field<&D::online_seconds>("onlineSeconds").omit_when_absent(),
          json_field<&D::channels>("channels").omit_when_absent(),
          json_field<&D::status>("status").omit_when_absent(),
          json_field<&D::shared>("shared").omit_when_absent(),
          json_field<&D::downloads>("downloads").omit_when_absent(),
          json_field<&D::uploads>("uploads").omit_when_absent(),
          json_field<&D::speed>("speed").omit_when_absent(),
          json_field<&D::software>("software").omit_when_absent(),
          json_field<&D::total_downloads>("totalDownloads").omit_when_absent(),
          json_field<&D::total_uploads>("totalUploads").omit_when_absent(),
          json_field<&D::ip>("ip").omit_when_absent(),
          json_field<&D::connecting_port>("connectingPort").omit_when_absent(),
          json_field<&D::data_port>("dataPort").omit_when_absent(),
          json_field<&D::server>("server").omit_when_absent(),
          json_field<&D::last_seen>("lastSeen").omit_when_absent(),
          json_field<&D::terminals>("terminals").omit_when_default(),
      });
  return type;
}

const JsonDocumentType<BrowseFileRow>& BrowseFileRow::json_type() {
  using D = BrowseFileRow;
  // The order of this list is the order of the output, and it has to stay sorted by byte. A new
  // key "codec", for example, would go between bitrate and filename, not at the end.
  static const JsonDocumentType<D> type("BrowseFileRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::bitrate>("bitrate"),
                                            json_field<&D::filename>("filename"),
                                            json_field<&D::frequency>("frequency"),
                                            json_field<&D::seconds>("seconds"),
                                            json_field<&D::size>("size"),
                                        });
  return type;
}

const JsonDocumentType<BrowseDocument>& BrowseDocument::json_type() {
  using D = BrowseDocument;
  // Unlike the optional members of WhoisDocument, message has no omit mark, so an unset one is
  // written as null: {"complete":false,"files":[],"message":null}.
  static const JsonDocumentType<D> type("BrowseDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::complete>("complete"),
                                            json_field<&D::files>("files"),
                                            json_field<&D::message>("message"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
