// The word index's tokenizer against SQLite's built-in trigram tokenizer: the same tokens,
// offsets and flags for every kind of name, for documents and queries, with and without
// case folding, and the same stop when the index refuses a token.

#include "shares/catalogue/share_trigram_tokenizer.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

// Equality covers all four fields, so a token with the right bytes but a wrong offset or flag
// still fails a comparison. `start` and `end` are byte offsets into the text as it was given, with
// `end` one past the last byte.
struct Token {
  std::string bytes;
  int flags = 0;
  int start = 0;
  int end = 0;
  friend bool operator==(const Token&, const Token&) = default;
};

// What one tokenizer made of a text: its tokens and its result code.
struct Split {
  // The result code takes part in equality, so two tokenizers that give the same tokens but stop
  // with different codes are unequal.
  std::vector<Token> tokens;
  int rc = SQLITE_OK;
  friend bool operator==(const Split&, const Split&) = default;
};

struct Collector {
  std::vector<Token>* tokens;
  std::size_t stop_after; // the token after this many is refused
};

// The callback FTS5 runs once per token. `context` is the Collector on the stack of
// `Tokenizer::split`, which outlives the calls because `xTokenize` runs them before it returns.
int collect(void* context, int flags, const char* token, int bytes, int start, int end) {
  auto* collector = static_cast<Collector*>(context);
  // The check comes before the push, so a refused token is not recorded. With `stop_after` 2, the
  // first two calls store their tokens and the third finds a size of 2 and returns SQLITE_ABORT.
  if (collector->tokens->size() == collector->stop_after) {
    return SQLITE_ABORT;
  }
  // The token is copied by its length, not as a C string, so one that contains a NUL byte is kept
  // whole.
  collector->tokens->push_back(
      Token{std::string(token, static_cast<std::size_t>(bytes)), flags, start, end});
  return SQLITE_OK;
}

// SQLite hands out the FTS5 interface through a bound pointer: `SELECT fts5(?1)` writes it to the
// address bound to the parameter. The result stays null if that does not happen, which `SetUp`
// turns into a fatal failure.
fts5_api* fts5_of(Connection& connection) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(connection.native_handle(), "SELECT fts5(?1)", -1, &statement, nullptr),
      SQLITE_OK);
  // The type string must be exactly "fts5_api_ptr", or `fts5()` ignores the pointer. The write
  // happens during `sqlite3_step`, while the local `api` is still in scope.
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

// One tokenizer made by name with the given arguments.
class Tokenizer {
public:
  // `arguments` holds option names and values in turn. The code from `xCreate` is kept rather than
  // checked here, because one test compares the codes of refused arguments.
  Tokenizer(fts5_api* api, const char* name, std::vector<const char*> arguments) {
    void* context = nullptr;
    EXPECT_EQ(api->xFindTokenizer(api, name, &context, &methods_), SQLITE_OK) << name;
    create_rc_ =
        methods_.xCreate(context, arguments.data(), static_cast<int>(arguments.size()), &instance_);
  }
  ~Tokenizer() {
    // `instance_` starts null, so a creation that produced no tokenizer leaves nothing to delete.
    if (instance_ != nullptr) {
      methods_.xDelete(instance_);
    }
  }
  // A copy would share `instance_`, and both destructors would delete it.
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  [[nodiscard]] int create_rc() const { return create_rc_; }

  // Needs a successful creation, as `instance_` is passed on unchecked; callers look at
  // `create_rc()` first.
  Split split(std::string_view text, int flags, std::size_t stop_after) {
    Split out;
    Collector collector{&out.tokens, stop_after};
    // The size travels with the pointer, so text after an embedded NUL is tokenized too:
    // "nul\0inside" goes in as 10 bytes.
    out.rc = methods_.xTokenize(instance_, &collector, flags, text.data(),
                                static_cast<int>(text.size()), collect);
    return out;
  }

private:
  fts5_tokenizer methods_{};
  Fts5Tokenizer* instance_ = nullptr;
  int create_rc_ = SQLITE_ERROR;
};

std::vector<std::string> names_to_split() {
  // The long names at the end straddle 1024 bytes: 1024 and 1025 ASCII letters, then 1023 letters
  // followed by a two-byte "é", which makes 1025 bytes with the only non-ASCII character starting
  // at offset 1023. The escaped byte strings include malformed UTF-8, for which the two tokenizers
  // must also agree.
  std::vector<std::string> names = {
      "",
      "a",
      "ab",
      "abc",
      "abcd",
      "C:\\Music\\Beatles - Love Song.MP3",
      "ALL UPPER CASE NAME.OGG",
      "mixed_Case-09 [Live] (Remix) {x} @#$%^&*+=~`'\";:,.<>?/|",
      std::string("\x01\x02\x1f tab\there\x7f", 16),
      std::string("nul\0inside", 10),
      std::string("\0abc", 4),
      "Café del Mar - Été.mp3",
      "ÀÉÎÕÜ àéîõü ÆØÅ æøå ß ẞ",
      "ΑΒΓΔ αβγδ Привет МИР",
      "ＡＢＣ ｆｕｌｌ ｗｉｄｔｈ １２３",
      "ソング - ビートルズ.mp3",
      "ｿﾝｸﾞ half width",
      "日本語のファイル名 love 曲.flac",
      "music\\宇多田ヒカル - First Love.mp3",
      "emoji \xf0\x9f\x8e\xb5 note",
      "\x82\xa0\x82\xa2 cp932 bytes",
      "\x80 lone continuation abc",
      "truncated at the end \xe3\x81",
      "\xc0\xaf overlong \xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond",
      "\xff\xfe invalid leads",
      "ascii then é",
      "é then ascii",
      std::string(1024, 'Q'),
      std::string(1025, 'q'),
      std::string(1023, 'x') + "é",
  };
  for (const char* artist : {"beatles", "Queen", "MADONNA"}) {
    names.push_back(std::string("C:\\music\\") + artist + "\\" + artist +
                    " - love night 0001234.mp3");
  }
  return names;
}

