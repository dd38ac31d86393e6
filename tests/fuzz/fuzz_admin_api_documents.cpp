// Fuzzes the readers of the administration API's request bodies and query strings.
// The first byte picks the document, the rest is the body or the query. Checks:
//   - reading never throws; a body refusal is 400 for a syntax error and 422 for any
//     other, and always names a position; a query refusal is always 400;
//   - a settings document that reads is written, and that text reads again the same
//     (documents whose answers differ from their requests, and those holding a secret,
//     which is never written, are only read).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/admin_api/account_documents.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/console_documents.hpp"
#include "documents/admin_api/dyndns_documents.hpp"
#include "documents/admin_api/family_documents.hpp"
#include "documents/admin_api/import_documents.hpp"
#include "documents/admin_api/limit_documents.hpp"
#include "documents/admin_api/link_documents.hpp"
#include "documents/admin_api/point_documents.hpp"
#include "documents/admin_api/query_documents.hpp"
#include "documents/admin_api/request_body.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "documents/admin_api/settings_key_documents.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "documents/log_output_document.hpp"
#include "documents/point_settings.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestrum;
using namespace kestrum::admin_api;

using kestrum::fuzz::check;

// Reads the text as D through read_request_body and, when that refuses, once more through
// json_from_text. The first call supplies the HTTP status, the second the position and the syntax
// flag, so the checks tie the two readers together. With RoundTrips false an accepted document
// ends the run with no further check.
template <class D, bool RoundTrips = true>
void body(std::string_view text) {
  RequestBody request;
  // The content type is fixed, so only the bytes differ from one input to the next.
  request.content_type = "application/json";
  request.bytes = text;
  const auto read = read_request_body<D>(request);
  if (!read) {
    check(read.error().status == 400 || read.error().status == 422);
    // The !direct test must come first: it proves that both readers refuse the text, and error()
    // is reached only when the direct read has failed.
    const auto direct = json_from_text<D>(text);
    check(!direct && direct.error().position.has_value());
    // Comparing the two conditions binds both directions: a syntax error answered with 422 aborts,
    // and so does any other error answered with 400.
    check((read.error().status == 400) == direct.error().is_syntax());
    return;
  }
  // With RoundTrips false this branch is discarded at instantiation, so such a D needs neither
  // json_to_text nor operator== for this function to compile.
  if constexpr (RoundTrips) {
    const auto again = json_from_text<D>(json_to_text(*read));
    // Values are compared, not texts, so the written form may differ from the input in spacing or
    // layout as long as it reads back equal.
    check(again && *again == *read);
  }
}

// The same for a page of the settings keys.
void key_page_body(std::string_view path, std::string_view text) {
  // The path comes from the literals in the switch below, never from the input. The resulting page
  // number is then shared by the request reader, the direct reader and the writer, so all of them
  // work on the same page.
  const std::size_t page = settings_key_page(path).value();
  RequestBody request;
  request.content_type = "application/json";
  request.bytes = text;
  const auto read = read_settings_key_body(page, request);
  if (!read) {
    check(read.error().status == 400 || read.error().status == 422);
    const auto direct = read_settings_key_document(page, text);
    check(!direct && direct.error().position.has_value());
    check((read.error().status == 400) == direct.error().is_syntax());
    return;
  }
  std::string written;
  // The page is chosen at run time, so the value goes to the writer by address. It must have been
  // read under the same page number as the document that writes it.
  settings_key_document(page).write_text(written, &*read);
  const auto again = read_settings_key_document(page, written);
  check(again && *again == *read);
}

