#pragma once

// Sending what a TLS connection has encrypted: for connections (client or server side)
// whose TLS library writes its records into a memory buffer (BIO_s_mem) rather than to
// the socket, as every TLS connection of this server does. OpenSSL encrypts plaintext
// as it is written, so no plaintext is ever held back; only records wait.
//
// Not thread-safe: the owner of the connection calls it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "transport/session_transport.hpp"

struct ssl_st;

namespace kestrum {

// Writes the records waiting in `connection`'s output buffer to the non-blocking
// `socket`, taking out of the buffer exactly what the socket took: Done once the buffer
// is empty; Pending when the socket would block (the rest stays for the next call);
// Failed with `error` set on a socket error, a socket that takes zero bytes being
// io_error.
[[nodiscard]] WriteProgress flush_tls_output(ssl_st* connection,
                                             boost::asio::ip::tcp::socket& socket,
                                             boost::system::error_code& error);

} // namespace kestrum
