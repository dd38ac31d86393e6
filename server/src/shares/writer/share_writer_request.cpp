/*
 * Works out, for a queued command, which lane it waits in, how much of a round it uses, which
 * session it names and whether a stale session stops it, and sends its reply. Each of the four
 * mappings visits the variant with exact cases and a catch-all, so a new command type is accepted
 * without being listed and takes the catch-all's answer. The mappings must agree: a command in the
 * per-session lane, or one checked for staleness, must also name a session.
 */
#include "shares/writer/share_writer_request.hpp"

#include <algorithm>

namespace kestrum {
namespace {

constexpr std::uint64_t kBulkWeight = 1000;

// When two cases match equally, overload resolution prefers a plain lambda to a generic one, so
// the const auto& case receives only commands without a case of their own.
template <class... F>
struct ShareCommandCases : F... {
  using F::operator()...;
};
template <class... F>
ShareCommandCases(F...) -> ShareCommandCases<F...>;

} // namespace

ShareWriterLane share_writer_lane(const ShareWriterCommand& command) noexcept {
  using namespace share_command;
  return std::visit(ShareCommandCases{
                        [](const Shutdown&) { return ShareWriterLane::Held; },
                        [](const RemoveAllShares&) { return ShareWriterLane::PerSession; },
                        [](const PublishChunk&) { return ShareWriterLane::PerSession; },
                        [](const PromoteChunk&) { return ShareWriterLane::PerSession; },
                        [](const RootUpdate& update) {
                          // A clear waits in the same queue as the session's chunks and so keeps
                          // its order against them; an attach waits in the background and can be
                          // overtaken by them.
                          return std::holds_alternative<RootClear>(update.change)
                                     ? ShareWriterLane::PerSession
                                     : ShareWriterLane::Background;
                        },
                        [](const auto&) { return ShareWriterLane::Control; },
                    },
                    command);
}

std::uint64_t share_writer_weight(const ShareWriterCommand& command) noexcept {
  using namespace share_command;
  return std::visit(ShareCommandCases{
                        [](const Shutdown&) -> std::uint64_t { return 0; },
                        [](const RemoveAllShares&) -> std::uint64_t { return kBulkWeight; },
                        [](const PromoteChunk&) -> std::uint64_t { return kBulkWeight; },
                        [](const PublishChunk& chunk) -> std::uint64_t {
                          // The test keeps the unsigned subtraction from wrapping, and the floor
                          // of 1 makes an empty chunk still use budget: 200 to 456 weighs 256, 30
                          // to 30 weighs 1.
                          return chunk.end > chunk.start
                                     ? static_cast<std::uint64_t>(chunk.end - chunk.start)
                                     : 1;
                        },
                        [](const RootUpdate& update) -> std::uint64_t {
                          if (const auto* attach = std::get_if<RootAttach>(&update.change)) {
                            return std::max<std::uint64_t>(attach->items.size(), 1);
                          }
                          return 1;
                        },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    command);
}

std::optional<SessionHandle> share_writer_session(const ShareWriterCommand& command) noexcept {
  return std::visit(
      ShareCommandCases{
          [](const share_command::Shutdown&) -> std::optional<SessionHandle> {
            return std::nullopt;
          },
          [](const auto& request) -> std::optional<SessionHandle> { return request.session; },
      },
      command);
}

bool share_writer_checks_staleness(const ShareWriterCommand& command) noexcept {
  using namespace share_command;
  return std::visit(ShareCommandCases{
                        [](const AddCounts&) { return true; },
                        [](const RemoveAllShares& remove) { return !remove.detached; },
                        [](const PublishChunk&) { return true; },
                        [](const RootUpdate&) { return true; },
                        [](const IssueTakeover&) { return true; },
                        [](const ClaimTakeover&) { return true; },
                        [](const auto&) { return false; },
                    },
                    command);
}

void answer_share_writer_request(ShareWriterRequest& request, ShareWriterReply reply) {
  if (request.reply) {
    (void)request.reply->send(reply);
    // Dropping the sender makes a second answer to the same request do nothing.
    request.reply.reset();
  }
}

} // namespace kestrum
