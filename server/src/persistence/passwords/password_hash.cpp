/*
 * Makes and checks Argon2 password hashes in PHC text, and computes the MD5-based legacy
 * credential encoding. Stored text goes through parse_phc_string first; verification then checks
 * algorithm, version and parameters before it recomputes the hash with the stored salt and
 * compares the bytes. Hashing and verifying both end in run_argon2, where a process-wide semaphore
 * limits how many runs hold memory at once. The legacy path shares none of this: it chains three
 * MD5 digests over a per-thread context.
 */
#include "persistence/passwords/password_hash.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/openssl_owners.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/base64.hpp"
#include "encoding/cp932.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// Verification refuses parameters beyond these instead of spending them: a damaged or
// hostile stored text could otherwise ask for up to 4 TiB of memory or billions of
// passes. They are far above anything this server writes.
constexpr std::uint32_t kMaxVerifyMemoryKib = 256 * 1024;
constexpr std::uint32_t kMaxVerifyPasses = 64;
// Bounds on the decoded stored hash. The lower one matters for matching: a one-byte hash would
// accept about one password in 256 by chance.
constexpr std::size_t kMinOutputBytes = 10;
constexpr std::size_t kMaxOutputBytes = 64;

// ---- Concurrency bound ------------------------------------------------------------

