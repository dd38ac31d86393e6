/*
 * Holds the table of section and key pairs the import knows and screens the raw text of their
 * values. The walk in precheck_known_config_values goes through the known table, then the short
 * precheck-only table, and looks each pair up in the document. A found entry goes to
 * precheck_value, which measures it with estimated_cp932_length, looks at its two end characters
 * and turns a refusal into an error with the key and line. The first refusal ends the walk; the
 * document is only read and no state is kept between calls.
 */
#include "import/config/vantrel_known_keys.hpp"

#include <span>
#include <string>

#include "encoding/utf8.hpp"
#include "protocol/shares/share_text.hpp"

namespace kestrum {
namespace {

// The array length comes from kKnownConfigKeyCount in the header, so a new pair needs that
// constant raised too. One initialiser too many fails to compile, but one too few compiles and
// leaves an empty pair at the end that would still be counted and looked up. The section is part
// of the identity: EnableRating stands under both Share and Other5, and KankinEnabled under both
// Other and Other2. The order decides which of several bad values is reported.
constexpr std::array<KnownConfigKey, kKnownConfigKeyCount> kKnownKeys{{
    KnownConfigKey{"Server", "Ports"},
    KnownConfigKey{"Server", "ReportHost"},
    KnownConfigKey{"Server", "SocketsInterface"},
    KnownConfigKey{"Server", "TimeoutLogin"},
    KnownConfigKey{"Server", "RegisteredOnly"},
    KnownConfigKey{"Server", "Language"},
    KnownConfigKey{"Server", "MaxConnections"},
    KnownConfigKey{"Server", "MaxAccept"},
    KnownConfigKey{"Server", "ReconnectDelay"},
    KnownConfigKey{"Server", "LoginPass"},
    KnownConfigKey{"Server", "Stats"},
    KnownConfigKey{"Server", "MaxHotList"},
    KnownConfigKey{"Server", "MaxIgnoreList"},
    KnownConfigKey{"Server", "MaxClones"},
    KnownConfigKey{"Server", "MaxSearchesPM"},
    KnownConfigKey{"Server", "DefSearchResults"},
    KnownConfigKey{"Server", "MaxSearchResults"},
    KnownConfigKey{"Server", "MaxRemoteSearchResults"},
    KnownConfigKey{"Server", "DisableRemoteSearch"},
    KnownConfigKey{"Server", "MaxBrowseResults"},
    KnownConfigKey{"Server", "MaxRemoteBrowseResults"},
    KnownConfigKey{"Server", "NetworkHub"},
    KnownConfigKey{"Server", "SyncRegistered"},
    KnownConfigKey{"Server", "SyncBans"},
    KnownConfigKey{"Server", "NoregistLeech"},
    KnownConfigKey{"Server", "NoSaveLeech"},
    KnownConfigKey{"Server", "VersionCheck"},
    KnownConfigKey{"Console", "User"},
    KnownConfigKey{"Console", "Speed"},
    KnownConfigKey{"Console", "UserMode"},
    KnownConfigKey{"Log", "Login"},
    KnownConfigKey{"Log", "Search"},
    KnownConfigKey{"Log", "Transfers"},
    KnownConfigKey{"Servers", "AcceptRemoteUserRegistrations"},
    KnownConfigKey{"Share", "Allow"},
    KnownConfigKey{"Share", "MaxShare"},
    KnownConfigKey{"Share", "ServerFilesLimit"},
    KnownConfigKey{"Share", "MinShare"},
    KnownConfigKey{"Share", "MinShareDelay"},
    KnownConfigKey{"Share", "MinShareSize"},
    KnownConfigKey{"Share", "SearchDomShare"},
    KnownConfigKey{"Share", "SearchSearchBlockShare"},
    KnownConfigKey{"Share", "Local2GlobalLevel"},
    KnownConfigKey{"Share", "EnableRating"},
    KnownConfigKey{"Share", "AllBlock_NotJoinChannel"},
    KnownConfigKey{"Share", "AllBlock_ExceptForceChannel"},
    KnownConfigKey{"Share", "AutoBanByFilename"},
    KnownConfigKey{"Share", "AutoBanByFilenameText"},
    KnownConfigKey{"Share", "RatingMod"},
    KnownConfigKey{"Channels", "AllowCreate"},
    KnownConfigKey{"Channels", "MaxChannels"},
    KnownConfigKey{"Channels", "MaxChannelsTotal"},
    KnownConfigKey{"Channels", "MaxChatMessage"},
    KnownConfigKey{"Channels", "ShowOperators"},
    KnownConfigKey{"Channels", "FloodRepeat"},
    KnownConfigKey{"Channels", "FloodSame"},
    KnownConfigKey{"Channels", "FloodEnabled"},
    KnownConfigKey{"Channels", "ForceEnter"},
    KnownConfigKey{"Channels", "ForceEnterChannel"},
    KnownConfigKey{"Channels", "ForceEnterFuriwake"},
    KnownConfigKey{"Channels", "IRCStyle"},
    KnownConfigKey{"Channels", "TimeStamp"},
    KnownConfigKey{"Channels", "ChannelsFuriwakeText"},
    KnownConfigKey{"Channels", "rtf_enable"},
    KnownConfigKey{"Channels", "SaveChannelLog"},
    KnownConfigKey{"Channels", "ForceEnterChannel2"},
    KnownConfigKey{"Channels", "ForceEnter_0"},
    KnownConfigKey{"Channels", "ForceEnter_1"},
    KnownConfigKey{"Channels", "ForceEnter_2"},
    KnownConfigKey{"Channels", "ForceEnter_3"},
    KnownConfigKey{"Channels", "ForceEnter_4"},
    KnownConfigKey{"Channels", "ForceEnter2_0"},
    KnownConfigKey{"Channels", "ForceEnter2_1"},
    KnownConfigKey{"Channels", "ForceEnter2_2"},
    KnownConfigKey{"Channels", "ForceEnter2_3"},
    KnownConfigKey{"Channels", "ForceEnter2_4"},
    KnownConfigKey{"Channels", "NoLeechSecret"},
    KnownConfigKey{"Levels", "Leech"},
    KnownConfigKey{"Levels", "User"},
    KnownConfigKey{"Levels", "Moderator"},
    KnownConfigKey{"Levels", "Admin"},
    KnownConfigKey{"Levels", "Elite"},
    KnownConfigKey{"Levels", "Console"},
    KnownConfigKey{"Blocked", "Floodster"},
    KnownConfigKey{"Blocked", "CustomMessage"},
    KnownConfigKey{"Blocked", "UseCustomMessage"},
    KnownConfigKey{"Blocked", "CustomClient0"},
    KnownConfigKey{"Blocked", "CustomClient1"},
    KnownConfigKey{"Blocked", "CustomClient2"},
    KnownConfigKey{"Blocked", "CustomClient3"},
    KnownConfigKey{"Blocked", "CustomClient4"},
    KnownConfigKey{"Blocked", "CustomClient5"},
    KnownConfigKey{"Blocked", "CustomClient6"},
    KnownConfigKey{"Blocked", "CustomClient7"},
    KnownConfigKey{"Blocked", "CustomClient8"},
    KnownConfigKey{"Blocked", "CustomClient9"},
    KnownConfigKey{"Blocked", "CustomClient10"},
    KnownConfigKey{"Blocked", "CustomClient11"},
    KnownConfigKey{"Blocked", "CustomClient12"},
    KnownConfigKey{"Blocked", "CustomClient13"},
    KnownConfigKey{"Blocked", "CustomClient14"},
    KnownConfigKey{"Blocked", "CustomClient15"},
    KnownConfigKey{"Blocked", "CustomClient16"},
    KnownConfigKey{"Blocked", "CustomClient17"},
    KnownConfigKey{"Blocked", "CustomClient18"},
    KnownConfigKey{"Blocked", "CustomClient19"},
    KnownConfigKey{"Blocked", "CustomClient20"},
    KnownConfigKey{"Blocked", "CustomClient21"},
    KnownConfigKey{"Blocked", "CustomClient22"},
    KnownConfigKey{"Blocked", "CustomClient23"},
    KnownConfigKey{"Blocked", "CustomClient24"},
    KnownConfigKey{"Blocked", "CustomClient25"},
    KnownConfigKey{"Blocked", "CustomClient26"},
    KnownConfigKey{"Blocked", "CustomClient27"},
    KnownConfigKey{"Blocked", "CustomClient28"},
    KnownConfigKey{"Blocked", "CustomClient29"},
    KnownConfigKey{"Blocked", "CustomClient30"},
    KnownConfigKey{"Blocked", "CustomClient31"},
    KnownConfigKey{"Announcements", "Enabled"},
    KnownConfigKey{"Announcements", "User"},
    KnownConfigKey{"NewReport", "Enabled"},
    KnownConfigKey{"NewReport", "Port"},
    KnownConfigKey{"NewReport", "HideHub"},
    KnownConfigKey{"NewReport", "Attest_Enable"},
    KnownConfigKey{"NewReport", "Attest_Cnt"},
    KnownConfigKey{"NewReport", "Attest_Upload"},
    KnownConfigKey{"NewReport", "Attest_Day"},
    KnownConfigKey{"NewReport", "Attest_Write"},
    KnownConfigKey{"Other", "LoginIMUser"},
    KnownConfigKey{"Other", "RestrictSearchResultPerUser"},
    KnownConfigKey{"Other", "MaxSearchResultPerUser"},
    KnownConfigKey{"Other", "DengonEnabled"},
    KnownConfigKey{"Other", "KankinEnabled"},
    KnownConfigKey{"Other2", "EnableRedirect"},
    KnownConfigKey{"Other2", "RedirectPort"},
    KnownConfigKey{"Other2", "BlockIdNameEnabled"},
    KnownConfigKey{"Other2", "KankinEnabled"},
    KnownConfigKey{"Other2", "RedirectedServer"},
    KnownConfigKey{"Other2", "RedirectedServerCheckList"},
    KnownConfigKey{"Other5", "EnableRating"},
    KnownConfigKey{"Other5", "RatingThreshold"},
    KnownConfigKey{"Other5", "RatingDefault"},
    KnownConfigKey{"Other5", "RatingSearch"},
    KnownConfigKey{"Other5", "RatingDown"},
    KnownConfigKey{"Other5", "RatingUp"},
    KnownConfigKey{"Other5", "BlockIdNameEnabled"},
    KnownConfigKey{"Other5", "RatingMod"},
    KnownConfigKey{"Other5", "BlockIdName"},
    KnownConfigKey{"Other6", "BlockPassword"},
    KnownConfigKey{"Other6", "BlockPasswordLengthEnable"},
    KnownConfigKey{"Other6", "BlockPasswordLength"},
    KnownConfigKey{"Other7", "TarnID_Enable"},
    KnownConfigKey{"Other7", "TarnID_Key"},
}};

// Checked like the known keys but never counted: the import reads them only to refuse
// a value it cannot honour.
constexpr std::array<KnownConfigKey, 2> kPrecheckOnlyKeys{{
    KnownConfigKey{"Server", "CheckLoginPass"},
    KnownConfigKey{"Other", "LoginIMEnabled"},
}};

// Judges one entry that was found for a known pair. The length test comes first, so a value that
// is both too long and quoted is reported as too long. Success carries no data: the caller learns
// only that the text may be read on.
std::expected<void, ConfigKeyError> precheck_value(const KnownConfigKey& known,
                                                   const IniEntry& entry) {
  // Both refusals share this builder, so they differ only in the kind. It copies the section and
  // key into owned strings, because the pair itself holds views, and takes the line from the entry
  // so the error can outlive the document.
  const auto fail = [&](ConfigKeyReason::Kind kind) {
    return std::unexpected(
        ConfigKeyError{ConfigKeyName{std::string(known.first), std::string(known.second)},
                       entry.line, ConfigKeyReason{kind, {}, 0}});
  };
  // The comparison is strict, so a value that exactly fills the buffer passes. With a limit of
  // 2047, 1023 two-byte characters and one ASCII letter make 2047 and pass, while 1024 two-byte
  // characters make 2048 and are refused. The UTF-8 size would mislead here, since those 1023
  // characters alone may take 3069 bytes.
  if (estimated_cp932_length(entry.value) > ConfigKeyReason::kIniReadBuffer) {
    return fail(ConfigKeyReason::Kind::LongerThanIniReadBuffer);
  }
  // Quotes and apostrophes are single bytes in UTF-8, so the end bytes are the end
  // characters; a lone quote is one character and passes.
  const std::string_view value = entry.value;
  // The size test must stay first, because front() and back() are undefined on an empty view. Only
  // the outer characters count: "abc" in matching double quotes is refused, and so is a bare pair
  // of quotes with nothing between them. A value that opens with an apostrophe and closes with a
  // double quote passes, as does one with quotes only in the middle.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return fail(ConfigKeyReason::Kind::EnclosedInQuotes);
  }
  return {};
}

} // namespace

