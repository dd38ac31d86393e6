#include "extension/xkp_container_unpack.hpp"

#include <exception>
#include <utility>

namespace kestrum {

boost::asio::awaitable<std::expected<std::vector<protocol::Frame>, ContainerRejection>>
unpack_container_async(BlockingPool* pool, protocol::SharedBytes payload, std::size_t max_output) {
  using Result = std::expected<std::vector<protocol::Frame>, ContainerRejection>;
  if (pool == nullptr) {
    co_return unpack_container(payload.view(), max_output);
  }
  auto job = [bytes = std::move(payload), max_output]() -> Result {
    return unpack_container(bytes.view(), max_output);
  };
  try {
    co_return co_await pool->run(std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(ContainerRejection::Worker);
  }
}

} // namespace kestrum
