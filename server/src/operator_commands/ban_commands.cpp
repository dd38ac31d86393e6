/*
 * Adds, removes, changes and lists bans. handle_ban_request checks a local requester, fetches the
 * default timeout and builds a BanCommand; execute_ban_command_with_status splits the payload and
 * picks add_ban, remove_ban or change_ban by message type. Each of these hands its database work
 * to run_blocking, then sends the operators' notice and last relays to the links, so a store
 * failure ends the command before either. Tokens are ranges into the command's payload, which must
 * therefore stay unchanged while they are in use. A command with linked set is not relayed again.
 */
#include "operator_commands/ban_commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/login_auth.hpp"
#include "commands/ban_arguments.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "core/unix_time.hpp"
#include "encoding/hex_digits.hpp"
#include "login/refusals/ban_expiry_notice.hpp"
#include "observability/diagnostic_log.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_matching.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/users/ban_list.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/local_time_text.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using BanFrames = UserCommandOperations::Frames;
using BanTextKey = ProtocolTextKey;

// A ban of 1 to 59 seconds is dropped, while 0 is let through as a ban without an expiry.
constexpr std::int64_t kShortestBanSeconds = 60;

// A fixed server text, written lossily in the requester's code page: a notice on the
// request's route (the channel or service it came through), else one 404.
BanFrames ban_error_frames(const SessionRuntime& runtime, std::string_view text,
                           const std::optional<NoticeTarget>& route, bool utf8) {
  auto frame = encode_notice_frame(runtime.max_payload, route,
                                   protocol::encode_session_text(utf8, text), utf8);
  // If no frame can be made, the answer is left out and the command's outcome stays the same.
  if (!frame) {
    return {};
  }
  return {std::move(*frame)};
}

BanFrames ban_text_frames(const SessionRuntime& runtime, BanTextKey key,
                          const std::optional<NoticeTarget>& route, bool utf8,
                          std::initializer_list<TextArg> args = {}) {
  return ban_error_frames(runtime, render_protocol_text(key, runtime.language, args), route, utf8);
}

// The index is not checked here: a caller must know from tokens.size() that the token exists.
// Decoding is lossy, so bad bytes do not stop a command.
std::string ban_token(const BanCommand& command, const protocol::TokenList& tokens,
                      std::size_t index) {
  return protocol::decode_session_text_lossy(command.utf8, tokens[index].in(command.payload));
}

// Skips n leading tokens and returns the rest as one text: for "mask one two" and n = 1 that is
// "one two". With nothing after them the result is empty.
std::string ban_tail(const BanCommand& command, std::size_t n) {
  const std::optional<protocol::TokenRange> tail =
      protocol::payload_tail_after_tokens(command.payload, n);
  if (!tail) {
    return {};
  }
  return protocol::decode_session_text_lossy(command.utf8, tail->in(command.payload));
}

// The emptiness test is needed because all_of accepts an empty range. A sign is no digit, so "-5"
// does not count as a number.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), encoding::is_decimal_digit);
}

// The result is dropped on purpose: the change to the bans stands whether or not a notice could be
// delivered.
void send_ban_notice(const SessionRuntime& runtime, std::string_view text, NoticeFields fields) {
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeMban, text,
                                          std::move(fields));
}

NoticeFields ban_notice_fields(std::uint8_t kind, std::string_view actor, std::string_view target) {
  return NoticeFields(kind, 1, actor, target);
}

void add_notice_field(NoticeFields& fields, std::uint8_t field, std::string value) {
  fields.fields.emplace_back(field, std::move(value));
}

