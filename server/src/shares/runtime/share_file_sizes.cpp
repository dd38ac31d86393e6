/*
 * Runs a catalogue size read as a pool job and folds its two ways of failing, a returned error and
 * a thrown exception, into one error type.
 */
#include "shares/runtime/share_file_sizes.hpp"

#include <exception>
#include <utility>

namespace kestrum {

boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, SharedFileSizeError>>
CatalogueFileSizes::shared_file_size(SessionHandle owner, std::string file_name) {
  using Error = SharedFileSizeError;
  auto read = [storage = storage_, owner, file_name = std::move(file_name)] {
    return storage.share_size(owner, file_name);
  };
  try {
    std::expected<std::optional<std::uint64_t>, ShareError> size = co_await pool_->run(std::move(read));
    if (!size) {
      co_return std::unexpected(Error{Error::Kind::Lookup, error_text(size.error())});
    }
    // An empty optional passes through as a success, so callers must tell it apart from an error.
    co_return *size;
  } catch (const std::exception& failure) {
    co_return std::unexpected(Error{Error::Kind::Task, failure.what()});
  }
}

} // namespace kestrum
