#include "accounts/vantrel_compat_settings.hpp"

#include <bit>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/diagnostic_line.hpp"
#include "encoding/base64.hpp"
#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/side_section_store.hpp"

namespace kestrum {

namespace {

// The "tarnidKey" string of `document` when it is a non-empty string.
const std::string* stored_tarnid_key(const JsonValue::Object& document) {
  const auto key = document.find(kTarnidKeyKey);
  if (key == document.end()) {
    return nullptr;
  }
  const std::string* text = key->second.if_string();
  return text != nullptr && !text->empty() ? text : nullptr;
}

} // namespace

VantrelCompatSettings vantrel_compat_flags(const JsonValue::Object& document) {
  VantrelCompatSettings settings;
  if (const auto enabled = document.find(kTarnidLoginEnabledKey); enabled != document.end()) {
    const bool* flag = enabled->second.if_bool();
    settings.tarnid_login_enabled = flag != nullptr && *flag;
  }
  settings.tarnid_key_configured = stored_tarnid_key(document) != nullptr;
  return settings;
}

std::expected<JsonValue::Object, AccountStoreError> read_vantrel_compat_object(Connection& connection) {
  auto stored = read_side_section_text(connection, kVantrelCompatSection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return JsonValue::Object{};
  }
  if (auto parsed = JsonValue::from_json_text(**stored); parsed) {
    if (JsonValue::Object* object = parsed->if_object(); object != nullptr) {
      return std::move(*object);
    }
  }
  DiagnosticLine("KESTRUM_VANTREL_COMPAT_SETTINGS_DEGRADED")
      .field("error_id", "invalid-document")
      .emit();
  return JsonValue::Object{};
}

namespace {

// The stored object, read on a connection of its own in autocommit mode.
std::expected<JsonValue::Object, AccountStoreError> load_vantrel_compat_object(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return read_vantrel_compat_object(*connection);
}

} // namespace

std::expected<VantrelCompatSettings, AccountStoreError>
load_vantrel_compat_settings(const Database& database) {
  auto document = load_vantrel_compat_object(database);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return vantrel_compat_flags(*document);
}

std::expected<VantrelCompatSettings, AccountStoreError>
save_vantrel_compat_settings(const Database& database, bool enabled,
                             std::optional<std::string_view> key, std::string_view updater) {
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  std::optional<std::string> sealed_text;
  if (key && !key->empty()) {
    auto sealed = seal_secret(*cipher, *key);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    sealed_text = encoding::encode_base64(*sealed);
  }
  auto write = begin_immediate_write(database);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  auto& [connection, transaction] = *write;
  auto document = read_vantrel_compat_object(*connection);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  document->insert_or_assign(std::string(kTarnidLoginEnabledKey), JsonValue(enabled));
  if (sealed_text) {
    document->insert_or_assign(std::string(kTarnidKeyKey), JsonValue(std::move(*sealed_text)));
  }
  if (auto written = upsert_settings_section(*connection, kVantrelCompatSection, *document, updater);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto stored = read_vantrel_compat_object(*connection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const VantrelCompatSettings settings = vantrel_compat_flags(*stored);
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return settings;
}

namespace {

constexpr std::uint32_t kP32 = 0xB7E15163U;
constexpr std::uint32_t kQ32 = 0x9E3779B9U;
constexpr int kRounds = 20;

std::uint32_t load_le(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8U | std::uint32_t{bytes[2]} << 16U |
         std::uint32_t{bytes[3]} << 24U;
}

void store_le(std::uint8_t* bytes, std::uint32_t word) noexcept {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(word >> (8U * static_cast<unsigned>(i)));
  }
}

std::uint32_t rotl(std::uint32_t value, std::uint32_t shift) noexcept {
  return std::rotl(value, static_cast<int>(shift & 31U));
}

} // namespace

Rc6Cipher::Rc6Cipher(std::string_view key) noexcept {
  // The key as little-endian words, at least one.
  std::array<std::uint32_t, 64> words{};
  const std::size_t bytes = key.size() > 255 ? 255 : key.size();
  for (std::size_t i = 0; i < bytes; ++i) {
    words[i / 4] |= std::uint32_t{static_cast<unsigned char>(key[i])} << (8U * (i % 4));
  }
  const std::size_t count = bytes == 0 ? 1 : (bytes + 3) / 4;

  round_keys_[0] = kP32;
  for (std::size_t i = 1; i < round_keys_.size(); ++i) {
    round_keys_[i] = round_keys_[i - 1] + kQ32;
  }
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  const std::size_t steps = 3 * std::max(count, round_keys_.size());
  for (std::size_t s = 0; s < steps; ++s) {
    a = round_keys_[i] = rotl(round_keys_[i] + a + b, 3);
    b = words[j] = rotl(words[j] + a + b, a + b);
    i = (i + 1) % round_keys_.size();
    j = (j + 1) % count;
  }
}

Rc6Cipher::Block Rc6Cipher::encrypt(const Block& plain) const noexcept {
  std::uint32_t a = load_le(&plain[0]);
  std::uint32_t b = load_le(&plain[4]);
  std::uint32_t c = load_le(&plain[8]);
  std::uint32_t d = load_le(&plain[12]);
  b += round_keys_[0];
  d += round_keys_[1];
  for (int round = 1; round <= kRounds; ++round) {
    const std::uint32_t t = rotl(b * (2 * b + 1), 5);
    const std::uint32_t u = rotl(d * (2 * d + 1), 5);
    a = rotl(a ^ t, u) + round_keys_[2 * static_cast<std::size_t>(round)];
    c = rotl(c ^ u, t) + round_keys_[2 * static_cast<std::size_t>(round) + 1];
    const std::uint32_t first = a;
    a = b;
    b = c;
    c = d;
    d = first;
  }
  a += round_keys_[2 * kRounds + 2];
  c += round_keys_[2 * kRounds + 3];
  Block out{};
  store_le(&out[0], a);
  store_le(&out[4], b);
  store_le(&out[8], c);
  store_le(&out[12], d);
  return out;
}

std::optional<std::string> compute_tarnid_token(std::string_view user_name,
                                                std::string_view key) {
  auto key_bytes = encoding::encode_cp932(key);
  if (!key_bytes) {
    return std::nullopt;
  }
  const auto name_bytes = encoding::encode_cp932(user_name);
  if (!name_bytes) {
    wipe_secret(*key_bytes);
    return std::nullopt;
  }
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(key_bytes->data()), key_bytes->size(),
       digest.data());
  wipe_secret(*key_bytes);
  const Rc6Cipher cipher(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::memset(digest.data(), 0, digest.size());

  Rc6Cipher::Block shift_register = cipher.encrypt(Rc6Cipher::Block{});
  std::string output;
  output.reserve(name_bytes->size());
  for (const char plain : *name_bytes) {
    const Rc6Cipher::Block stream = cipher.encrypt(shift_register);
    const auto out = static_cast<std::uint8_t>(stream[0] ^ static_cast<std::uint8_t>(plain));
    output.push_back(static_cast<char>(out));
    std::memmove(shift_register.data(), shift_register.data() + 1, shift_register.size() - 1);
    shift_register.back() = out;
  }
  return encoding::encode_base64(output);
}

std::expected<bool, AccountStoreError> verify_tarnid_login(const Database& database,
                                                          std::string_view user_name,
                                                          std::string_view presented) {
  auto document = load_vantrel_compat_object(database);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const std::string* stored_key = stored_tarnid_key(*document);
  if (!vantrel_compat_flags(*document).tarnid_login_enabled || stored_key == nullptr) {
    return false;
  }
  const auto sealed = encoding::decode_base64(*stored_key);
  if (!sealed) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidCiphertext));
  }
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  auto key = open_sealed_secret(*cipher, *sealed);
  if (!key) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidCiphertext));
  }
  if (!encoding::is_valid_utf8(key->view())) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidCiphertext));
  }
  auto token = compute_tarnid_token(user_name, key->view());
  if (!token) {
    return false;
  }
  // Constant time after the length check, so the comparison tells nothing of the token.
  return token->size() == presented.size() &&
         CRYPTO_memcmp(token->data(), presented.data(), presented.size()) == 0;
}

} // namespace kestrum
