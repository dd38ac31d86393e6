/*
 * Runs the changes users make to offline messages, whether asked for on this server or passed on
 * by a linked one. A local request first resolves its requester to a nick, then has its argument
 * bytes cut into fields and decoded. The store call runs on the login authority's blocking pool
 * while the coroutine waits. The relay comes only after the store has answered without an error,
 * and the notice last, so a failed store call reaches neither the links nor the user. Changes from
 * a link take the store step alone, with no relay command and no notice.
 */
#include "delivery/msgserv/msgserv_operations.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "delivery/msgserv/msgserv_store.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/login_names.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

using MsgServFrames = std::vector<protocol::SharedBytes>;

void emit_msgserv_degraded(std::string_view step) {
  DiagnosticLine(std::string("KESTRUM_MSGSERV_DEGRADED ") + std::string(step)).emit();
}

// One notice from MsgServ with the text of `key`, written lossily for the requester.
MsgServFrames msgserv_notice(const SessionRuntime& runtime, ProtocolTextKey key, bool utf8,
                             std::initializer_list<TextArg> args = {}) {
  const std::string text =
      protocol::encode_session_text(utf8, render_protocol_text(key, runtime.language, args));
  std::optional<protocol::SharedBytes> frame = encode_sender_notice(
      runtime.max_payload, NoticeTarget(ServiceNoticeTarget{ServicePseudoUser::MsgServ}), text,
      utf8);
  // Without a frame the list is empty, so the caller has nothing to send rather than an error to
  // handle.
  return frame ? MsgServFrames{std::move(*frame)} : MsgServFrames{};
}

// The common start: the store, the pool and the requester's nick; none (after the
// line for a missing store) when the operation cannot go on.
std::optional<std::string> msgserv_requester(const SessionRuntime& runtime,
                                             const SessionHandle& requester) {
  // Both are needed: the store holds the messages, and the authority runs its blocking calls.
  // Delete and clear use the two pointers later without testing them again, so they rely on this
  // check.
  if (!runtime.msgserv_store || !runtime.login_authority) {
    emit_msgserv_degraded("no-database");
    return std::nullopt;
  }
  if (!runtime.registry) {
    return std::nullopt;
  }
  // The nick comes from the registry, not from the request, so a requester can act only under the
  // name its session bears now. A session that has gone ends the operation without a diagnostic
  // line.
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(requester);
  if (!snapshot) {
    return std::nullopt;
  }
  return snapshot->identity.name;
}

} // namespace

boost::asio::awaitable<MsgServFrames> msgserv_send(const SessionRuntime& runtime,
                                                   MsgServRequest request) {
  const std::optional<std::string> sender = msgserv_requester(runtime, request.requester);
  if (!sender) {
    co_return MsgServFrames{};
  }
  // The tokens and the tail are ranges into these bytes, which the request parameter owns for as
  // long as the coroutine runs.
  const std::string_view arguments = request.arguments;
  const protocol::TokenList fields = protocol::tokenize_payload(arguments);
  if (fields.size() < 2) {
    co_return msgserv_notice(runtime, ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, request.utf8);
  }
  // The body is the rest of the line, not the second token: "bob hello there" has three fields,
  // recipient "bob" and body "hello there".
  const std::optional<protocol::TokenRange> tail =
      protocol::payload_tail_after_tokens(arguments, 1);
  std::optional<std::string> recipient =
      protocol::decode_session_text(request.utf8, fields[0].in(arguments));
  std::optional<std::string> body =
      tail ? protocol::decode_session_text(request.utf8, tail->in(arguments)) : std::nullopt;
  if (!recipient || !body) {
    co_return MsgServFrames{};
  }
  // Built before the moves below empty both strings. It holds decoded text, so it no longer
  // depends on the requester's encoding.
  std::string relay_text = *recipient + " " + *body;
  std::string stored_by = *sender;
  co_return co_await msgserv_store_and_confirm(runtime, std::move(*recipient), std::move(*body),
                                               std::move(stored_by), request.utf8,
                                               std::move(relay_text));
}

