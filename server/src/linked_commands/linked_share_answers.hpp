#pragma once

// The searches and browses this server runs for a user behind a link (the answering
// side of 200 and 211), each holding one dispatch place while it runs.
//
// A search runs the share catalogue's search worker for the remote requester with at
// most kAnsweredSearchResults results; every result line (201) goes back over the
// origin link as 8018 ("requester" + one space + the 201 payload byte for byte); when the
// worker ends, a send fails, or kAnsweredSearchDeadline passes, this server's part ends
// (LinkSearchDesk::end_own_part: one 8019, now or once the links it was passed to ended).
//
// A browse runs the browse worker for the remote requester; its entries (212) and its end
// (213) go back over the origin link as relayed user messages (8100) addressed to the
// requester. A browse that ends without the worker's 213 (its deadline, a failed send)
// gets "target 0" as its end.
//
// Both run as tasks of the share runtime; the worker reads the catalogue on the
// blocking pool. Results whose owner the requester cannot see follow the worker's rules.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/directory/user_directory.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "protocol/shares/search_query.hpp"

namespace kestrum {

struct SessionRuntime;

struct RemoteShareAsk {
  std::shared_ptr<const LinkSearchDesk> desk;
  LinkRef origin;
  std::string requester; // as the link message named it
  NetworkUserView view;  // the requester as the origin link reports it
  DispatchPlace place;
};

// The parts of one search answered for a user behind a link (the catalogue's, each guild
// peer's): their results go back as 8018 within one cap they share, and when the last
// part has ended this server's part ends, once (LinkSearchDesk::end_own_part). The
// search starts with one part open for whoever opens the others; that part ends like
// any other. Thread-safe.
class AnsweredSearch {
public:
  AnsweredSearch(std::shared_ptr<const LinkSearchDesk> desk, LinkRef origin, std::string requester,
                 std::uint64_t cap);

  void open_part();
  void end_part();
  // One 201 payload as an 8018 to the origin; false when the cap is reached or the link
  // refused it.
  [[nodiscard]] bool send_result(std::string_view result);
  [[nodiscard]] const std::string& requester() const noexcept { return requester_; }
  [[nodiscard]] const std::shared_ptr<const LinkSearchDesk>& desk() const noexcept { return desk_; }

private:
  std::shared_ptr<const LinkSearchDesk> desk_;
  LinkRef origin_;
  std::string requester_;
  std::uint64_t cap_ = 0;
  std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::size_t open_ = 1;
  std::string payload_; // reused for each 8018
};

// The catalogue's part of `answer`, opened here; false when it could not be started (the
// part was not opened, nothing was sent).
[[nodiscard]] bool start_linked_search_job(const SessionRuntime& runtime, RemoteShareAsk ask,
                                           std::vector<protocol::SearchClause> clauses,
                                           std::shared_ptr<AnsweredSearch> answer);
[[nodiscard]] bool start_linked_browse_job(const SessionRuntime& runtime, RemoteShareAsk ask,
                                           std::string target);

// `frame` (a 212, 213 or 404) to `requester` behind `origin`, as an 8100 over that link.
[[nodiscard]] bool send_frame_to_requester(const LinkSearchDesk& desk, const LinkRef& origin,
                                           std::string_view requester,
                                           const protocol::Frame& frame);

} // namespace kestrum