// A change that came over a link gets no hook, which keeps this server from sending it on again.
// The body is a view and the coroutine starts when awaited, so the caller's string must live until
// then; the callers here await it at once.
boost::asio::awaitable<void> relay_ban_change(const SessionRuntime& runtime,
                                              std::uint16_t message_type, std::string actor,
                                              std::string_view body, bool linked) {
  const std::shared_ptr<LinkHook> hook = linked ? nullptr : user_update_hook(runtime);
  if (!hook) {
    co_return;
  }
  // The linked servers read the actor as the first word: actor "op" and body "bad!*" go out as "op
  // bad!*".
  std::string payload = std::move(actor);
  payload += ' ';
  payload += body;
  co_await hook->broadcast_privileged_to_links(message_type, std::move(payload));
}

// What a ban insertion came to.
enum class BanInsertOutcome : std::uint8_t { Inserted, Duplicate };

// The command and the tokens are references into the awaiting caller's frame, which stays alive
// until this coroutine has finished.
boost::asio::awaitable<CommandResult> add_ban(const SessionRuntime& runtime,
                                              const BanCommand& command,
                                              const protocol::TokenList& tokens) {
  std::string target = ban_token(command, tokens, 0);
  std::string reason;
  std::int64_t timeout = command.default_timeout;
  // The timed form is mask, timeout, reason. Exactly three tokens take the third as the reason;
  // with more, as in "mask 600 flood again", everything after the second becomes the reason "flood
  // again". A missing second token leaves the default timeout.
  if (command.message_type == protocol::wire(protocol::MessageType::TimedBanAdd)) {
    const std::optional<std::string_view> word =
        tokens.size() > 1 ? std::optional(tokens[1].in(command.payload)) : std::nullopt;
    timeout = parse_ban_timeout_argument(word, command.default_timeout);
    reason = tokens.size() == 3 ? ban_token(command, tokens, 2) : ban_tail(command, 2);
  } else if (tokens.size() == 3 && all_ascii_digits(tokens[2].in(command.payload))) {
    // In the plain form a number counts as the timeout only as the last of exactly three tokens:
    // "mask spam 600" gives the reason "spam" and 600 to the timeout parser. "mask spam again"
    // goes to the next branch, where "spam again" is the reason.
    reason = ban_token(command, tokens, 1);
    timeout = parse_ban_timeout_argument(tokens[2].in(command.payload), command.default_timeout);
  } else {
    reason = tokens.size() == 2 ? ban_token(command, tokens, 1) : ban_tail(command, 1);
  }
  // Ends without an answer: -1 and 59 stop here, 0 and 60 go on.
  if (timeout < 0 || (timeout > 0 && timeout < kShortestBanSeconds)) {
    co_return CommandResult{};
  }
  if (!command.linked) {
    if (is_ipv6_ban_address(target)) {
      co_return stopped_command(ban_text_frames(runtime, BanTextKey::INVALID_COMMAND,
                                                command.route, command.utf8, {{"verb", target}}));
    }
    // The ban, its notice and its relay name the /64 of a typed IPv6 address, so the
    // linked servers keep the same ban. A linked server's ban is kept as it came.
    target = widen_ipv6_ban_target(target);
  }
  const BanMaskPair masks = parse_ban_mask(target);
  // A mask that can match nobody is refused and not stored, for linked bans too. The target is
  // shortened for the answer because it comes from the client at whatever length.
  if (!ban_masks_can_match(masks)) {
    co_return stopped_command(
        ban_text_frames(runtime, BanTextKey::INVALID_COMMAND, command.route, command.utf8,
                        {{"verb", utf8_prefix(target, kShownRefusedNameChars)}}));
  }
  // Kept apart from reason: the stored row and the notice show "n/a" when none was given, while
  // the relayed entry carries what was typed.
  const std::string typed_reason = reason;
  if (reason.empty()) {
    reason = "n/a";
  }
  const std::optional<std::string> id = random_uuid_v4();
  if (!runtime.login_authority || !id) {
    DiagnosticLine("OPENNAP_BAN_COMMAND_DEGRADED persistence").emit();
    co_return CommandResult{};
  }
  // One reading of the clock serves the clearing of old bans, the start of this one and its
  // expiry, so the three agree.
  const std::int64_t now = unix_time_now_secs();
  NewBan row;
  row.id = *id;
  row.username = masks.user_mask;
  row.ip_address = masks.address_mask;
  row.admin = command.actor;
  row.reason = reason;
  row.banned_at = now;
  row.banned_at_utc = format_rfc3339_utc(static_cast<std::uint64_t>(now));
  if (timeout > 0) {
    // Adds without overflow by comparing against the room left above now: 1000 plus 600 gives
    // 1600, while a timeout at the type's maximum gives that maximum.
    const std::int64_t expires = timeout > std::numeric_limits<std::int64_t>::max() - now
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : now + timeout;
    row.expires_at = expires;
    row.expires_at_utc = format_rfc3339_utc(static_cast<std::uint64_t>(expires));
  }

  // Done before the insert, so that a ban on the same mask which has already run out does not make
  // the new one a duplicate.
  co_await expire_bans_at_login(runtime, now);
  // The job owns its database handle and row, because it runs outside this coroutine.
  auto job = [database = runtime.login_authority->database(),
              row = std::move(row)]() -> std::expected<BanInsertOutcome, AccountStoreError> {
    auto inserted = insert_ban(database, row);
    if (inserted) {
      return BanInsertOutcome::Inserted;
    }
    // An existing ban is returned as a value and not as an error, so the error branch after the
    // await is left for store failures, which print a line.
    if (inserted.error().kind == AccountStoreError::Kind::BanAlreadyExists) {
      return BanInsertOutcome::Duplicate;
    }
    return std::unexpected(inserted.error());
  };
  const auto outcome = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!outcome) {
    DiagnosticLine("OPENNAP_BAN_COMMAND_DEGRADED persistence").emit();
    co_return CommandResult{};
  }
  // The existing ban is kept as it is, and neither the operators nor the links hear of the
  // attempt.
  if (*outcome == BanInsertOutcome::Duplicate) {
    co_return stopped_command(ban_error_frames(
        runtime, render_ban_already_exists(runtime.language, true), command.route, command.utf8));
  }
  // The notice names the target in its nick_key form; the relay below sends the target itself.
  const std::string lowered = nick_key(target);
  const std::string text = render_ban_notice(runtime.language, command.actor, lowered, reason,
                                             static_cast<std::uint64_t>(timeout));
  NoticeFields fields = ban_notice_fields(notice_kind_id(NoticeKind::BanAdd), command.actor, lowered);
  add_notice_field(fields, notice_field_id(NoticeField::Reason), reason);
  send_ban_notice(runtime, text, std::move(fields));
  // A plain ban is relayed in the timed form as well, with the timeout settled here. A default of
  // 3600 thus travels as 3600, and a linked server need not apply its own.
  const std::string entry = format_ban_entry(target, timeout, typed_reason);
  std::string actor = command.actor;
  co_await relay_ban_change(runtime, protocol::wire(protocol::MessageType::TimedBanAdd),
                            std::move(actor), entry, command.linked);
  co_return CommandResult{{}, CommandStatus::Done, std::nullopt};
}