boost::asio::awaitable<MsgServFrames> msgserv_delete(const SessionRuntime& runtime,
                                                     MsgServRequest request) {
  const std::optional<std::string> owner = msgserv_requester(runtime, request.requester);
  if (!owner) {
    co_return MsgServFrames{};
  }
  const std::string_view arguments = request.arguments;
  const protocol::TokenList fields = protocol::tokenize_payload(arguments);
  // Three fields name a message but leave no body. "2024/01/31 12:00:00 bob hi there" has five:
  // date, time, sender "bob", and "hi there" as the tail after three tokens.
  if (fields.size() <= 3) {
    co_return msgserv_notice(runtime, ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, request.utf8);
  }
  const std::optional<protocol::TokenRange> tail =
      protocol::payload_tail_after_tokens(arguments, 3);
  const auto date = protocol::decode_session_text(request.utf8, fields[0].in(arguments));
  const auto time = protocol::decode_session_text(request.utf8, fields[1].in(arguments));
  const auto sender = protocol::decode_session_text(request.utf8, fields[2].in(arguments));
  const auto body =
      tail ? protocol::decode_session_text(request.utf8, tail->in(arguments)) : std::nullopt;
  if (!date || !time || !sender || !body) {
    co_return MsgServFrames{};
  }
  const std::shared_ptr<MsgServStore> store = runtime.msgserv_store;
  // Messages lie under the lower-case nick, so the owner "Bob" must be looked up as "bob"; the
  // sender field stays as typed and has to match exactly.
  const std::string key = encoding::unicode_lowercase(*owner);
  // The job refers to locals of this coroutine instead of copying them. They live in its frame,
  // which stays until the awaited job has finished.
  auto job = [&store, &key, &date, &time, &sender, &body] {
    return store->delete_matching_message(key, *date, *time, *sender, *body);
  };
  const auto deleted = co_await runtime.login_authority->run_blocking(std::move(job));
  // Two results are nested here: the outer one tells whether the store call worked, the inner one
  // whether a message matched. Only an outer failure stops here, so a delete without a match is
  // still relayed.
  if (!deleted) {
    emit_msgserv_degraded("delete");
    co_return MsgServFrames{};
  }
  std::string relay_nick = *owner;
  // The raw argument bytes go out with the requester's encoding flag, and the relay decodes them.
  // This move empties what the views above point into, so neither they nor the field ranges may be
  // used afterwards.
  co_await relay_msgserv_command(runtime, MsgServKind::Delete, std::move(relay_nick),
                                 std::move(request.arguments), request.utf8);
  co_return msgserv_notice(runtime,
                           *deleted ? ProtocolTextKey::MSGSERV_DELETED
                                    : ProtocolTextKey::MSGSERV_NO_SUCH_MESSAGE,
                           request.utf8);
}

boost::asio::awaitable<MsgServFrames> msgserv_clear(const SessionRuntime& runtime,
                                                    MsgServRequest request) {
  const std::optional<std::string> owner = msgserv_requester(runtime, request.requester);
  if (!owner) {
    co_return MsgServFrames{};
  }
  const std::shared_ptr<MsgServStore> store = runtime.msgserv_store;
  const std::string key = encoding::unicode_lowercase(*owner);
  auto job = [&store, &key] { return store->clear_messages(key); };
  const auto cleared = co_await runtime.login_authority->run_blocking(std::move(job));
  // Only failure is tested. The number of deleted messages is not looked at, so clearing an empty
  // box gives the same notice as clearing ten messages.
  if (!cleared) {
    emit_msgserv_degraded("clear");
    co_return MsgServFrames{};
  }
  std::string relay_nick = *owner;
  co_await relay_msgserv_command(runtime, MsgServKind::Clear, std::move(relay_nick),
                                 std::move(request.arguments), request.utf8);
  co_return msgserv_notice(runtime, ProtocolTextKey::MSGSERV_CLEAR, request.utf8);
}

