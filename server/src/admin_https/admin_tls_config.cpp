/*
 * Builds the listener's TLS context and answers OpenSSL's callbacks during handshakes.
 * make_admin_tls_context moves the entries into one shared holder, registers the callbacks and
 * returns a pointer to the holder's context. For each handshake choose_admin_certificate has
 * resolve_admin_sni_entry pick an entry and puts its key and chain on that connection alone, while
 * select_http11 settles ALPN. The callbacks only read the holder, so handshakes share it without a
 * lock.
 */
#include "admin_https/admin_tls_config.hpp"

#include <cstring>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "core/unix_time.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

namespace ssl = boost::asio::ssl;

// The context and the entries its certificate callback reads, in one allocation, so
// the callback's argument lives exactly as long as the context.
struct AdminTlsHolder {
  AdminTlsHolder(std::vector<AdminSniEntry> entries_in, std::string primary_in)
      : context(ssl::context::tls_server), entries(std::move(entries_in)),
        primary(std::move(primary_in)) {}

  ssl::context context;
  std::vector<AdminSniEntry> entries;
  std::string primary;
};

int choose_admin_certificate(SSL* connection, void* argument) {
  const auto* holder = static_cast<const AdminTlsHolder*>(argument);
  std::optional<std::string_view> server_name;
  if (const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name)) {
    server_name = std::string_view(name);
  }
  const AdminSniEntry* entry =
      resolve_admin_sni_entry(holder->entries, holder->primary, server_name, unix_time_now_secs());
  if (entry == nullptr) {
    return 0;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) {
    return 0;
  }
  for (const auto& intermediate : entry->certified.intermediates) {
    (void)sk_X509_push(chain, intermediate.get());
  }
  // The certificates and the key are referenced anew by the connection.
  const int used = SSL_use_cert_and_key(connection, entry->certified.leaf.get(),
                                        entry->certified.key.get(), chain, 1);
  // Frees only the stack: the intermediates in it are borrowed from the entry, so sk_X509_pop_free
  // here would drop references the entry still owns.
  sk_X509_free(chain);
  return used == 1 ? 1 : 0;
}

int select_http11(SSL* /*connection*/, const unsigned char** out, unsigned char* out_length,
                  const unsigned char* offered, unsigned int offered_length, void* /*argument*/) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned int at = 0;
  // The offer is a run of length-prefixed names. For "h2" then "http/1.1" it has 12 bytes: length
  // 2 at 0 moves `at` to 3, where length 8 ends exactly at 12 and matches.
  while (at < offered_length) {
    const unsigned int length = offered[at];
    // A name running past the end stops the walk before memcmp could read beyond the offer.
    if (at + 1 + length > offered_length) {
      break;
    }
    if (length == sizeof(kHttp11) && std::memcmp(offered + at + 1, kHttp11, length) == 0) {
      *out = offered + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  // A client that offers protocols but not HTTP/1.1 could not talk to this server.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // namespace

const AdminSniEntry* resolve_admin_sni_entry(std::span<const AdminSniEntry> entries,
                                             std::string_view primary,
                                             std::optional<std::string_view> server_name,
                                             std::int64_t now) noexcept {
  if (server_name) {
    for (const AdminSniEntry& entry : entries) {
      // The expiry second itself counts as expired: with not_after 1000 an entry is served at 999
      // but not at 1000.
      if (entry.not_after > now && encoding::ascii_iequals(entry.host, *server_name)) {
        return &entry;
      }
    }
  }
  // Also reached when the named host's entry has expired.
  for (const AdminSniEntry& entry : entries) {
    if (entry.not_after > now && entry.host == primary) {
      return &entry;
    }
  }
  for (const AdminSniEntry& entry : entries) {
    if (entry.not_after > now) {
      return &entry;
    }
  }
  return nullptr;
}

std::shared_ptr<ssl::context> make_admin_tls_context(std::vector<AdminSniEntry> entries,
                                                     std::string primary) {
  std::shared_ptr<AdminTlsHolder> holder;
  try {
    holder = std::make_shared<AdminTlsHolder>(std::move(entries), std::move(primary));
  } catch (const std::exception&) {
    // A throwing context constructor ends as null, like the failures below, so callers have one
    // case to check.
    return nullptr;
  }
  SSL_CTX* context = holder->context.native_handle();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(context, choose_admin_certificate, holder.get());
  // OpenSSL calls this only when the client sends ALPN, so a client without it still connects.
  SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
  // Shares ownership of the whole holder while pointing at its context, so the entries stay alive
  // as long as a caller keeps this pointer.
  return std::shared_ptr<ssl::context>(holder, &holder->context);
}

} // namespace kestrum