boost::asio::awaitable<CommandResult> remove_ban(const SessionRuntime& runtime,
                                                 const BanCommand& command,
                                                 const protocol::TokenList& tokens) {
  // A typed IPv6 address names the /64 its ban was stored under, here and on the links.
  const std::string typed = ban_token(command, tokens, 0);
  const std::string target = command.linked ? typed : widen_ipv6_ban_target(typed);
  const bool widened = target != typed;
  if (!runtime.login_authority) {
    DiagnosticLine("OPENNAP_UNBAN_DEGRADED persistence").emit();
    co_return CommandResult{};
  }
  // The removed records come back from the job because each notice quotes the old reason of its
  // ban. Several records give several notices, and an empty result gives none.
  auto job = [database = runtime.login_authority->database(), target]() {
    return delete_ban(database, target);
  };
  const auto removed = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!removed) {
    DiagnosticLine("OPENNAP_UNBAN_DEGRADED persistence").emit();
    co_return CommandResult{};
  }
  const std::string comment = ban_tail(command, 1);
  for (const BanRecord& ban : *removed) {
    const std::string text =
        render_protocol_text(BanTextKey::BAN_REMOVED, runtime.language,
                             {{"actor", command.actor},
                              {"target", target},
                              {"old_reason", ban.reason},
                              {"comment", comment}});
    send_ban_notice(runtime, text, ban_notice_fields(notice_kind_id(NoticeKind::BanRemove), command.actor, target));
  }
  // The payload goes on as it was typed unless the address was widened. Then it is rebuilt from
  // the widened target and the comment, without a trailing space when there is no comment.
  std::string relayed = command.payload;
  if (widened) {
    relayed = comment.empty() ? target : target + ' ' + comment;
  }
  std::string actor = command.actor;
  co_await relay_ban_change(runtime, protocol::wire(protocol::MessageType::BanRemove),
                            std::move(actor), relayed, command.linked);
  // The removal is still relayed when no ban was stored here, for the linked servers'
  // copies; only a removed ban is a done unban.
  co_return CommandResult{{}, removed->empty() ? CommandStatus::Failed : CommandStatus::Done,
                          std::nullopt};
}

