/*
 * Checks how account passwords are hashed, parsed and verified, and how the older encoding made of
 * letters is produced. New hashes from hash_password are read back by the project's PHC parser, by
 * its verifier and by the Argon2 reference library. The verifier is in turn fed texts which that
 * library made with small parameters, many of them with one fragment edited, so that a result can
 * be traced to one change. A well-formed text that cannot match gives false, while a text that is
 * not a PHC string gives an error. One test swaps OpenSSL's process-wide random source and has to
 * restore it before it asserts anything about the outcome.
 */
#include "persistence/passwords/password_hash.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// These 31 characters, the closing dollar sign included, come before the salt in every new hash. A
// change of the hashing parameters has to be made here and in the cases of
// CurrentParametersAreExactlyThoseOfNewHashes as well.
constexpr std::string_view kCurrentPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// A PHC text made by the Argon2 reference library itself, with small parameters so the
// verification cases stay fast.
std::string reference_hash(argon2_type type, std::uint32_t version, std::uint32_t passes,
                           std::uint32_t memory_kib, std::uint32_t lanes, std::string_view password,
                           std::size_t output_bytes = 32) {
  // Sixteen bytes, the same salt length that new hashes use, and fixed so that equal arguments
  // give equal texts.
  const std::string salt = "saltsaltsaltsalt";
  // argon2_encodedlen counts the terminating NUL, so the string is made one character longer than
  // the text it will hold.
  std::string encoded(argon2_encodedlen(passes, memory_kib, lanes,
                                        static_cast<std::uint32_t>(salt.size()),
                                        static_cast<std::uint32_t>(output_bytes), type),
                      '\0');
  // The null pointer stands for the raw output buffer: only the encoded text is wanted. The salt
  // is passed with its length, and the version is explicit because the cases need both 0x13 (19)
  // and 0x10 (16).
  const int result = argon2_hash(passes, memory_kib, lanes, password.data(), password.size(),
                                 salt.data(), salt.size(), nullptr, output_bytes, encoded.data(),
                                 encoded.size(), type, version);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  EXPECT_EQ(result, ARGON2_OK) << argon2_error_message(result);
  // Cuts off the terminating NUL, which would otherwise stay in the string as an extra character
  // and reach the parser as part of the hash.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// Changes only the first occurrence of the fragment. A fragment that is not found fails the test
// and leaves the text as it was, so a case cannot pass just because its edit never took place.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << text << " lacks " << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Hashes one password three times, since a single hash could not show that the salt changes
// between calls.
TEST(PasswordHash, EveryHashHasAFreshSaltAndTheCurrentForm) {
  std::set<std::string> texts;
  std::set<std::string> salts;
  for (int i = 0; i < 3; ++i) {
    auto hashed = hash_password("correct horse");
    ASSERT_TRUE(hashed.has_value()) << error_debug(hashed.error());
    // 31 characters of prefix, 22 of salt, one dollar sign and 43 of hash: 31 + 22 + 1 + 43 = 97.
    // The 43 are 32 bytes in base64 without padding.
    EXPECT_EQ(hashed->size(), 97u);
    EXPECT_TRUE(hashed->starts_with(kCurrentPrefix)) << *hashed;
    const auto phc = parse_phc_string(*hashed);
    ASSERT_TRUE(phc.has_value()) << *hashed;
    ASSERT_TRUE(phc->salt.has_value());
    EXPECT_EQ(phc->salt->size(), 22u); // 16 bytes
    // The parsed salt is still base64 text, but the hash is already decoded: 32 counts bytes here,
    // where the text has 43 characters.
    EXPECT_EQ(phc->hash->size(), 32u);
    EXPECT_TRUE(password_hash_has_current_params(*hashed));
    // The result is compared as a whole with a bool, so an error fails this line just as a wrong
    // answer does. The next line changes only the case of the last letter.
    EXPECT_EQ(verify_password_hash(*hashed, "correct horse"), true);
    EXPECT_EQ(verify_password_hash(*hashed, "correct horsE"), false);
    // The reference library reads what we write.
    const std::string password = "correct horse";
    EXPECT_EQ(argon2id_verify(hashed->c_str(), password.data(), password.size()), ARGON2_OK);
    texts.insert(*hashed);
    salts.insert(std::string(*phc->salt));
  }
  // A set drops repeats, so a size of three means that all three values differ. The salts are
  // checked apart from the texts to show that the salt itself is new each time.
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(salts.size(), 3u);
}

TEST(PasswordHash, EmptyAndBinaryPasswordsHashAndVerify) {
  // The second password has an explicit length of 5 because it starts with a NUL byte. Built from
  // the bare literal it would end there and repeat the empty case. The bytes 0xff and 0x80 also
  // make it invalid UTF-8, so hashing has to take passwords as plain bytes.
  for (const std::string& password : {std::string(), std::string("\0\xff\x80 x", 5)}) {
    auto hashed = hash_password(password);
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(verify_password_hash(*hashed, password), true);
    EXPECT_EQ(verify_password_hash(*hashed, "other"), false);
  }
}

// A failing random source must never yield a hash made without fresh salt bytes.
int failing_random_bytes(unsigned char*, int) {
  // OpenSSL's byte functions return 1 on success, so 0 reports that the buffer was not filled.
  return 0;
}
// Reports the source as ready, so that it is the request for bytes that fails and not a check of
// the status.
int succeeding_status() {
  return 1;
}

TEST(PasswordHash, FailingRandomSourceIsAHashingError) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Value initialisation leaves the remaining callbacks null, so only the three set below can be
  // called.
  RAND_METHOD failing{};
  failing.bytes = failing_random_bytes;
  failing.pseudorand = failing_random_bytes;
  failing.status = succeeding_status;
  const RAND_METHOD* original = RAND_get_rand_method();
  // The method is global to the process, and from here on every user of OpenSSL's random bytes
  // gets the failing one. Without a successful swap the rest would test nothing, hence ASSERT.
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  auto hashed = hash_password("secret");
  // Restored before the first assertion on the result. A failing ASSERT leaves the function at
  // once, and OpenSSL would then keep a pointer to the local struct, which no longer exists, for
  // the tests that follow.
  RAND_set_rand_method(original);
#pragma GCC diagnostic pop
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().kind, AccountErrorKind::PasswordHash);
  EXPECT_TRUE(hash_password("secret").has_value()); // the real source is back
}

