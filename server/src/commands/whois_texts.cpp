#include "commands/whois_texts.hpp"

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

constexpr std::uint64_t kBytesPerMebibyte = 1'048'576;

} // namespace

std::string whois_status_text(ProtocolLanguage language, const SessionRegistry& registry,
                              const ShareTotalsLookup& share_totals, const WhoisSubject& subject,
                              const WhoisAsker& asker, std::uint64_t login_count) {
  std::string status = "Active";
  if (subject.cloaked) {
    status += ' ';
    status += lookup_protocol_text(K::WHOIS_STATE, language).text();
  }
  if (registry.hotlist_contains(nick_key(subject.name), nick_key(asker.name))) {
    status += " Friend";
  }
  if (share_totals) {
    if (const std::optional<std::uint64_t> bytes = share_totals(subject.name)) {
      status += render_whois_shared_size(language, *bytes / kBytesPerMebibyte, asker.client_class,
                                         asker.level == UserLevel::Console);
    } else {
      DiagnosticLine("KESTRUM_WHOIS_DEGRADED shared-size-totals").emit();
    }
  }
  if (login_count > 1) {
    status += render_whois_login_count(language, login_count);
  }
  return status;
}

std::string format_remote_whois_status(ProtocolLanguage language, bool cloaked,
                                       std::optional<std::uint64_t> shared_bytes,
                                       const WhoisAsker& asker, std::uint64_t login_count) {
  std::string status = "Remote";
  if (cloaked) {
    status += ' ';
    status += lookup_protocol_text(K::WHOIS_STATE, language).text();
  }
  if (shared_bytes) {
    status += render_whois_shared_size(language, *shared_bytes / kBytesPerMebibyte,
                                       asker.client_class, asker.level == UserLevel::Console);
  }
  if (login_count > 1) {
    status += render_whois_login_count(language, login_count);
  }
  return status;
}

std::string format_guild_whois_status(ProtocolLanguage language, std::string_view server) {
  return "Remote " + render_protocol_text(K::GUILD_WHOIS_ORIGIN, language, {{"server", server}});
}

std::string whois_point_suffix(const SessionRuntime& runtime, std::int64_t balance) {
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings || !settings->enabled) {
    return {};
  }
  const std::string amount = fmt::format_int(balance).str();
  return render_protocol_text(K::WHOIS_POINT_SUFFIX, runtime.language, {{"balance", amount}});
}

} // namespace kestrum
