#pragma once

// The read side of a link that serves recorded bytes, as far as each read asks for, then
// the end of the stream; what is written to it goes nowhere. The bytes are the caller's
// and must outlive the stream.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "links/frames/link_frame_io.hpp"

namespace kestrum::bench {

class ReplayStream final : public LinkStream {
public:
  explicit ReplayStream(const std::string& bytes) : bytes_(bytes) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char> into) override {
    if (at_ == bytes_.size()) {
      co_return std::pair{boost::system::error_code(boost::asio::error::eof), std::size_t{0}};
    }
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return std::pair{boost::system::error_code(), n};
  }
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override {
    co_return std::pair{boost::system::error_code(), bytes.size()};
  }
  boost::asio::awaitable<boost::system::error_code> flush() override {
    co_return boost::system::error_code();
  }

private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

} // namespace kestrum::bench