// Only a refusal has something to check here: a query that reads is not written back or inspected.
// The || stops before error() when the read succeeded.
template <class Q>
void query(std::string_view text) {
  const auto read = read_query_string<Q>(text);
  check(read || read.error().status == 400);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before data[0] is read, and size - 1 below would wrap around for
  // an empty input.
  if (size == 0) {
    return 0;
  }
  // An input of one byte gives an empty text, which is still passed to the chosen reader.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder runs from 0 to 43. Byte 44 gives 0 and reads login settings again, while 87
  // gives 43. A new case needs a larger modulus, and that remaps stored inputs whose first byte is
  // 44 or more.
  switch (data[0] % 44) {
  case 0:
    body<LoginSettingsDocument, false>(text);
    break;
  case 1:
    body<SearchSettingsDocument>(text);
    break;
  case 2:
    body<ChannelSettingsDocument>(text);
    break;
  case 3:
    body<ConsoleSettingsDocument>(text);
    break;
  case 4:
    body<LoggingSettingsDocument>(text);
    break;
  case 5:
    key_page_body("msgserv", text);
    break;
  case 6:
    body<ListenerSettingsDocument>(text);
    break;
  case 7:
    body<UserIdBlacklistDocument>(text);
    break;
  case 8:
    body<ProtocolLanguageDocument>(text);
    break;
  case 9:
    key_page_body("share-limits", text);
    break;
  case 10:
    body<AdminAccessSettingsDocument, false>(text);
    break;
  case 11:
    body<UpdateCheckSettingsDocument, false>(text);
    break;
  case 12:
    key_page_body("minimum-share", text);
    break;
  case 13:
    body<PasswordRulesSettingsDocument>(text);
    break;
  case 14:
    key_page_body("extended-report", text);
    break;
  case 15:
    key_page_body("private-message", text);
    break;
  case 16:
    key_page_body("startup-browser", text);
    break;
  case 17:
    body<ClientBlocklistSettingsDocument>(text);
    break;
  case 18:
    key_page_body("transfer-request-limit", text);
    break;
  case 19:
    body<FilenameBlocklistSettingsDocument>(text);
    break;
  case 20:
    key_page_body("ban", text);
    break;
  case 21:
    key_page_body("upnp", text);
    break;
  case 22:
    body<UpdateLinkRuntimeSettingsRequest>(text);
    break;
  case 23:
    query<ListPageQuery>(text);
    break;
  case 24:
    query<HistoryPageQuery>(text);
    break;
  case 25:
    // Readers that share a case all get the same text. A refusal only returns from its own helper,
    // so the next reader still runs, and a text accepted by one also tests how the others refuse
    // it.
    query<ChannelMembersQuery>(text);
    query<DomainAvailabilityQuery>(text);
    break;
  case 26:
    body<LevelNamesDocument>(text);
    break;
  case 27:
    body<AnnouncementDocument>(text);
    break;
  case 28:
    body<ConsentSettings>(text);
    break;
  case 29:
    body<Local2GlobalDocument>(text);
    break;
  case 30:
    key_page_body("leech-history", text);
    break;
  case 31:
    body<OpenNapTlsDocument>(text);
    break;
  case 32:
    body<LoginNoticeDocument>(text);
    break;
  case 33:
    body<MotdDocument>(text);
    break;
  case 34:
    body<PortVerificationRequest>(text);
    break;
  case 35:
    body<CreateLinkedServerRequest, false>(text);
    body<UpdateLinkedServerRequest, false>(text);
    break;
  case 36:
    body<DeleteLinkedServerRequest>(text);
    body<ConnectLinkedServerRequest>(text);
    body<RedirectSettingsDocument>(text);
    body<HostnameRequest>(text);
    break;
  case 37:
    body<GuildPeerRequest, false>(text);
    break;
  case 38:
    body<MembershipBody>(text);
    body<SpeakBody>(text);
    body<PrivateMessageBody>(text);
    body<TargetBody>(text);
    break;
  case 39:
    // Everything in this case is only read, so a document that reads passes without a second look
    // at its value.
    body<AdminLoginRequest, false>(text);
    body<PasswordDocument, false>(text);
    body<GeneratedPasswordDocument, false>(text);
    body<VantrelCompatDocument, false>(text);
    body<SmtpSettingsDocument, false>(text);
    body<AccountDocument, false>(text);
    break;
  case 40:
    body<RecoveryEmailDocument>(text);
    body<StartupRegistrationDocument>(text);
    body<UiLocaleDocument>(text);
    body<StoredLogOutputSettings>(text);
    body<EnabledDocument>(text);
    body<CreateDocument>(text);
    body<UpdateDocument>(text);
    break;
  case 41:
    body<PointSettings>(text);
    body<AdjustmentRequest>(text);
    body<RegistrationDocument>(text);
    body<NewHostDocument>(text);
    body<HostDocument>(text);
    body<RegisterIpv6Document>(text);
    break;
  case 42:
    body<ScanRequest>(text);
    body<PreviewRequest>(text);
    body<ApplyRequest>(text);
    body<RestoreGenerationRequest>(text);
    break;
  // Cases 0 to 42 are spelled out, so only remainder 43 arrives here.
  default:
    body<ServerNameDocument>(text);
    break;
  }
  return 0;
}
