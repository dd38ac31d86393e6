#include "channels/channel_list.hpp"

#include "persistence/list_filters.hpp"

namespace kestrum {

std::optional<std::string> next_distinct_valid_name(std::span<const std::string>& names,
                                                    std::string_view excluded) {
  while (!names.empty()) {
    const std::string& name = names.front();
    names = names.subspan(1);
    if (is_keyable_name(name) && name_key(name) != excluded) {
      return name;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
ChannelList::await_join_job(std::string /*channel*/) const {
  co_return std::unexpected(ChannelError::Storage);
}

boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
ChannelList::await_part_job(std::string /*channel*/) const {
  co_return std::unexpected(ChannelError::Storage);
}

boost::asio::awaitable<bool> ChannelList::run_job(std::function<void()> /*work*/) const {
  co_return false;
}

} // namespace kestrum