// A changed expiry as the operators' notice names it: the local time as
// "YYYY-MM-DD HH:MM:SS", or the UTC form when the local one cannot be had.
std::string ban_expiry_text(std::int64_t expiry) {
  // The caller handles 0 itself, since that stands for a ban without an end and not for a time.
  const auto seconds = static_cast<std::uint64_t>(expiry);
  if (std::optional<std::string> local = format_local_timestamp(seconds)) {
    return std::move(*local);
  }
  return format_rfc3339_utc(seconds);
}

boost::asio::awaitable<BanFrames> change_ban(const SessionRuntime& runtime,
                                             const BanCommand& command,
                                             const protocol::TokenList& tokens) {
  std::string target = ban_token(command, tokens, 0);
  if (!command.linked) {
    target = widen_ipv6_ban_target(target);
  }
  if (!runtime.login_authority) {
    DiagnosticLine("OPENNAP_CHANGEBAN_DEGRADED persistence").emit();
    co_return BanFrames{};
  }
  // An absolute Unix time, unlike the seconds from now that an added ban takes. It stays empty for
  // a word that is not a whole number from 0 up, such as "600x" or "-5", or one too large for the
  // type; the stored expiry is then kept.
  std::optional<std::int64_t> asked_expiry;
  {
    const std::string_view word = tokens[1].in(command.payload);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error == std::errc{} && end == word.data() + word.size() && value >= 0) {
      asked_expiry = value;
    }
  }
  // Left empty when the command has no third token, which asks update_ban for no new reason.
  std::optional<std::string> new_reason;
  if (tokens.size() > 2) {
    new_reason = ban_token(command, tokens, 2);
  }
  // Lookup and update share one job, so the stored expiry is read directly before it is written
  // back. The captures are copies, and the reason passed on is a view of the job's own new_reason.
  auto job = [database = runtime.login_authority->database(), target, asked_expiry,
              new_reason]() -> std::expected<std::optional<BanUpdate>, AccountStoreError> {
    auto found = find_ban(database, target);
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!*found) {
      // No ban under this target is a success without a value: the command ends silently, where an
      // error would print a line.
      return std::optional<BanUpdate>{};
    }
    const std::int64_t expiry = asked_expiry.value_or((*found)->expires_at);
    std::optional<std::string_view> reason;
    if (new_reason) {
      reason = *new_reason;
    }
    return update_ban(database, target, expiry, reason);
  };
  const auto updated = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!updated) {
    DiagnosticLine("OPENNAP_CHANGEBAN_DEGRADED persistence").emit();
    co_return BanFrames{};
  }
  if (!*updated) {
    co_return BanFrames{};
  }
  const BanUpdate& change = **updated;
  // Expiry and reason have notices of their own, each sent when update_ban reports that part as
  // changed. Setting both to what they were sends no notice and no relay.
  if (change.expiry_changed) {
    const std::int64_t expiry = change.record.expires_at;
    // A ban without an end gets an empty expiry field and no time in its text. The string has a
    // name because shown is a view into it.
    const std::string expiry_text = expiry == 0 ? std::string() : ban_expiry_text(expiry);
    const std::optional<std::string_view> shown =
        expiry == 0 ? std::nullopt : std::optional<std::string_view>(expiry_text);
    const std::string text =
        render_ban_expiry_changed_notice(runtime.language, command.actor, target, shown);
    NoticeFields fields = ban_notice_fields(notice_kind_id(NoticeKind::BanExpiryChange), command.actor, target);
    add_notice_field(fields, notice_field_id(NoticeField::Expiry), expiry_text);
    send_ban_notice(runtime, text, std::move(fields));
  }
  if (change.reason_changed) {
    const std::string text = render_ban_reason_changed_notice(runtime.language, command.actor,
                                                              target, change.record.reason);
    NoticeFields fields = ban_notice_fields(notice_kind_id(NoticeKind::BanReasonChange), command.actor, target);
    add_notice_field(fields, notice_field_id(NoticeField::Reason), change.record.reason);
    send_ban_notice(runtime, text, std::move(fields));
  }
  // One relay covers both parts and carries the resulting expiry and reason in full, even if just
  // one of them changed.
  if (change.expiry_changed || change.reason_changed) {
    const std::string entry =
        format_ban_change_entry(target, change.record.expires_at, change.record.reason);
    std::string actor = command.actor;
    co_await relay_ban_change(runtime, protocol::wire(protocol::MessageType::BanChange),
                              std::move(actor), entry, command.linked);
  }
  co_return BanFrames{};
}

