#include "linked_commands/guild_link_browse.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/space_words.hpp"
#include "linked_commands/guild_entry_lines.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "links/frames/link_frame.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace guild_link_browse_detail {
namespace {

enum : std::uint8_t { kNotReachable = 1, kRelayRefused = 4, kNotBuilt = 7 };

class LinkBrowseLines final : public GuildBrowseStream {
public:
  LinkBrowseLines(UserEgress egress, LinkBrowseRelay relay, GuildClock::time_point deadline)
      : egress_(std::move(egress)), relay_(std::move(relay)), deadline_(deadline) {}
  LinkBrowseLines(const LinkBrowseLines&) = delete;
  LinkBrowseLines& operator=(const LinkBrowseLines&) = delete;
  ~LinkBrowseLines() override { close_link_browse_relay(egress_, relay_.id); }

  boost::asio::awaitable<std::optional<protocol::GuildBrowseEntry>> next() override {
    using namespace kestrum::race_operators;
    while (!ended_) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline_);
      auto popped = relay_.lines->pop();
      auto late = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto raced = co_await (std::move(popped) || std::move(late));
      if (raced.index() == 1) {
        break; // the deadline
      }
      std::optional<LinkBrowseRelayLine> line = std::move(std::get<0>(raced));
      if (!line) {
        break;
      }
      if (line->type == wire(MessageType::BrowseResult)) {
        if (std::optional<protocol::GuildBrowseEntry> entry = guild_browse_entry_of(line->text)) {
          co_return entry;
        }
      } else if (line->type == wire(MessageType::BrowseEnd)) {
        completion_ = read_link_browse_end(line->text);
        break;
      }
    }
    ended_ = true;
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<GuildBrowseCompletion>> completion() override { co_return completion_; }

private:
  UserEgress egress_;
  LinkBrowseRelay relay_;
  GuildClock::time_point deadline_;
  std::optional<GuildBrowseCompletion> completion_;
  bool ended_ = false;
};

} // namespace
} // namespace guild_link_browse_detail

GuildBrowseCompletion read_link_browse_end(std::string_view payload) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  GuildBrowseCompletion end{std::string(encoding::first_word(payload)), 0};
  if (!parts) {
    return end;
  }
  std::string_view number = parts->rest;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
  }
  std::uint32_t value = 0;
  const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc{} && rest == number.data() + number.size() && !number.empty()) {
    end.count = value;
  }
  return end;
}

std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>
browse_linked_user_for_guild(const std::shared_ptr<LinkSearchDesk>& desk, const GuildShareAsk& ask,
                             const std::string& target, const boost::asio::any_io_executor& executor) {
  namespace d = guild_link_browse_detail;
  using Result = std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>;
  const UserDirectory* directory = desk && desk->egress() ? desk->egress()->directory() : nullptr;
  const std::optional<NetworkUserView> user =
      directory != nullptr ? directory->lookup_network_user_location(target) : std::nullopt;
  if (!user) {
    return Result(std::unexpect, std::uint8_t{d::kNotReachable});
  }
  if (!ask.requester_qualified) {
    return Result(std::unexpect, std::uint8_t{d::kNotBuilt}); // no name the links could answer to
  }
  std::optional<LinkFrame> request =
      make_link_frame(wire(MessageType::Browse),
                      protocol::SharedBytes::copy_of(*ask.requester_qualified + " " + user->name));
  if (!request) {
    return Result(std::unexpect, std::uint8_t{d::kNotBuilt});
  }
  const std::optional<LinkRef> link =
      desk->links().link_of(static_cast<std::uint64_t>(user->link_id));
  const UserEgress& egress = *desk->egress();
  const LinkSource source = link ? LinkSource{LegacyServerHandle{link->server_id}, LinkGeneration{link->generation}}
                                 : LinkSource{};
  std::optional<LinkBrowseRelay> relay = open_link_browse_relay(egress, *ask.requester_qualified, user->name, source,
                                                                executor, kGuildLinkBrowseCapacity);
  if (!relay) {
    return Result(std::unexpect, std::uint8_t{d::kRelayRefused});
  }
  if (!link || !desk->links().send(*link, std::move(*request))) {
    close_link_browse_relay(egress, relay->id); // no answer can come: none may wait there
    return Result(std::unexpect, std::uint8_t{d::kNotReachable});
  }
  return Result(std::make_unique<d::LinkBrowseLines>(egress, std::move(*relay), ask.deadline));
}

} // namespace kestrum