// The cost, lanes, version and algorithm come from the stored text and not from the current
// settings, so hashes made under other settings still verify.
TEST(PasswordHash, VerificationFollowsTheStoredParameters) {
  const std::string argon2id = reference_hash(Argon2_id, 0x13, 1, 64, 1, "pw");
  const std::string argon2i_v16 = reference_hash(Argon2_i, 0x10, 2, 64, 2, "pw");
  // 32 KiB is the least that four lanes allow, as Argon2 needs 8 KiB for each lane.
  const std::string argon2d = reference_hash(Argon2_d, 0x13, 1, 32, 4, "pw");
  // The edits below search for fragments such as "m=64,t=1,p=1", so the layout written by the
  // reference library is confirmed first.
  ASSERT_TRUE(argon2id.starts_with("$argon2id$v=19$m=64,t=1,p=1$")) << argon2id;
  ASSERT_TRUE(argon2i_v16.starts_with("$argon2i$v=16$m=64,t=2,p=2$")) << argon2i_v16;
  struct Case {
    const char* name;
    std::string stored;
    bool matches;
  };
  // All cases are tried with the password "pw". Some are false because the computation gives
  // another hash, as with t=1 changed to t=2, or a version 16 hash that is read as 19 once its
  // version is removed. Others are false although the password is right, because the verifier does
  // not accept the text: outputs of 10 and 64 bytes pass, those of 8 and 65 do not. The memory
  // case asks for 4194304 KiB, which is 4 GiB.
  const std::vector<Case> cases = {
      {"argon2id", argon2id, true},
      {"argon2i version 16, two lanes", argon2i_v16, true},
      {"argon2d, four lanes", argon2d, true},
      {"parameters in another order", replace(argon2id, "m=64,t=1,p=1", "t=1,p=1,m=64"), true},
      {"no version means 19", replace(argon2id, "$v=19", ""), true},
      {"no version on a version 16 hash", replace(argon2i_v16, "$v=16", ""), false},
      {"10-byte output", reference_hash(Argon2_id, 0x13, 1, 64, 1, "pw", 10), true},
      {"64-byte output", reference_hash(Argon2_id, 0x13, 1, 64, 1, "pw", 64), true},
      {"8-byte output", reference_hash(Argon2_id, 0x13, 1, 64, 1, "pw", 8), false},
      {"65-byte output", reference_hash(Argon2_id, 0x13, 1, 64, 1, "pw", 65), false},
      {"other password", reference_hash(Argon2_id, 0x13, 1, 64, 1, "pW"), false},
      {"stated parameter differs", replace(argon2id, "t=1", "t=2"), false},
      {"version 18", replace(argon2id, "v=19", "v=18"), false},
      {"unknown algorithm", replace(argon2id, "argon2id", "argon2x"), false},
      {"fourth parameter", replace(argon2id, "p=1", "p=1,keyid=abcd"), false},
      {"missing parameter", replace(argon2id, ",p=1", ""), false},
      {"non-decimal parameter", replace(argon2id, "m=64", "m=6a"), false},
      {"no hash", argon2id.substr(0, argon2id.rfind('$')), false},
      {"no salt or hash", "$argon2id$v=19$m=64,t=1,p=1", false},
      {"memory beyond the verification bound", replace(argon2id, "m=64", "m=4194304"), false},
      {"passes beyond the verification bound", replace(argon2id, "t=1", "t=100000"), false},
      {"no lanes", replace(argon2id, "p=1", "p=0"), false},
  };
  for (const auto& c : cases) {
    const auto verified = verify_password_hash(c.stored, "pw");
    // Every text here is a readable PHC string, so even an unknown algorithm or a missing hash
    // must come back as a plain false and not as an error.
    ASSERT_TRUE(verified.has_value()) << c.name << ": " << error_debug(verified.error());
    EXPECT_EQ(*verified, c.matches) << c.name << ": " << c.stored;
  }
}

