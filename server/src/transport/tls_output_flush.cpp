/*
 * Sends a TLS connection's buffered records to its socket and then drops from the buffer just the
 * part that was sent.
 */
#include "transport/tls_output_flush.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace kestrum {

WriteProgress flush_tls_output(ssl_st* connection, boost::asio::ip::tcp::socket& socket,
                               boost::system::error_code& error) {
  BIO* records = SSL_get_wbio(connection);
  char* data = nullptr;
  // `data` points into the buffer's own storage, so nothing may be consumed before the write is
  // over.
  const long held = BIO_get_mem_data(records, &data);
  if (held <= 0) {
    error.clear();
    return WriteProgress::Done;
  }
  std::string_view cursor(data, static_cast<std::size_t>(held));
  const WriteProgress progress = write_socket_now(socket, cursor, error);
  // Take the bytes the socket accepted out of the buffer (reading consumes them).
  std::size_t taken = static_cast<std::size_t>(held) - cursor.size();
  std::array<char, 4096> discard;
  // With 10000 bytes held and 6000 sent, this discards 4096, then 1904, and 4000 stay.
  while (taken > 0) {
    std::size_t read = 0;
    if (BIO_read_ex(records, discard.data(), std::min(taken, discard.size()), &read) != 1) {
      break;
    }
    taken -= read;
  }
  return progress;
}

} // namespace kestrum
