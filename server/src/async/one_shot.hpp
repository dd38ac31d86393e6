#pragma once

// One-shot replies: a request carries a OneShotSender<T>; the requester co_awaits the
// matching OneShotReceiver<T>. The receiver gets the value, or none when the sender was
// destroyed without sending (the serving task ended: the caller treats that as its
// "actor closed" error). At most one value is ever sent; a second send is refused.
// The two ends may live on different threads.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrum {

namespace one_shot_detail {
template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
} // namespace one_shot_detail

template <class T>
class OneShotSender {
public:
  explicit OneShotSender(std::shared_ptr<one_shot_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    abandon();
    channel_ = std::move(other.channel_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { abandon(); }

  // Delivers the value; false when it was already sent or the receiver is gone.
  bool send(T value) {
    if (!channel_) {
      return false;
    }
    const bool sent = channel_->try_send(boost::system::error_code{}, std::move(value));
    channel_.reset();
    return sent;
  }

private:
  void abandon() {
    if (channel_) {
      channel_->close();
      channel_.reset();
    }
  }
  std::shared_ptr<one_shot_detail::Channel<T>> channel_;
};

template <class T>
class OneShotReceiver {
public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {}

  // The value, or none when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> wait() {
    auto [error, value] =
        co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
  }

private:
  std::shared_ptr<one_shot_detail::Channel<T>> channel_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>>
make_one_shot(boost::asio::any_io_executor executor) {
  auto channel = std::make_shared<one_shot_detail::Channel<T>>(std::move(executor), 1);
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

} // namespace kestrum
