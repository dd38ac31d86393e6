#pragma once

// A gift of points from one online user to another (ChanServ's "point" verb): the
// transfer itself, the receiver's notices and the giver's answer.
//
// transfer_points, in order (none: no answer at all):
//   - no point store, or no login authority to find accounts: none;
//   - the target online neither here nor behind a link: none;
//   - no amount, or one that is not a signed 32-bit decimal (leading spaces allowed):
//     none; a negative amount: "Invalid value"; a giver below Moderator while only
//     operators may transfer: "Only moderators and above can use this."; zero is allowed;
//   - either user without a registered account: none ("KESTRUM_POINTS_DEGRADED
//     error_id=transfer-account-lookup" when the lookup fails);
//   - the store's transfer: too few points: "Not enough points"; another failure: none
//     ("... error_id=transfer-apply");
//   - the receiver is told on every terminal, here and behind links, by private messages
//     from the giver: "[Point transfer]", "<giver> transferred <n> points to you", and
//     "Reason: <reason>" when one was given, each written strictly in the receiver's
//     encoding (else "... error_id=transfer-notice-encoding" and no further line); a
//     line that reached no terminal writes "... error_id=transfer-notice-delivery
//     outcome=<outcome>" and stops the notices;
//   - the answer "Points transferred    <giver>: <balance>  <receiver>: <balance>", also
//     when the notices failed (the transfer stands).
// Texts are in the runtime's protocol language (UTF-8; the caller writes them for the
// giver). Store work runs on the login authority's blocking pool. Thread-safe; the
// runtime must outlive the awaited call.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "documents/point_settings.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_record.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

struct PointTransferRequest {
  SessionSnapshot giver;
  PointSettings settings;
  std::string target;
  std::optional<std::string> amount;
  std::optional<std::string> reason;
};

[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
transfer_points(const SessionRuntime& runtime, PointTransferRequest request);

// The '>point' command of a logged-in user, `arguments` being what follows the command
// word (bytes in the requester's encoding). Without arguments: the usage line, then the
// requester's balance ("<current point>  <nick>: <balance>") when it has a registered
// account with a balance ("KESTRUM_POINTS_DEGRADED error_id=balance-account-lookup" or
// "... error_id=balance-read" when a read fails). With arguments "<user> [<amount>
// [<reason words>]]": nothing when the points settings cannot be read, "This feature is
// currently disabled" while points are off, else transfer_points and its answer. A word
// that is no text in the requester's encoding answers nothing. Answers go through
// `route` (none: 404s, nothing to a quiet requester).
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
handle_points_command(const SessionRuntime& runtime, SessionSnapshot requester,
                      std::optional<NoticeTarget> route, bool utf8, std::string arguments);

// Reason words joined by single spaces, trimmed, with one surrounding pair of double
// quotes removed; none when nothing is left.
[[nodiscard]] std::optional<std::string> join_reason_words(const std::vector<std::string>& words);

} // namespace kestrum
