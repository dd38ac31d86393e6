#include "commands/point_transfer.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

void emit_points_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

// The words of `arguments`, each decoded strictly; none when one is no text.
std::optional<std::vector<std::string>> decode_point_words(bool utf8, std::string_view arguments) {
  std::vector<std::string> words;
  for (const protocol::TokenRange& token : protocol::tokenize_payload(arguments)) {
    std::optional<std::string> word = protocol::decode_session_text(utf8, token.in(arguments));
    if (!word) {
      return std::nullopt;
    }
    words.push_back(std::move(*word));
  }
  return words;
}

std::optional<std::int32_t> parse_point_amount(std::string_view word) {
  while (!word.empty() && word.front() == ' ') {
    word.remove_prefix(1);
  }
  std::int32_t amount = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), amount);
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return amount;
}

// The registered account name of `nick`: none when it has none or the lookup failed
// (`failure`, the giver's or the receiver's error id, written then).
boost::asio::awaitable<std::optional<std::string>> point_account(const LoginAuthority& authority,
                                                                 std::string nick,
                                                                 std::string_view failure) {
  const auto found = co_await authority.lookup_account(nick);
  if (!found) {
    emit_points_degraded(failure);
    co_return std::nullopt;
  }
  if (!*found) {
    co_return std::nullopt;
  }
  co_return (*found)->username;
}

// The notices to the receiver; false once a line could not be written or reached
// nobody.
boost::asio::awaitable<void> notify_point_receiver(const SessionRuntime& runtime,
                                                   const UserEgress& egress,
                                                   const ResolvedUser& receiver, std::string giver,
                                                   std::int32_t amount,
                                                   const std::optional<std::string>& reason) {
  std::vector<std::string> lines{
      render_protocol_text(ProtocolTextKey::POINT_TRANSFER_NOTICE_TITLE, runtime.language, {}),
      render_protocol_text(ProtocolTextKey::POINT_TRANSFER_NOTICE_BODY, runtime.language,
                           {{"sender", giver}, {"amount", fmt::format("{}", amount)}})};
  if (reason) {
    lines.push_back(render_protocol_text(ProtocolTextKey::POINT_TRANSFER_NOTICE_REASON,
                                         runtime.language, {{"reason", *reason}}));
  }
  const bool utf8 = receiver.text_encoding == 1;
  const std::vector<UserLocation> targets =
      collect_user_delivery_targets(egress, receiver.user.nick);
  for (const std::string& line : lines) {
    const auto payload = protocol::encode_session_text_strict(utf8, giver + " " + line);
    if (!payload) {
      emit_points_degraded("transfer-notice-encoding");
      co_return;
    }
    EgressOutcome outcome = EgressOutcome::Offline;
    for (const UserLocation& target : targets) {
      protocol::Frame frame{wire(protocol::MessageType::PrivateMessage),
                            protocol::SharedBytes::copy_of(*payload)};
      UserLocation location = target;
      const EgressOutcome delivered =
          co_await deliver_frames_to_location(egress, std::move(location), std::move(frame));
      outcome = merge_egress_outcomes(outcome, delivered);
    }
    if (outcome != EgressOutcome::Local && outcome != EgressOutcome::Linked) {
      DiagnosticLine("KESTRUM_POINTS_DEGRADED")
          .field("error_id", "transfer-notice-delivery")
          .field("outcome", egress_outcome_name(outcome))
          .emit();
      co_return;
    }
  }
}

} // namespace

std::optional<std::string> join_reason_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += word;
  }
  const auto first = joined.find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  joined = joined.substr(first, joined.find_last_not_of(' ') - first + 1);
  if (joined.size() >= 2 && joined.front() == '"' && joined.back() == '"') {
    joined = joined.substr(1, joined.size() - 2);
  }
  if (joined.empty()) {
    return std::nullopt;
  }
  return joined;
}

