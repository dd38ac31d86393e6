/*
 * Answers both storage jobs with Storage and reports work as not run without ever calling it,
 * which await_channel_job in turn reports as Storage.
 */
#include "channels/channel_list.hpp"

namespace kestrum {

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