// Each Argon2 run holds 19 MiB (or more for a stored hash with larger parameters), so
// the number of runs at once is bounded near the core count; callers beyond it wait.
std::counting_semaphore<>& argon2_slots() {
  // hardware_concurrency may return 0 when the count is unknown, and a semaphore starting at 0
  // would block its first caller forever, hence the floor of 1.
  static std::counting_semaphore<> slots(
      static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
  return slots;
}

// Holds one slot for its lifetime and gives it back on every way out of the scope. Copying is
// deleted because a copy would release a slot it never acquired.
class Argon2Slot {
public:
  Argon2Slot() { argon2_slots().acquire(); }
  ~Argon2Slot() { argon2_slots().release(); }
  Argon2Slot(const Argon2Slot&) = delete;
  Argon2Slot& operator=(const Argon2Slot&) = delete;
};

// Runs Argon2 single-threaded (the lanes are computed one after another, which gives
// the same output) so a stored lane count never turns into threads.
bool run_argon2(argon2_type type, std::uint32_t version, std::uint32_t passes,
                std::uint32_t memory_kib, std::uint32_t lanes, std::string_view password,
                std::string_view salt, std::string& out) {
  // The context stores lengths in 32 bits. Without this check the casts below would cut a password
  // of 2^32 + 5 bytes to a length of 5, and it would hash like its first five bytes.
  if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  argon2_context context{};
  // The library reads but never writes the password and salt without the clearing flags.
  context.out = reinterpret_cast<std::uint8_t*>(out.data());
  // The caller sizes the buffer beforehand, since the output length is itself an input to Argon2:
  // a 32-byte result is not a prefix of a 64-byte one.
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = passes;
  context.m_cost = memory_kib;
  context.lanes = lanes;
  context.threads = 1;
  context.version = version;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // Taken after the length check, so refused input never waits, and held until argon2_ctx has
  // returned.
  const Argon2Slot slot;
  return argon2_ctx(&context, type) == ARGON2_OK;
}

// ---- PHC grammar ----------------------------------------------------------------------

bool is_symbol_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Leaves out '$', ',' and '=', the separators of the format, so a value cannot run into the next
// field or pair.
bool is_value_char(char c) {
  return encoding::is_ascii_alnum(c) || c == '/' || c == '+' || c == '.' || c == '-';
}

bool is_symbol(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::ranges::all_of(text, is_symbol_char);
}

bool is_value(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::ranges::all_of(text, is_value_char);
}

// At most ten digits reach the sum, so it stays within 9999999999 and cannot overflow 64 bits; the
// 32-bit limit is checked afterwards. "0" is accepted while "019" and the empty text are not, so a
// number has one spelling.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits off the next "$"-separated field; false when none is left.
bool next_field(std::string_view& rest, std::string_view& field) {
  if (rest.empty()) {
    return false;
  }
  if (rest.front() != '$') {
    throw std::logic_error("PHC fields are separated by '$'");
  }
  rest.remove_prefix(1);
  // "$a$b" yields the field "a" and leaves "$b", keeping the '$' that the next call expects. A
  // trailing '$' still counts as a field, an empty one, which the checks in parse_phc_string
  // refuse.
  const std::size_t end = rest.find('$');
  field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return true;
}

// A trailing comma leaves a last pair without '=', which fails, and a second '=' in a pair lands
// in the value, where it is not allowed. On false, out may already hold earlier pairs, so the
// caller must drop it.
bool parse_params(std::string_view field, PhcString& out) {
  while (true) {
    const std::size_t comma = field.find(',');
    const std::string_view pair = field.substr(0, comma);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return false;
    }
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (!is_symbol(name) || !is_value(value, 1, 64)) {
      return false;
    }
    for (const auto& [seen, ignored] : out.params) {
      if (seen == name) {
        return false;
      }
    }
    out.params.emplace_back(name, value);
    if (comma == std::string_view::npos) {
      return true;
    }
    field.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> param(const PhcString& phc, std::string_view name) {
  for (const auto& [key, value] : phc.params) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// ---- MD5 for the legacy encoding --------------------------------------------------------

using Md5 = std::array<unsigned char, 16>;

// A link user record carries a legacy credential, three digests each: the algorithm is
// fetched once for the process (the implicit fetch of EVP_md5() searches the provider
// tables per call) and each thread reuses one context.
Md5 md5(std::string_view bytes) {
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const EvpMdCtxPtr context(EVP_MD_CTX_new());
  Md5 digest{};
  unsigned int length = 0;
  // Initialising on each call discards whatever state the thread's context kept from an earlier
  // digest.
  if (kMd5 == nullptr || !context || EVP_DigestInit_ex2(context.get(), kMd5, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    // Only a crypto library configured without MD5 (FIPS-only) gets here.
    throw std::runtime_error("MD5 is not available from the crypto library");
  }
  return digest;
}

std::string hex(const Md5& digest, bool upper) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

std::string legacy_encode_text(std::string_view text) {
  auto cp932 = encoding::encode_cp932(text);
  // The view points into cp932, so the wipe has to wait until the encoding has returned.
  std::string encoded = encode_legacy_password(cp932 ? std::string_view(*cp932) : text);
  // The CP932 form is a copy of a password in the clear.
  if (cp932) {
    wipe_secret(*cp932);
  }
  return encoded;
}

} // namespace

std::optional<PhcString> parse_phc_string(std::string_view text) {
  if (!text.starts_with('$')) {
    return std::nullopt;
  }
  PhcString out;
  std::string_view rest = text;
  std::string_view field;
  (void)next_field(rest, field);
  if (!is_symbol(field)) {
    return std::nullopt;
  }
  out.algorithm = field;
  if (!next_field(rest, field)) {
    return out;
  }
  if (field.starts_with("v=")) {
    out.version = parse_decimal(field.substr(2));
    if (!out.version) {
      return std::nullopt;
    }
    if (!next_field(rest, field)) {
      return out;
    }
  }
  // Optional fields are told apart by content: a salt cannot contain '=', so a field with one must
  // be the parameters, and a field without one is read as the salt.
  if (field.find('=') != std::string_view::npos) {
    if (!parse_params(field, out)) {
      return std::nullopt;
    }
    if (!next_field(rest, field)) {
      return out;
    }
  }
  if (!is_value(field, 4, 64)) {
    return std::nullopt;
  }
  out.salt = field;
  if (!next_field(rest, field)) {
    return out;
  }
  out.hash = encoding::decode_base64_unpadded(field);
  // Anything after the hash is refused, even a lone '$', because it leaves rest non-empty.
  if (!out.hash || out.hash->empty() || !rest.empty()) {
    return std::nullopt;
  }
  return out;
}

std::expected<std::string, AccountStoreError> hash_password(std::string_view password) {
  std::array<unsigned char, kPasswordHashSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(AccountStoreError::of(Kind::PasswordHash));
  }
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string output(kPasswordHashOutputBytes, '\0');
  if (!run_argon2(Argon2_id, kPasswordHashVersion, kPasswordHashPasses, kPasswordHashMemoryKib,
                  kPasswordHashLanes, password, salt_bytes, output)) {
    return std::unexpected(AccountStoreError::of(Kind::PasswordHash));
  }
  // Repeats as text the constants passed to run_argon2, as password_hash_has_current_params does
  // again. They must change together, or new hashes would fail to verify or never count as
  // current.
  std::string text = "$argon2id$v=19$m=19456,t=2,p=1$";
  // 31 prefix characters, 22 for the 16 salt bytes, one '$' and 43 for the 32 output bytes make
  // 97.
  text.reserve(97);
  text += encoding::encode_base64_unpadded(salt_bytes);
  text.push_back('$');
  text += encoding::encode_base64_unpadded(output);
  return text;
}

std::expected<bool, AccountStoreError> verify_password_hash(std::string_view stored,
                                                            std::string_view password) {
  const std::optional<PhcString> phc = parse_phc_string(stored);
  if (!phc) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidStoredAccount));
  }
  argon2_type type{};
  if (phc->algorithm == "argon2id") {
    type = Argon2_id;
  } else if (phc->algorithm == "argon2i") {
    type = Argon2_i;
  } else if (phc->algorithm == "argon2d") {
    type = Argon2_d;
  } else {
    return false;
  }
  const std::uint32_t version = phc->version.value_or(kPasswordHashVersion);
  if (version != 19 && version != 16) {
    return false;
  }
  // The parser refuses repeated names, so three entries with m, t and p all found below leave no
  // room for an unknown one.
  if (phc->params.size() != 3) {
    return false;
  }
  const auto number = [&](std::string_view name) -> std::optional<std::uint32_t> {
    const auto value = param(*phc, name);
    return value ? parse_decimal(*value) : std::nullopt;
  };
  const auto memory_kib = number("m");
  const auto passes = number("t");
  const auto lanes = number("p");
  // Checked before any Argon2 work. Lanes have no cap of their own, but the library wants at least
  // 8 KiB per lane, so the memory cap of 262144 KiB also holds them to 32768.
  if (!memory_kib || !passes || !lanes || *memory_kib > kMaxVerifyMemoryKib ||
      *passes > kMaxVerifyPasses) {
    return false;
  }
  if (!phc->salt || !phc->hash || phc->hash->size() < kMinOutputBytes ||
      phc->hash->size() > kMaxOutputBytes) {
    return false;
  }
  // The grammar lets a salt contain '.' and '-', which standard base64 lacks, so a parsed salt can
  // still fail to decode.
  const std::optional<std::string> salt = encoding::decode_base64_unpadded(*phc->salt);
  if (!salt) {
    return false;
  }
  std::string output(phc->hash->size(), '\0');
  if (!run_argon2(type, version, *passes, *memory_kib, *lanes, password, *salt, output)) {
    return false;
  }
  return CRYPTO_memcmp(output.data(), phc->hash->data(), output.size()) == 0;
}