// The ban list as 616 lines and an empty 615.
BanFrames ban_list_entry_frames(const SessionRuntime& runtime, const std::vector<BanRecord>& bans,
                                bool utf8) {
  BanFrames frames;
  for (const BanRecord& ban : bans) {
    const auto user = protocol::encode_session_text_strict(utf8, ban.user_mask);
    const auto address = protocol::encode_session_text_strict(utf8, ban.address_mask);
    const auto reason = protocol::encode_session_text_strict(utf8, ban.reason);
    // Encoding is strict here: a ban that cannot be written in the client's code page is left out,
    // because a mask with replaced characters would name a different ban.
    if (!user || !address || !reason) {
      continue;
    }
    // The line carries a length and not an end: banned_at 1000 and expires_at 1600 give 600. An
    // expires_at of 0 is kept as 0, since subtracting from it would give a meaningless length.
    const protocol::BanSeconds seconds =
        ban.expires_at == 0 ? 0
                            : static_cast<protocol::BanSeconds>(ban.expires_at) -
                                  static_cast<protocol::BanSeconds>(ban.banned_at);
    auto frame = protocol::encode_ban_list_entry(*user, *address, *reason,
                                                 static_cast<std::uint64_t>(ban.banned_at),
                                                 seconds, runtime.max_payload);
    if (frame) {
      frames.push_back(std::move(*frame));
    }
  }
  // Sent for an empty list as well, so the client can tell that the list is complete.
  frames.push_back(protocol::encode_ban_list_end());
  return frames;
}