TEST(PasswordHash, TextsThatAreNotPhcStringsAreInvalidStoredAccounts) {
  // The accepted forms come first, as a contrast to the broken ones below. The hash may be left
  // out, and so may everything after the algorithm name. The second text has a hash of 19
  // characters, which is 14 bytes with two bits left over, both zero.
  for (const std::string_view valid :
       {"$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGE",
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ", "$argon2id"}) {
    EXPECT_TRUE(parse_phc_string(valid).has_value()) << valid;
  }
  // Most texts spoil one part of the first valid one. In the case with leftover bits the hash ends
  // in F where the valid one ends in E: F is 5 in base64, E is 4, and only the 4 has its two
  // lowest bits clear. A hash of 17 characters is 4 * 4 + 1, and the single character left over
  // carries six bits, too few for a byte.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "$",
      "argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$ARGON2ID$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=019$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=64,m=64,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=64,,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=64,t=1,p=1$c2F$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo$",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo$extra",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXN!",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGF", // leftover bits set
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoa",   // 4k + 1 characters
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo==",
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$",
      "$argon2id$v=19$m=64,t=1,p=1$$aGFzaGhhc2hoYXNo",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(parse_phc_string(text).has_value()) << text;
    const auto verified = verify_password_hash(text, "pw");
    ASSERT_FALSE(verified.has_value()) << text;
    // An unreadable text is reported as a damaged account, so a caller can tell it from a wrong
    // password.
    EXPECT_EQ(verified.error().kind, AccountErrorKind::InvalidStoredAccount) << text;
    // The check of the parameters has no error for such a text; it simply answers that the hash is
    // not current.
    EXPECT_FALSE(password_hash_has_current_params(text)) << text;
  }
}