boost::asio::awaitable<std::optional<std::string>> transfer_points(const SessionRuntime& runtime,
                                                                   PointTransferRequest request) {
  const std::shared_ptr<const PointStore> store = runtime.point_store;
  const std::shared_ptr<const LoginAuthority> authority = runtime.login_authority;
  if (!store || !authority || !runtime.registry) {
    co_return std::nullopt;
  }
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<ResolvedUser> receiver = resolve_user_location(egress, request.target);
  if (!receiver) {
    co_return std::nullopt;
  }
  const std::optional<std::int32_t> amount =
      request.amount ? parse_point_amount(*request.amount) : std::nullopt;
  if (!amount) {
    co_return std::nullopt;
  }
  if (*amount < 0) {
    co_return render_protocol_text(ProtocolTextKey::POINT_TRANSFER_INVALID_AMOUNT, runtime.language,
                                   {});
  }
  if (request.settings.user_transfer_mod_plus_only &&
      !is_moderator_or_above(request.giver.identity.level)) {
    co_return render_protocol_text(ProtocolTextKey::POINT_TRANSFER_MODERATOR_ONLY, runtime.language,
                                   {});
  }
  std::string giver_nick = request.giver.identity.name;
  std::optional<std::string> from =
      co_await point_account(*authority, giver_nick, "transfer-account-lookup");
  if (!from) {
    co_return std::nullopt;
  }
  std::string receiver_nick = receiver->user.nick;
  std::optional<std::string> to =
      co_await point_account(*authority, receiver_nick, "transfer-target-lookup");
  if (!to) {
    co_return std::nullopt;
  }
  using TransferAnswer = std::expected<PointStore::TransferBalances, PointError>;
  auto job = [&store, &from, &to, &amount]() -> std::expected<TransferAnswer, AccountStoreError> {
    return store->transfer(*from, *to, *amount);
  };
  const auto ran = co_await authority->run_blocking(std::move(job));
  if (!ran || (!*ran && ran->error().kind != PointError::Kind::InsufficientBalance)) {
    emit_points_degraded("transfer-apply");
    co_return std::nullopt;
  }
  if (!*ran) {
    co_return render_protocol_text(ProtocolTextKey::POINT_TRANSFER_INSUFFICIENT, runtime.language,
                                   {});
  }
  const PointStore::TransferBalances balances = **ran;
  co_await notify_point_receiver(runtime, egress, *receiver, giver_nick, *amount, request.reason);
  co_return render_protocol_text(ProtocolTextKey::POINT_TRANSFER_DONE, runtime.language,
                                 {{"sender", giver_nick},
                                  {"sender_balance", fmt::format("{}", balances.sender)},
                                  {"receiver", receiver_nick},
                                  {"receiver_balance", fmt::format("{}", balances.receiver)}});
}

boost::asio::awaitable<std::vector<protocol::SharedBytes>>
handle_points_command(const SessionRuntime& runtime, SessionSnapshot requester,
                      std::optional<NoticeTarget> route, bool utf8, std::string arguments) {
  std::vector<protocol::SharedBytes> frames;
  const bool quiet = requester.identity.error_notice_off;
  const auto add = [&](std::string_view text) {
    for (protocol::SharedBytes& frame : build_notice_frames(
             runtime.max_payload, quiet, route, protocol::encode_session_text(utf8, text), utf8)) {
      frames.push_back(std::move(frame));
    }
  };
  const std::optional<std::vector<std::string>> words = decode_point_words(utf8, arguments);
  if (!words) {
    co_return frames;
  }
  // ">point" alone shows the usage and the balance whether or not points are on: the
  // balance stays the user's to see, and only a transfer answers that the feature is off.
  if (words->empty()) {
    add(render_protocol_text(ProtocolTextKey::CHANNEL_HELP_POINT, runtime.language, {}));
    const std::shared_ptr<const PointStore> store = runtime.point_store;
    const std::shared_ptr<const LoginAuthority> authority = runtime.login_authority;
    if (!store || !authority) {
      co_return frames;
    }
    const auto found = co_await authority->lookup_account(requester.identity.name);
    if (!found) {
      emit_points_degraded("balance-account-lookup");
      co_return frames;
    }
    if (!*found) {
      co_return frames;
    }
    const std::string account = (*found)->username;
    auto job =
        [&store,
         &account]() -> std::expected<std::expected<std::int64_t, PointError>, AccountStoreError> {
      return store->read_balance(account);
    };
    const auto balance = co_await authority->run_blocking(std::move(job));
    if (balance && !*balance && (*balance).error().kind == PointError::Kind::AccountNotFound) {
      co_return frames;
    }
    if (!balance || !*balance) {
      emit_points_degraded("balance-read");
      co_return frames;
    }
    add(render_protocol_text(
        ProtocolTextKey::POINT_BALANCE_LINE, runtime.language,
        {{"username", requester.identity.name}, {"balance", fmt::format("{}", **balance)}}));
    co_return frames;
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings) {
    co_return frames;
  }
  if (!settings->enabled) {
    add(render_protocol_text(ProtocolTextKey::POINT_FEATURE_DISABLED, runtime.language, {}));
    co_return frames;
  }
  PointTransferRequest transfer{std::move(requester), *settings, (*words)[0], std::nullopt,
                                std::nullopt};
  if (words->size() > 1) {
    transfer.amount = (*words)[1];
  }
  if (words->size() > 2) {
    transfer.reason = join_reason_words(std::vector<std::string>(words->begin() + 2, words->end()));
  }
  const std::optional<std::string> answer = co_await transfer_points(runtime, std::move(transfer));
  if (answer) {
    add(*answer);
  }
  co_return frames;
}

} // namespace kestrum