// The ban list as readable lines on the route, then the total.
BanFrames ban_list_notice_frames(const SessionRuntime& runtime, const std::vector<BanRecord>& bans,
                                 const NoticeTarget& route, bool utf8) {
  BanFrames frames;
  const std::string never(lookup_protocol_text(BanTextKey::BAN_EXPIRY_FOREVER_WORD,
                                               runtime.language)
                              .text());
  // As in the coded list, a line that cannot be encoded exactly or framed is dropped, and the
  // others still go out.
  auto add_line = [&](std::string_view line) {
    const auto bytes = protocol::encode_session_text_strict(utf8, line);
    if (!bytes) {
      return;
    }
    if (auto frame = encode_notice_frame(runtime.max_payload, route, *bytes, utf8)) {
      frames.push_back(std::move(*frame));
    }
  };
  for (const BanRecord& ban : bans) {
    // Builds one line such as "bad!* op START-END: spam", where the end is the word for "never"
    // when expires_at is 0.
    std::string line = ban.user_mask;
    line += '!';
    line += ban.address_mask;
    line += ' ';
    line += ban.admin;
    line += ' ';
    line += format_local_datetime(static_cast<std::uint64_t>(ban.banned_at));
    line += '-';
    line += ban.expires_at == 0 ? never
                                : format_local_datetime(static_cast<std::uint64_t>(ban.expires_at));
    line += ": ";
    line += ban.reason;
    add_line(line);
  }
  // The total counts the bans and not the lines, so it can be higher than what is shown if lines
  // were dropped.
  add_line(render_protocol_text(BanTextKey::ITEMS_LISTED, runtime.language,
                                {{"total", std::to_string(bans.size())}}));
  return frames;
}

// Reads the setting through run_blocking and turns it into a signed number. Without a login
// authority, or when the job fails, the fallback is used, so a ban can still be given a timeout.
boost::asio::awaitable<std::int64_t> default_timeout_on_pool(const SessionRuntime& runtime) {
  if (!runtime.login_authority) {
    co_return static_cast<std::int64_t>(kFallbackBanTimeoutSeconds);
  }
  // The job may hold the runtime by reference because it is awaited before this coroutine returns.
  auto job = [&runtime]() -> std::expected<std::uint64_t, AccountStoreError> {
    return default_ban_timeout_seconds(runtime);
  };
  const auto seconds = co_await runtime.login_authority->run_blocking(std::move(job));
  const std::uint64_t value = seconds ? *seconds : kFallbackBanTimeoutSeconds;
  // A setting above the signed maximum is cut to it, since the plain cast would not keep its
  // value.
  co_return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
      ? std::numeric_limits<std::int64_t>::max()
      : static_cast<std::int64_t>(value);
}

} // namespace

boost::asio::awaitable<BanFrames> execute_ban_command(const SessionRuntime& runtime,
                                                      BanCommand command) {
  // This function is no coroutine: it moves the command into the inner awaitable and passes that
  // on, so nothing of its own has to outlive the return.
  return command_frames(execute_ban_command_with_status(runtime, std::move(command)));
}

boost::asio::awaitable<CommandResult> execute_ban_command_with_status(const SessionRuntime& runtime,
                                                                      BanCommand command) {
  // The command is this coroutine's own copy and its payload is not changed afterwards, so the
  // token ranges hold for the whole run.
  const protocol::TokenList tokens = protocol::tokenize_payload(command.payload);
  if (tokens.empty()) {
    co_return stopped_command(
        ban_text_frames(runtime, BanTextKey::WRONG_NUMBER_OF_ARGUMENTS, command.route,
                        command.utf8));
  }
  // add_ban drops negative timeouts, so a negative default is turned into the longest one. A ban
  // that uses it is stored with the largest expiry.
  if (command.default_timeout < 0) {
    command.default_timeout = std::numeric_limits<std::int64_t>::max();
  }
  using protocol::MessageType;
  const std::uint16_t type = command.message_type;
  if (type == protocol::wire(MessageType::BanAdd) ||
      type == protocol::wire(MessageType::TimedBanAdd)) {
    co_return co_await add_ban(runtime, command, tokens);
  }
  if (type == protocol::wire(MessageType::BanRemove)) {
    co_return co_await remove_ban(runtime, command, tokens);
  }
  if (type == protocol::wire(MessageType::BanChange)) {
    // A change needs at least the target and the new expiry; change_ban reads the second token
    // without checking for it.
    if (tokens.size() < 2) {
      co_return stopped_command(
          ban_text_frames(runtime, BanTextKey::WRONG_NUMBER_OF_ARGUMENTS, command.route,
                        command.utf8));
    }
    // A relayed change carries target, expiry and reason, so one from a link without the reason is
    // ignored, and without an answer.
    if (command.linked && tokens.size() == 2) {
      co_return CommandResult{};
    }
    // A change tells no status of its own.
    co_return stopped_command(co_await change_ban(runtime, command, tokens));
  }
  // Any other message type changes nothing and gives an empty result.
  co_return CommandResult{};
}