TEST(PasswordHash, CurrentParametersAreExactlyThoseOfNewHashes) {
  // Only the lengths count in this test, since no password is verified: 22 characters are 16 bytes
  // of salt, 43 are 32 bytes of hash and 22 are 16 bytes of hash.
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  const std::string hash32 = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  const std::string hash16 = "aGFzaGhhc2hoYXNoaGFzaA";
  // The order of the parameters is free, but each value, the version and the length of the hash
  // must agree. A text without a version is not current, although verification reads it as version
  // 19. An additional parameter such as x=1 also rules the text out.
  const std::map<std::string, bool> cases = {
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash32, true},
      {"$argon2id$v=19$p=1,t=2,m=19456$" + salt + "$" + hash32, true},
      {"$argon2id$v=19$m=19456,t=3,p=1$" + salt + "$" + hash32, false},
      {"$argon2id$v=19$m=19456,t=2,p=1,x=1$" + salt + "$" + hash32, false},
      {"$argon2id$m=19456,t=2,p=1$" + salt + "$" + hash32, false},
      {"$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + hash32, false},
      {"$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + hash32, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash16, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt, false},
      {"$argon2id$v=19$m=19456,t=2,p=1", false},
      {"$argon2id$v=19$m=19456,t=2$" + salt + "$" + hash32, false},
  };
  for (const auto& [text, current] : cases) {
    EXPECT_EQ(password_hash_has_current_params(text), current) << text;
  }
}

// Legacy encodings computed independently from the published MD5 chain; the inputs
// "pw..." cover every first hex digit of the first digest.
TEST(LegacyPassword, GoldenVectorsAndLengthsByFirstDigit) {
  // Letters beyond the shortest length of 15, looked up by the first hex digit of the first
  // digest. The empty input has the digit d, so 15 + 0 = 15 letters; "password" has 5, so 15 + 3 =
  // 18.
  const std::map<char, std::size_t> extra_length = {
      {'0', 8}, {'1', 9}, {'2', 6}, {'3', 7}, {'4', 2}, {'5', 3}, {'6', 0}, {'7', 1},
      {'8', 0}, {'9', 1}, {'a', 7}, {'b', 4}, {'c', 5}, {'d', 0}, {'e', 1}, {'f', 8},
  };
  struct Case {
    std::string input;
    char first_digit;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", 'd', "kepkbpilolhglmj"},
      {"password", '5', "lhbjjgccgmkpbcbpho"},
      {"abc", '9', "mnodcnpgnfjlebgf"},
      {"Kestrum-2024", 'f', "glkjelgigcidlgefdklcncp"},
      {"\x83\x65\x83\x58\x83\x67", '3', "mbipjeggkfladakajajaaa"}, // テスト in CP932
      {"pw21", '0', "hhhgcphgkkoefnahplbnkjn"},
      {"pw0", '1', "nnhbnkjnohmddpnppklhjkcp"},
      {"pw25", '2', "hnniofgcdicbaijankfnl"},
      {"pw8", '3', "naiaecphbpcgidepjbdkfe"},
      {"pw10", '4', "eapafflicbgkgkhhp"},
      {"pw5", '5', "edkpamdckppnbcenkk"},
      {"pw1", '6', "fgilcnbeldlpjde"},
      {"pw12", '7', "hldddbicpjgffdai"},
      {"pw11", '8', "lleghdkmldemdpi"},
      {"pw4", '9', "lgfeboibhlkefjgi"},
      {"pw6", 'a', "iodgipblagbeimmfgmgnmn"},
      {"pw53", 'b', "hlgccekadgcgcbgdcpa"},
      {"pw43", 'c', "dgangemckfhgcmcaipda"},
      {"pw3", 'd', "cpikghhfleidnld"},
      {"pw22", 'e', "nkkcfpfljdmefppm"},
      {"pw7", 'f', "oabiggahbfcanmamagjpdll"},
  };
  for (const auto& c : cases) {
    const std::string encoded = encode_legacy_password(c.input);
    EXPECT_EQ(encoded, c.encoded) << c.input;
    // The length is checked apart from the text, so a mistyped golden value also shows up here. A
    // digit without an entry in the map would make at() throw.
    EXPECT_EQ(encoded.size(), 15 + extra_length.at(c.first_digit)) << c.input;
    for (const char ch : encoded) {
      // Sixteen different letters are possible, a to p.
      EXPECT_TRUE(ch >= 'a' && ch <= 'p') << c.input << ": " << encoded;
    }
  }
}

// The same credential either passes through unchanged or is put into the legacy encoding,
// depending on the flag. In the legacy form the character set matters: the nine UTF-8 bytes of the
// Japanese text become six CP932 bytes before they are encoded. One character without a CP932 form
// switches the whole text to UTF-8, including the "a" in the last case.
TEST(LegacyPassword, InputFormsChooseBetweenTextAndLegacyEncoding) {
  const std::string japanese = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"; // テスト
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    bool legacy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"password", false, "password"},
      {japanese, false, japanese},
      {"password", true, encode_legacy_password("password")},
      // Japanese text is encoded from its CP932 bytes, not from its UTF-8 bytes.
      {japanese, true, "mbipjeggkfladakajajaaa"},
      // No CP932 form: the UTF-8 bytes are encoded instead, without an error.
      {emoji, true, encode_legacy_password(emoji)},
      {"a" + emoji, true, encode_legacy_password("a" + emoji)},
  };
  for (const auto& c : cases) {
    // The flag of the function asks for plain text, the opposite of the legacy column in the
    // table, hence the negation.
    EXPECT_EQ(encode_link_credential_text(c.text, !c.legacy), c.expected) << c.text;
  }
}

} // namespace
} // namespace kestrum
