/*
 * Splits short ASCII texts into overlapping three-byte tokens and passes every other text to
 * SQLite's own trigram tokenizer. Registration fetches the connection's FTS5 API and hands it over
 * as the factory's context, where create_tokenizer uses it to find the built-in. Each instance
 * then owns a built-in instance beside its own settings, so tokenize can choose a path for each
 * text separately.
 */
#include "shares/catalogue/share_trigram_tokenizer.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <strings.h>

#include <sqlite3.h>
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

// Longer texts are rare among names; they take the built-in path rather than a larger buffer.
constexpr int kShortTextBytes = 1024;

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

struct TrigramTokenizer {
  fts5_tokenizer builtin{};
  Fts5Tokenizer* instance = nullptr;
  bool fold = true;
  bool short_path = true;
};

// The pointer comes back through the bound argument: running fts5(?1) writes it into `api`. The
// step's result is therefore ignored, and an `api` still null is the sign of failure.
fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

int create_tokenizer(void* context, const char** arguments, int count, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(context);
  void* builtin_context = nullptr;
  fts5_tokenizer builtin{};
  if (int rc = api->xFindTokenizer(api, "trigram", &builtin_context, &builtin); rc != SQLITE_OK) {
    return rc;
  }
  auto* tokenizer = new (std::nothrow) TrigramTokenizer;
  if (tokenizer == nullptr) {
    return SQLITE_NOMEM;
  }
  tokenizer->builtin = builtin;
  // The built-in checks the arguments; the short path knows only case_sensitive, so any
  // other (a later SQLite's) leaves every text to the built-in.
  if (int rc = builtin.xCreate(builtin_context, arguments, count, &tokenizer->instance);
      rc != SQLITE_OK) {
    // No built-in instance exists after a failed xCreate, so only the wrapper is freed.
    delete tokenizer;
    return rc;
  }
  // Arguments come as name and value pairs: {"case_sensitive", "1"} clears `fold`, and "0" keeps
  // it set.
  for (int i = 0; i + 1 < count; i += 2) {
    if (strcasecmp(arguments[i], "case_sensitive") == 0) {
      tokenizer->fold = arguments[i + 1][0] == '0';
    } else {
      tokenizer->short_path = false;
    }
  }
  // The loop above skips a last name without a value, so an odd count is caught here.
  if (count % 2 != 0) {
    tokenizer->short_path = false;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer);
  return SQLITE_OK;
}

void delete_tokenizer(Fts5Tokenizer* handle) {
  auto* tokenizer = reinterpret_cast<TrigramTokenizer*>(handle);
  // Goes before the delete, as the method table lives in the wrapper.
  tokenizer->builtin.xDelete(tokenizer->instance);
  delete tokenizer;
}

int tokenize(Fts5Tokenizer* handle, void* context, int flags, const char* text, int bytes,
             TokenCallback token) {
  auto* tokenizer = reinterpret_cast<TrigramTokenizer*>(handle);
  auto builtin = [&] {
    return tokenizer->builtin.xTokenize(tokenizer->instance, context, flags, text, bytes, token);
  };
  if (!tokenizer->short_path || bytes > kShortTextBytes) {
    return builtin();
  }
  // No token is emitted until the whole text has been checked, so falling back halfway through
  // cannot report a token twice.
  std::array<char, kShortTextBytes> folded;
  for (int i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The built-in stops at a NUL and decodes bytes from 0x80 as UTF-8.
    if (byte == 0 || !encoding::is_ascii(byte)) {
      return builtin();
    }
    folded[static_cast<std::size_t>(i)] = tokenizer->fold ? encoding::ascii_lower(text[i]) : text[i];
  }
  // With folding, "AbCd" gives "abc" at 0 to 3 and "bcd" at 1 to 4; fewer than three bytes give
  // nothing.
  for (int start = 0; start + 3 <= bytes; ++start) {
    if (int rc = token(context, 0, folded.data() + start, 3, start, start + 3); rc != SQLITE_OK) {
      return rc;
    }
  }
  return SQLITE_OK;
}

} // namespace

std::expected<void, SqliteError> register_share_trigram_tokenizer(Connection& connection) {
  sqlite3* db = connection.native_handle();
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr) {
    return std::unexpected(SqliteError::from_sqlite(SQLITE_ERROR, "no fts5 api"));
  }
  fts5_tokenizer methods{create_tokenizer, delete_tokenizer, tokenize};
  if (int rc = api->xCreateTokenizer(api, kShareTrigramTokenizer, api, &methods, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(SqliteError::from_sqlite(rc, sqlite3_errmsg(db)));
  }
  return {};
}

} // namespace kestrum