// Hands out a reference to the constant table, which lives as long as the program, so callers may
// keep it and the views inside it. The precheck-only pairs are not part of it.
const std::array<KnownConfigKey, kKnownConfigKeyCount>& known_config_keys() noexcept {
  return kKnownKeys;
}

// Adds up a width per decoded character without converting the text, so the result is an estimate
// even for characters that CP932 cannot represent. An empty value gives 0.
std::size_t estimated_cp932_length(std::string_view value) noexcept {
  std::size_t total = 0;
  // The step length moves the position, so the loop has no increment of its own and relies on each
  // step being at least one byte long.
  for (std::size_t pos = 0; pos < value.size();) {
    const auto step = encoding::read_utf8_step(value, pos);
    pos += step.length;
    // Width follows the code point and not the number of UTF-8 bytes. The letter "a" followed by
    // one hiragana character takes 4 bytes in UTF-8 but adds 1 + 2 = 3 here.
    total += protocol::cp932_char_width(step.code_point);
  }
  return total;
}

std::expected<void, ConfigKeyError> precheck_known_config_values(const IniDocument& document) {
  // The two arrays have different lengths and so different types; viewing both as spans lets one
  // loop walk them. The known keys stay first so that their errors win over those of the
  // precheck-only keys.
  const std::array<std::span<const KnownConfigKey>, 2> tables{kKnownKeys, kPrecheckOnlyKeys};
  for (const auto table : tables) {
    for (const auto& known : table) {
      // An absent key gives a null pointer and is passed over, so a missing key is no error at
      // this stage.
      if (const auto* entry = document.find_entry(known.first, known.second)) {
        if (auto checked = precheck_value(known, *entry); !checked) {
          return checked;
        }
      }
    }
  }
  return {};
}

} // namespace kestrum