boost::asio::awaitable<BanFrames> handle_ban_request(const SessionRuntime& runtime,
                                                     UserCommandCall call) {
  if (!runtime.registry) {
    co_return BanFrames{};
  }
  const std::optional<SessionSnapshot> requester =
      runtime.registry->snapshot_by_session(call.requester);
  if (!requester) {
    co_return BanFrames{};
  }
  // The two checks before the command say nothing at all to a requester who switched
  // error notices off, whatever the route; otherwise they answer through it.
  const bool quiet = requester->identity.error_notice_off;
  const std::uint16_t type = call.request.message_type;
  std::string payload(call.request.payload.view());
  using protocol::MessageType;
  // Tested before the level, so a short change request is told about its arguments even when the
  // requester is below Moderator.
  if (type == protocol::wire(MessageType::BanChange) &&
      protocol::tokenize_payload(payload).size() < 2) {
    co_return quiet ? BanFrames{}
                    : ban_text_frames(runtime, BanTextKey::WRONG_NUMBER_OF_ARGUMENTS, call.route,
                                      call.utf8);
  }
  if (!is_moderator_or_above(requester->identity.level)) {
    co_return quiet ? BanFrames{}
                    : ban_text_frames(runtime, BanTextKey::PERMISSION_DENIED_BODY, call.route,
                                      call.utf8);
  }
  const std::int64_t default_timeout = co_await default_timeout_on_pool(runtime);
  BanFrames frames;
  // The type that closes a list in the replies is, as a request, the one that asks for it.
  const bool list = type == protocol::wire(MessageType::BanListEnd);
  // A list request with more than two bytes of payload is first run as a plain ban with that
  // payload, and the list follows. With two bytes or fewer it just lists.
  if (!list || payload.size() > 2) {
    BanCommand command{requester->identity.name, payload, default_timeout,
                       list ? protocol::wire(MessageType::BanAdd) : type, call.utf8};
    command.route = call.route;
    frames = co_await execute_ban_command(runtime, std::move(command));
    if (!list) {
      co_return frames;
    }
  }
  std::vector<BanRecord> bans;
  if (runtime.login_authority) {
    // The clock is read when the job runs, so a ban that ended while the request was waiting can
    // be left out.
    auto job = [database = runtime.login_authority->database()]() {
      return list_active_bans(database, unix_time_now_secs());
    };
    const auto listed = co_await runtime.login_authority->run_blocking(std::move(job));
    if (listed) {
      bans = std::move(*listed);
    } else {
      // A store failure still gets a reply: the list is sent as an empty one, and the diagnostic
      // line tells the difference.
      DiagnosticLine("OPENNAP_BAN_LIST_DEGRADED persistence").emit();
    }
  } else {
    DiagnosticLine("OPENNAP_BAN_LIST_DEGRADED persistence").emit();
  }
  // A request with a route gets readable lines there; one without gets the coded 616 and 615
  // frames.
  BanFrames listed = call.route ? ban_list_notice_frames(runtime, bans, *call.route, call.utf8)
                                : ban_list_entry_frames(runtime, bans, call.utf8);
  // Put behind the frames of a ban run just before, so its answer reaches the client ahead of the
  // list.
  for (protocol::SharedBytes& frame : listed) {
    frames.push_back(std::move(frame));
  }
  co_return frames;
}

} // namespace kestrum
