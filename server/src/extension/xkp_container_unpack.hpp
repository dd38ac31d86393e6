#pragma once

// Unpacking a received compressed container (type 9230) on the blocking pool, so the
// inflating never runs on a session's task. The payload is shared, not copied; the inner
// frames come back as slices of one inflated buffer (see unpack_container). A pool task
// that fails answers ContainerRejection::Worker. Without a pool the unpacking runs
// inline.

#include <cstddef>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "extension/xkp_compression.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<protocol::Frame>, ContainerRejection>>
unpack_container_async(BlockingPool* pool, protocol::SharedBytes payload, std::size_t max_output);

} // namespace kestrum
