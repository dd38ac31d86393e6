#include "login/refusals/address_conversion.hpp"

#include <string>

#include "core/diagnostic_line.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace {

bool is_local_ipv4(const IpAddress& address) noexcept {
  const auto& o = address.octets;
  return o[0] == 10 || o[0] == 127 || (o[0] == 172 && (o[1] & 0xf0U) == 16) ||
         (o[0] == 192 && o[1] == 168) || (o[0] == 169 && o[1] == 254) ||
         (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0);
}

bool is_local_ipv6(const IpAddress& address) noexcept {
  const auto& o = address.octets;
  bool leading_zero = true; // the first fifteen bytes are zero
  for (std::size_t i = 0; i < 15; ++i) {
    leading_zero = leading_zero && o[i] == 0;
  }
  if (leading_zero && (o[15] == 0 || o[15] == 1)) {
    return true; // :: and ::1
  }
  return (o[0] & 0xfeU) == 0xfc || (o[0] == 0xfe && (o[1] & 0xc0U) == 0x80);
}

} // namespace

Local2GlobalSettings Local2GlobalSettings::from_word(std::uint64_t word) noexcept {
  return Local2GlobalSettings{
      .external_address = static_cast<std::uint32_t>(word & 0xffff'ffffU),
      .moderator_only = ((word >> 32U) & 1U) != 0,
  };
}

bool is_local2global_source(const IpAddress& address) noexcept {
  const IpAddress judged = ipv4_unmapped(address);
  return judged.is_v4() ? is_local_ipv4(judged) : is_local_ipv6(judged);
}

Local2GlobalDecision local2global_decision(const Local2GlobalSettings& settings,
                                           std::uint32_t detected, const IpAddress& source,
                                           std::uint8_t level) noexcept {
  if (settings.moderator_only && !is_moderator_or_above(saturated_user_level(level))) {
    return {};
  }
  const IpAddress judged = ipv4_unmapped(source);
  if (!is_local2global_source(judged)) {
    return {};
  }
  const std::uint32_t external = settings.external_address != 0 ? settings.external_address
                                                                 : detected;
  if (external == 0) {
    return {.kind = Local2GlobalDecision::Kind::Unresolved, .source = judged, .external = {}};
  }
  return {.kind = Local2GlobalDecision::Kind::Replaced,
          .source = judged,
          .external = IpAddress::from_v4_number(external)};
}

void report_local2global(const OperationEventRecorder& recorder, std::string_view user_name,
                         const Local2GlobalDecision& decision) {
  // The line is held for the loop's turn, as the login's other lines are: a burst of
  // logins writes them in one write, not one each.
  switch (decision.kind) {
  case Local2GlobalDecision::Kind::NotApplicable:
    return;
  case Local2GlobalDecision::Kind::Replaced: {
    std::string from = ip_address_text(decision.source);
    std::string to = ip_address_text(decision.external);
    DiagnosticLine("KESTRUM_LOCAL2GLOBAL_REPLACED")
        .field("user", user_name)
        .field("from", from)
        .field("to", to)
        .emit_later();
    record_operation_event(recorder, Local2GlobalLogin{false, std::string(user_name),
                                                       decision.source, decision.external});
    return;
  }
  case Local2GlobalDecision::Kind::Unresolved: {
    std::string from = ip_address_text(decision.source);
    DiagnosticLine("KESTRUM_LOCAL2GLOBAL_UNRESOLVED")
        .field("user", user_name)
        .field("from", from)
        .emit_later();
    record_operation_event(recorder, Local2GlobalLogin{true, std::string(user_name),
                                                       decision.source, std::nullopt});
    return;
  }
  }
}

} // namespace kestrum