// An in-memory database with the word index's tokenizer registered beside SQLite's own,
// and the FTS5 interface through which a test reaches both.
class ShareTrigramTokenizer : public ::testing::Test {
protected:
  void SetUp() override {
    // Registration is per connection, so it must be done on the same connection whose FTS5
    // interface is then used to find the tokenizer by name.
    ASSERT_TRUE(register_share_trigram_tokenizer(connection_));
    api_ = fts5_of(connection_);
    ASSERT_NE(api_, nullptr);
  }

  Connection connection_ =
      Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  fts5_api* api_ = nullptr;
};

TEST_F(ShareTrigramTokenizer, SplitsEveryNameAsTheBuiltInTrigramTokenizer) {
  const std::vector<std::string> names = names_to_split();
  for (const char* case_sensitive : {"0", "1"}) {
    Tokenizer ours(api_, kShareTrigramTokenizer, {"case_sensitive", case_sensitive});
    Tokenizer builtin(api_, "trigram", {"case_sensitive", case_sensitive});
    // Fatal checks, because `split` below would otherwise run on a tokenizer that was not created.
    ASSERT_EQ(ours.create_rc(), SQLITE_OK);
    ASSERT_EQ(builtin.create_rc(), SQLITE_OK);
    for (const int flags : {FTS5_TOKENIZE_DOCUMENT, FTS5_TOKENIZE_QUERY,
                            FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX}) {
      // The limit of 1 << 20 is out of reach: the longest names have 1025 bytes, which is at most
      // 1023 trigrams. The limit of 2 forces a refusal on names with three or more trigrams, such
      // as "C:\Music\Beatles - Love Song.MP3".
      for (const std::string& name : names) {
        // Every token, and a refusal after the second.
        for (const std::size_t stop_after : {std::size_t{1} << 20, std::size_t{2}}) {
          SCOPED_TRACE(::testing::Message() << "case_sensitive " << case_sensitive << ", flags "
                                            << flags << ", stop after " << stop_after
                                            << ", name of " << name.size() << " bytes: " << name);
          const Split expected = builtin.split(name, flags, stop_after);
          EXPECT_EQ(ours.split(name, flags, stop_after), expected);
        }
      }
    }
  }
  // The short path is exercised, not only the hand-over.
  Tokenizer ours(api_, kShareTrigramTokenizer, {"case_sensitive", "0"});
  // Expected values are written out here, so this check does not depend on the built-in tokenizer.
  // Four characters give two overlapping trigrams, folded to lower case, while the offsets 0 to 3
  // and 1 to 4 refer to the original "AbCd".
  const Split split = ours.split("AbCd", FTS5_TOKENIZE_DOCUMENT, std::size_t{1} << 20);
  EXPECT_EQ(split.tokens, (std::vector<Token>{{"abc", 0, 0, 3}, {"bcd", 0, 1, 4}}));
}

TEST_F(ShareTrigramTokenizer, RefusesTheArgumentsTheBuiltInRefuses) {
  // The lists cover no arguments at all, values other than "0" and "1", an unknown option and the
  // option name in capitals. No result is written down per list; the built-in tokenizer's own code
  // is the expectation.
  const std::vector<std::vector<const char*>> argument_lists = {{},
                                                                {"case_sensitive", "2"},
                                                                {"case_sensitive", "01"},
                                                                {"unknown", "1"},
                                                                {"CASE_SENSITIVE", "1"}};
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(arguments.size());
    Tokenizer ours(api_, kShareTrigramTokenizer, arguments);
    Tokenizer builtin(api_, "trigram", arguments);
    EXPECT_EQ(ours.create_rc(), builtin.create_rc());
    // Arguments that are accepted must also mean the same. The mixed case of "MiXeD" shows whether
    // both tokenizers settled on the same case folding.
    if (ours.create_rc() == SQLITE_OK) {
      EXPECT_EQ(ours.split("MiXeD", FTS5_TOKENIZE_DOCUMENT, 100),
                builtin.split("MiXeD", FTS5_TOKENIZE_DOCUMENT, 100));
    }
  }
}

} // namespace
} // namespace kestrum