bool password_hash_has_current_params(std::string_view stored) {
  const std::optional<PhcString> phc = parse_phc_string(stored);
  // An absent version compares unequal here, so such a hash is not current although
  // verify_password_hash reads it as version 19.
  if (!phc || phc->algorithm != "argon2id" || phc->version != kPasswordHashVersion ||
      phc->params.size() != 3) {
    return false;
  }
  return param(*phc, "m") == "19456" && param(*phc, "t") == "2" && param(*phc, "p") == "1" &&
         phc->salt.has_value() && phc->hash.has_value() &&
         phc->hash->size() == kPasswordHashOutputBytes;
}

std::string encode_legacy_password(std::string_view password) {
  const std::string h1 = hex(md5(password), false);
  // The XOR works on the character code: '0' is 48, 48 ^ 10 is 58 and 58 % 10 is 8, giving 23; 'a'
  // is 97, which leads to 107, then 7, giving 22. The length stays below the 32 digits of a
  // digest, so the substr and resize below only shorten.
  const std::size_t length = 15 + static_cast<std::size_t>((h1.front() ^ 10) % 10);
  const std::string h2 = hex(md5("pass-" + h1), true);
  std::string h3 = hex(md5("pass-" + h2.substr(0, length)), false);
  h3.resize(length);
  for (char& c : h3) {
    if (c >= '0' && c <= '9') {
      // Digits move to 'g' through 'p' ('9' is 57, and 57 + 55 is 112), clear of the hex letters
      // 'a' to 'f', so the mapping stays one-to-one.
      c = static_cast<char>(c + 55);
    }
  }
  return h3;
}

std::string encode_link_credential_text(std::string_view text, bool raw) {
  return raw ? std::string(text) : legacy_encode_text(text);
}

} // namespace kestrum
