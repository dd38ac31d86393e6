#include "session/xkp_frame_handler.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "protocol/extension/xkp_settings_keys.hpp"
#include "session/session_share_hashes.hpp"
#include "session/share_holder_proof.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;

constexpr std::uint16_t kMalformedHashRequest = 1;

// A 9274 of a session that negotiated it: a find goes on to the share path, an attach
// list to the share-hash steps, anything that does not read (a root in upper case among
// them) is answered with reject code 1, in turn with the earlier attach answers.
XkpFrameStep take_hash_request(OpenNapSession& session, const protocol::Frame& frame) {
  auto request = protocol::parse_hash_request(frame.payload.view());
  if (!request) {
    queue_share_reply_code(session, kMalformedHashRequest);
    return XkpFrameDone{};
  }
  if (std::holds_alternative<protocol::XkpFindRequest>(*request)) {
    return XkpFramePassOn{};
  }
  submit_share_hashes(session, std::move(std::get<protocol::XkpAttachRequest>(*request).entries));
  return XkpFrameDone{};
}

bool xkp_peer_is_ipv4(const boost::asio::ip::address& address) noexcept {
  return address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped());
}

void report_xkp_unknown(OpenNapSession& session, std::uint16_t type) {
  if (session.unknown_types_reported.mark_type_reported(type)) {
    session_line("KESTRUM_UNKNOWN_FRAME_DROPPED", session).field("message_type", type).emit();
  }
}

bool backup_service_enabled(const OpenNapSession& session) {
  const std::shared_ptr<BackupStorageService> backup =
      session.services.settings_control ? session.services.settings_control->backup_storage() : nullptr;
  return backup && backup->is_enabled();
}

XkpFrameStep negotiate_in_session(const OpenNapSession& session, const protocol::Frame& frame) {
  // This server never offers TLS inside a session.
  auto result = negotiate_xkp_capabilities(frame.payload.view(), false, session.xkp.extended,
                                           backup_service_enabled(session),
                                           xkp_peer_is_ipv4(session.peer_address.address()));
  if (!result) {
    return XkpFrameEnd{SessionError::rejected(ProtocolRejection::MalformedLogin)};
  }
  auto encoded = protocol::encode_frame(result->reply, session.max_payload());
  if (!encoded) {
    return XkpFrameEnd{SessionError::rejected(ProtocolRejection::Framing)};
  }
  return XkpFrameNegotiated{std::string(encoded->view()), std::move(*result)};
}

void take_fingerprint(OpenNapSession& session, const protocol::Frame& frame) {
  const auto declaration = protocol::parse_share_declaration(frame.payload.view());
  {
    XkpFingerprintCell& cell = *session.xkp_fingerprint_cell;
    const std::lock_guard lock(cell.mutex);
    if (declaration && declaration->kind == protocol::ShareDeclaration::Kind::Declare) {
      cell.fingerprint = declaration->digest;
    } else {
      cell.fingerprint.reset();
    }
  }
  if (!declaration) {
    session_line("KESTRUM_XKP_FINGERPRINT_MALFORMED", session)
        .field("payload_len", frame.payload.size())
        .emit();
  }
}

void take_punch_result(OpenNapSession& session, const protocol::Frame& frame) {
  (void)record_punch_result(session.xkp_punch_table->tracker, frame.payload.view(),
                            std::chrono::steady_clock::now());
}

} // namespace

XkpFrameStep handle_xkp_frame(OpenNapSession& session, const protocol::Frame& frame,
                              bool negotiation_permitted) {
  const std::uint16_t type = frame.message_type;
  const bool logged_in = session.phase() == SessionPhase::LoggedIn;
  if (logged_in && type == wire(MessageType::XkpHashRequest) &&
      session.xkp.accepts(XkpAccept::HashRequests)) {
    return take_hash_request(session, frame);
  }
  if (logged_in && frame.is(MessageType::XkpShareDone) && session.xkp.accepts(XkpAccept::ShareDone)) {
    start_share_done(session);
    return XkpFrameDone{};
  }
  if (logged_in && frame.is(MessageType::XkpTakeoverRequest) &&
      session.xkp.accepts(XkpAccept::ShareTakeover)) {
    return XkpFrameTakeover{std::string(frame.payload.view())};
  }
  if (logged_in && frame.is(MessageType::XkpSettingsQuery) &&
      session.xkp.accepts(XkpAccept::SettingsQuery)) {
    return XkpFrameSettingsQuery{protocol::parse_xkp_settings_keys(frame.payload.view())};
  }
  if (logged_in && type == wire(MessageType::XkpHolderReply) &&
      session.xkp.accepts(XkpAccept::HashRequests)) {
    std::optional<HashProofRecord> finished =
        session.holder_proof.check_reply(frame.payload.view(), HolderProofState::Clock::now());
    if (finished) {
      return XkpFrameProof{*finished};
    }
    return XkpFrameDone{};
  }
  if (negotiation_permitted && frame.is(MessageType::CapabilityOffer)) {
    return negotiate_in_session(session, frame);
  }
  if (session.xkp_fingerprint_cell && frame.is(MessageType::XkpFingerprint)) {
    take_fingerprint(session, frame);
    return XkpFrameDone{};
  }
  if (logged_in && session.xkp_punch_table && frame.is(MessageType::XkpPunchResult)) {
    take_punch_result(session, frame);
    return XkpFrameDone{};
  }
  if (logged_in && is_xkp_backup_type(type) && session.xkp.accepts(XkpAccept::BackupStorage)) {
    if (session.services.vwb_backup && session.identity && session.output.accepted_login) {
      return XkpFrameBackup{frame};
    }
    return XkpFrameDone{};
  }
  report_xkp_unknown(session, type);
  return XkpFrameDone{};
}

SessionEvent xkp_settings_event(const OpenNapSession& session,
                                std::optional<std::vector<std::string>> keys,
                                const std::optional<VwbUsageTotals>& totals) {
  XkpSettingsContent content;
  content.keys = std::move(keys);
  const std::shared_ptr<BackupStorageService> backup =
      session.services.settings_control ? session.services.settings_control->backup_storage() : nullptr;
  if (backup) {
    content.backup.service_present = true;
    content.backup.enabled = backup->is_enabled();
    content.backup.server_storage_enabled = backup->server_storage_enabled();
    if (totals) {
      content.backup.total_capacity = totals->provided_bytes;
      content.backup.total_used = totals->stored_bytes;
      content.backup.participants = totals->owners;
    }
  }
  content.chunk_limit = session.output.payload_limit;
  content.max_payload = session.max_payload();
  return SessionEvent(SessionEventKind::XkpSettings, std::move(content));
}

void apply_xkp_negotiation(OpenNapSession& session, const XkpNegotiation& result) {
  session.xkp.accept = result.accept;
  session.xkp.hash_on = result.hash_on;
  session.xkp.capability_mask = result.capability_mask;
  session.utf8 = session.utf8 || result.accepts(XkpAccept::Utf8Text);
  session.output.payload_limit =
      session.xkp_payload_limits[result.accepts(XkpAccept::LargePayloads) ? 1 : 0];
  session.xkp_fingerprint_cell =
      result.accepts(XkpAccept::Fingerprint) ? std::make_shared<XkpFingerprintCell>() : nullptr;
  session.xkp_punch_table =
      result.accepts(XkpAccept::Punch) ? std::make_shared<XkpPunchTable>() : nullptr;
  if (!session.xkp_backup_flags.resolved) {
    session.xkp_backup_flags = make_extension_backup_flags(session.services.vwb_backup);
  }
}

} // namespace kestrum