boost::asio::awaitable<MsgServFrames>
msgserv_store_and_confirm(const SessionRuntime& runtime, std::string recipient, std::string body,
                          std::string sender, bool utf8, std::string relay_text) {
  // Tested here as well, because callers can enter this step directly without passing through
  // msgserv_requester. The local pointer also keeps the store alive across the await.
  const std::shared_ptr<MsgServStore> store = runtime.msgserv_store;
  if (!store || !runtime.login_authority) {
    emit_msgserv_degraded("no-database");
    co_return MsgServFrames{};
  }
  // Refused before the store is touched, so a name that nobody could bear neither fills rows nor
  // reaches the links.
  if (!could_be_user_name(runtime.guild_lookups.get(), recipient)) {
    co_return msgserv_notice(runtime, ProtocolTextKey::INVALID_OPERATOR_USERNAME, utf8,
                             {{"username", utf8_prefix(recipient, kShownRefusedNameChars)}});
  }
  // The folded key serves the store only; the recipient keeps its spelling for the notice about a
  // full store.
  const std::string key = encoding::unicode_lowercase(recipient);
  auto job = [&store, &key, &body, &sender] { return store->store_message(key, body, sender); };
  const auto written = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!written) {
    emit_msgserv_degraded("write");
    co_return MsgServFrames{};
  }
  if (!*written) {
    // The store keeps no more for this recipient: the writer learns the message is lost.
    co_return msgserv_notice(runtime, ProtocolTextKey::MSGSERV_STORE_FULL, utf8,
                             {{"username", recipient}});
  }
  // The sender may be moved only now, since the finished job referred to it. The flag is true even
  // for a requester whose session is not UTF-8, because the relay text was decoded before; the
  // utf8 parameter governs the notices alone.
  co_await relay_msgserv_command(runtime, MsgServKind::Send, std::move(sender),
                                 std::move(relay_text), true);
  co_return msgserv_notice(runtime, ProtocolTextKey::MSGSERV_WRITE_NOTICE, utf8);
}

// Checks the payload by kind, then runs the matching store call. What the author means depends on
// the kind: for a send it is the writer and the first field names the recipient, while for delete
// and clear it is the owner of the messages.
boost::asio::awaitable<void> apply_linked_msgserv(const SessionRuntime& runtime, MsgServKind kind,
                                                  std::string author, std::string rest) {
  const std::string_view text = rest;
  const protocol::TokenList fields = protocol::tokenize_payload(text);
  const std::optional<protocol::TokenRange> body = protocol::payload_tail_after_tokens(text, 1);
  if (kind == MsgServKind::Send) {
    // Both the field count and the tail are tested before fields[0] and the body are read below.
    if (fields.size() < 2 || !body ||
        !could_be_user_name(runtime.guild_lookups.get(), fields[0].in(text))) {
      co_return;
    }
    // A message for a user a guild peer hosts goes to that peer, not into the store.
    if (runtime.guild_lookups &&
        runtime.guild_lookups->relay_linked_msgserv_write(author, fields[0].in(text), body->in(text))) {
      co_return;
    }
  }
  const std::shared_ptr<MsgServStore> store = runtime.msgserv_store;
  if (!store || !runtime.login_authority) {
    emit_msgserv_degraded("linked-no-database");
    co_return;
  }
  if (kind == MsgServKind::Send) {
    const std::string key = encoding::unicode_lowercase(fields[0].in(text));
    auto job = [&store, &key, &text, &body, &author] {
      return store->store_message(key, body->in(text), author);
    };
    const auto written = co_await runtime.login_authority->run_blocking(std::move(job));
    // A store error and a refusal by a full store share one line, since nobody is answered here
    // who could be told the difference.
    if (!written || !*written) {
      emit_msgserv_degraded("linked-write");
    }
    co_return;
  }
  const std::string key = encoding::unicode_lowercase(author);
  if (kind == MsgServKind::Clear) {
    auto job = [&store, &key] { return store->clear_messages(key); };
    if (!co_await runtime.login_authority->run_blocking(std::move(job))) {
      emit_msgserv_degraded("linked-clear");
    }
    co_return;
  }
  const std::optional<protocol::TokenRange> deleted_text = protocol::payload_tail_after_tokens(text, 3);
  // List and DeliverUnread also end here: they change no stored message. A delete needs four
  // fields or more, as in msgserv_delete.
  if (kind != MsgServKind::Delete || fields.size() <= 3 || !deleted_text) {
    co_return;
  }
  auto job = [&store, &key, &text, &fields, &deleted_text] {
    return store->delete_matching_message(key, fields[0].in(text), fields[1].in(text),
                                          fields[2].in(text), deleted_text->in(text));
  };
  // This tests the outer result only, so a delete that matched nothing counts as done and writes
  // no line.
  if (!co_await runtime.login_authority->run_blocking(std::move(job))) {
    emit_msgserv_degraded("linked-delete");
  }
}

} // namespace kestrum
