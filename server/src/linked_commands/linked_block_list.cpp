/*
 * Applies a linked server's edit to the local filename block list. The success outcome is fixed
 * from the route before anything runs, and every later exit returns it except a list failure other
 * than a too-short rule, which ends Dropped.
 */
#include "linked_commands/linked_block_list.hpp"

#include <expected>
#include <optional>
#include <string>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_block_list(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                      const LinkFrame& frame) {
  using O = LinkCommandOutcome;
  const O kept = origin.route == kLinkRouteBroadcast ? O::Executed : O::Answered;
  const std::shared_ptr<const FilenameBlockList>& list = context.runtime->filename_blocklist;
  if (!context.links || !context.links->shares_block_lists() || !list) {
    co_return kept;
  }
  // Starts out as success, so the add branch needs to write to it only on failure.
  std::expected<void, FilenameBlockListError> done;
  if (frame.message_type == wire(MessageType::LinkBlockMarker)) {
    done = list->clear();
  } else {
    const std::optional<std::string> rule = protocol::decode_session_text(origin.utf8(), frame.payload.view());
    // A rule made of white space alone counts as no rule: it never reaches the list, yet the
    // command still ends as a success.
    if (!rule || trim_white_space(*rule).empty()) {
      co_return kept;
    }
    if (auto added = list->edit_from_command(*rule); !added) {
      done = std::unexpected(std::move(added.error()));
    }
  }
  if (done) {
    co_return kept;
  }
  if (done.error().kind == FilenameBlockListError::Kind::RuleTooShort) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_REJECTED link single-character-rule").emit();
    co_return kept;
  }
  DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED link").field("error", error_text(done.error())).emit();
  co_return O::Dropped;
}

} // namespace kestrum
