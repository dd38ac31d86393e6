/*
 * Gives an import error its two texts: error_text is the sentence for an operator, error_debug a
 * structured form with the alternative's name and fields. Each visits the variant, sends
 * SourceOnly alternatives to a table keyed by tag and the rest to an overload of text_of or
 * debug_of. Nested errors supply their part through their own error_text and error_debug.
 * import_error_from_store works the other way and builds the variant from an account store error.
 */
#include "import/errors/vantrel_import_error.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrum {
namespace vantrel_import_error {

// Equal stopped values settle the test at once, which covers two empty ones. Otherwise both must
// be set before their contents are compared, so one empty and one set are unequal without a
// dereference. Paths compare in order: the same paths listed differently are unequal.
bool operator==(const CleanupFailed& a, const CleanupFailed& b) {
  return a.paths == b.paths && (a.stopped == b.stopped || (a.stopped && b.stopped && *a.stopped == *b.stopped));
}

} // namespace vantrel_import_error

namespace {

namespace e = vantrel_import_error;

std::string join_paths(const std::vector<std::string>& paths) { return fmt::format("{}", fmt::join(paths, ", ")); }

// Holds phrases that need nothing from the error itself; the wrapped source shows up in
// error_debug and in the document's causes instead. A tag without a case gives an empty message,
// so a new tag needs an entry here, in source_only_name and in source_only_code.
template <int Tag>
constexpr std::string_view source_only_text() {
  switch (Tag) {
  case 8:
    return "cannot check the data root for a pending restore or a rollback copy";
  case 12:
    return "import target settings failed";
  case 13:
    return "import target user id blacklist failed";
  case 14:
    return "pre-import backup failed";
  case 21:
    return "import target channels failed";
  case 22:
    return "import target password deny list failed";
  case 23:
    return "import target filename block list failed";
  case 24:
    return "import target points failed";
  case 25:
    return "import target link settings failed";
  case 26:
    return "import target log output settings failed";
  case 28:
    return "the staged import copy failed";
  default:
    return "";
  }
}

// Supplies the name before the bracket in error_debug: tag 14 with source text x prints
// PreImportBackup(x).
template <int Tag>
constexpr std::string_view source_only_name() {
  switch (Tag) {
  case 8:
    return "RestoreCheck";
  case 12:
    return "TargetSettings";
  case 13:
    return "TargetUserIdBlacklist";
  case 14:
    return "PreImportBackup";
  case 21:
    return "TargetChannels";
  case 22:
    return "TargetPasswordDenyList";
  case 23:
    return "TargetFilenameBlockList";
  case 24:
    return "TargetPoints";
  case 25:
    return "TargetLinkSettings";
  case 26:
    return "TargetLogOutputSettings";
  case 28:
    return "StagedCopy";
  default:
    return "";
  }
}

// Lets the two visitors below recognise the tagged alternatives. The partial specialisation
// matches SourceOnly of any Tag and exposes the number, which a visitor could not otherwise name.
template <typename T>
struct is_source_only : std::false_type {};
template <int Tag>
struct is_source_only<e::SourceOnly<Tag>> : std::true_type {
  static constexpr int tag = Tag;
};

// The text_of overloads have no catch-all, so error_text does not compile for an untagged
// alternative without one. The system's reason in d.io is left to the causes and to debug_of.
std::string text_of(const e::ReadFile& d) { return "cannot read Vantrel " + d.file; }
// The nested text is the whole message, with no prefix. Config, ServerList and BansLine work the
// same way.
std::string text_of(const e::UsersFile& d) { return error_text(d.error); }
std::string text_of(const e::ResolveFolder& d) { return "cannot resolve the " + d.which + " folder"; }
std::string text_of(const e::FoldersOverlap&) { return "the Vantrel folder and the data root overlap"; }
std::string text_of(const e::RestorePending&) {
  return "a restore is pending in the data root; start the server once to apply it before importing";
}
std::string text_of(const e::RestoreBlocked& d) {
  return "a restore is pending but blocked by leftovers (" + join_paths(d.paths) +
         "); remove the listed paths, then start the server once to apply it";
}
std::string text_of(const e::PendingRestoreLeftovers& d) {
  return "the pending restore location has leftovers (" + join_paths(d.paths) +
         "); remove the listed paths and import again";
}
// Keep this wording apart from the two leftovers messages above. Those tell the operator to remove
// the paths; here removal could destroy the last copy of the data.
std::string text_of(const e::RollbackCopyPresent& d) {
  return "a restore rollback copy is present (" + join_paths(d.paths) +
         "); it can hold the only copy of the real data, so keep it and move the listed paths out "
         "of the data root before importing";
}
std::string text_of(const e::TargetHasUsers& d) {
  return fmt::format("the import target already has {} user rows", d.users);
}
std::string text_of(const e::TargetHasLinkedServers& d) {
  return fmt::format("the import target already has {} linked servers", d.servers);
}
std::string text_of(const e::TargetHasSettings&) {
  return "the import target already has saved OpenNap settings; import into a data root that has "
         "not been served";
}
std::string text_of(const e::TargetDatabase&) { return "import target database failed"; }
std::string text_of(const e::ConfigUnreadable&) { return "Vantrel config cannot be read"; }
std::string text_of(const e::Config& d) { return error_text(d.error); }
std::string text_of(const e::ServerList& d) { return error_text(d.error); }
std::string text_of(const e::BansLine& d) { return error_text(d.error); }
std::string text_of(const e::MotdLine& d) { return fmt::format("Vantrel motd line {} {}", d.line, d.reason); }
std::string text_of(const e::TargetChanged& d) { return "import target " + d.part + " changed after the review"; }
std::string text_of(const e::CleanupFailed& d) {
  return "the import stopped (" + error_text(*d.stopped) + ") but " + join_paths(d.paths) +
         " could not be removed; remove the listed paths before starting the server";
}
std::string text_of(const e::ReplaceRolledBack& d) {
  return "replacing main.sqlite failed and the original was put back: " + d.failure +
         "; the pre-import backup is " + d.backup_file;
}
std::string text_of(const e::ReplaceNotUndone& d) {
  auto text = "replacing main.sqlite failed and could not be undone: " + d.failure +
              "; the pre-import backup is " + d.backup_file;
  // Each recorded copy is named if present, and its clause is dropped if not. With rollback_copy
  // alone, the text ends after the previous database's path.
  if (d.rollback_copy) {
    text += "; the previous database is at " + *d.rollback_copy;
  }
  if (d.import_copy) {
    text += "; the import copy is at " + *d.import_copy;
  }
  return text;
}
std::string text_of(const e::StagedCopyMissing&) {
  return "the staged import copy disappeared before it replaced main.sqlite";
}
std::string text_of(const e::Channels& d) {
  // The bracket opened here stays open so that InvalidValue can add the field name after the issue
  // code; the return closes it in both cases.
  std::string text = fmt::format("Vantrel {} line {} is not accepted ({}", d.issue.file, d.issue.line,
                                 issue_code(d.issue.kind));
  if (d.issue.kind == ChannelIssue::Kind::InvalidValue) {
    text += fmt::format(" {}", field_name(d.issue.field));
  }
  return text + ")";
}
std::string text_of(const e::ChannelRejected& d) {
  return "Vantrel channel " + d.channel + " cannot be registered on this server";
}
std::string text_of(const e::UnknownChannel& d) {
  return "the chosen channel " + d.channel + " is not among the Vantrel channels";
}
std::string text_of(const e::NoChannelSelected&) { return "no channel is chosen for the import"; }
std::string text_of(const e::SettingNameRegistered& d) {
  return fmt::format("the imported setting {} reserves {}, the name of a registered account",
                     d.setting, d.key);
}
std::string text_of(const e::SkerrowLinkUnreadable&) {
  return "the dynamic DNS link settings cannot be read";
}
std::string text_of(const e::SettingsNotInitialized&) {
  return "the target has no OpenNap settings: import the configuration with it";
}

// The {:?} format quotes and escapes the message, so quotes or line breaks in it do not blur where
// the field ends.
std::string io_debug(const std::error_code& io) { return fmt::format("{:?}", io.message()); }

// Paths a and b give ["a", "b"], and an empty list gives []. The separator goes before each
// element but the first, which leaves no trailing comma.
std::string paths_debug(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out += fmt::format("{}{:?}", i == 0 ? "" : ", ", paths[i]);
  }
  return out + "]";
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

// Doubled braces are fmt's escape for literal ones. source uses a plain {} because io_debug has
// already quoted the text; a second {:?} would escape those quotes. The result has the form
// ReadFile { file: "a", source: "b" }.
std::string debug_of(const e::ReadFile& d) {
  return fmt::format("ReadFile {{ file: {:?}, source: {} }}", d.file, io_debug(d.io));
}
std::string debug_of(const e::UsersFile& d) { return "UsersFile(" + error_debug(d.error) + ")"; }
std::string debug_of(const e::ResolveFolder& d) {
  return fmt::format("ResolveFolder {{ which: {:?}, source: {} }}", d.which, io_debug(d.io));
}
std::string debug_of(const e::FoldersOverlap&) { return "FoldersOverlap"; }
std::string debug_of(const e::RestorePending&) { return "RestorePending"; }
std::string debug_of(const e::RestoreBlocked& d) { return "RestoreBlocked(" + paths_debug(d.paths) + ")"; }
std::string debug_of(const e::PendingRestoreLeftovers& d) {
  return "PendingRestoreLeftovers(" + paths_debug(d.paths) + ")";
}
std::string debug_of(const e::RollbackCopyPresent& d) {
  return "RollbackCopyPresent(" + paths_debug(d.paths) + ")";
}
std::string debug_of(const e::TargetHasUsers& d) { return fmt::format("TargetHasUsers {{ users: {} }}", d.users); }
std::string debug_of(const e::TargetHasLinkedServers& d) {
  return fmt::format("TargetHasLinkedServers {{ servers: {} }}", d.servers);
}
std::string debug_of(const e::TargetHasSettings&) { return "TargetHasSettings"; }
std::string debug_of(const e::TargetDatabase& d) { return "TargetDatabase(" + kestrum::error_debug(d.source) + ")"; }
std::string debug_of(const e::ConfigUnreadable& d) { return "ConfigUnreadable(" + error_debug(d.error) + ")"; }
std::string debug_of(const e::Config& d) { return "Config(" + error_debug(d.error) + ")"; }
std::string debug_of(const e::ServerList& d) { return "ServerList(" + error_debug(d.error) + ")"; }
std::string debug_of(const e::BansLine& d) { return "BansLine(" + error_debug(d.error) + ")"; }
std::string debug_of(const e::MotdLine& d) {
  return fmt::format("MotdLine {{ line: {}, reason: {:?} }}", d.line, d.reason);
}
std::string debug_of(const e::TargetChanged& d) { return fmt::format("TargetChanged({:?})", d.part); }
std::string debug_of(const e::CleanupFailed& d) {
  return "CleanupFailed { stopped: " + error_debug(*d.stopped) + ", paths: " + paths_debug(d.paths) + " }";
}
std::string debug_of(const e::ReplaceRolledBack& d) {
  return fmt::format("ReplaceRolledBack {{ failure: {:?}, backup_file: {:?} }}", d.failure, d.backup_file);
}
std::string debug_of(const e::ReplaceNotUndone& d) {
  return fmt::format("ReplaceNotUndone {{ failure: {:?}, backup_file: {:?}, rollback_copy: {}, "
                     "import_copy: {} }}",
                     d.failure, d.backup_file, optional_debug(d.rollback_copy),
                     optional_debug(d.import_copy));
}
std::string debug_of(const e::StagedCopyMissing&) { return "StagedCopyMissing"; }
std::string debug_of(const e::Channels& d) { return "Channels(" + issue_debug(d.issue) + ")"; }
std::string debug_of(const e::ChannelRejected& d) {
  return fmt::format("ChannelRejected {{ channel: {:?}, source: {} }}", d.channel, d.source.debug);
}
std::string debug_of(const e::UnknownChannel& d) {
  return fmt::format("UnknownChannel({:?})", d.channel);
}
std::string debug_of(const e::NoChannelSelected&) { return "NoChannelSelected"; }
std::string debug_of(const e::SettingNameRegistered& d) {
  return fmt::format("SettingNameRegistered {{ setting: {:?}, key: {:?} }}", d.setting, d.key);
}
std::string debug_of(const e::SkerrowLinkUnreadable& d) {
  return fmt::format("SkerrowLinkUnreadable({})", d.source.debug);
}
std::string debug_of(const e::SettingsNotInitialized&) { return "SettingsNotInitialized"; }

} // namespace

std::string error_text(const VantrelImportError& error) {
  return std::visit(
      [](const auto& detail) -> std::string {
        using Detail = std::decay_t<decltype(detail)>;
        // The trait matches the bare type, hence the decay of the const reference. An ordinary if
        // would compile both branches for each type, and text_of has no overload for SourceOnly.
        if constexpr (is_source_only<Detail>::value) {
          return std::string(source_only_text<is_source_only<Detail>::tag>());
        } else {
          return text_of(detail);
        }
      },
      error.detail);
}

std::string error_debug(const VantrelImportError& error) {
  return std::visit(
      [](const auto& detail) -> std::string {
        using Detail = std::decay_t<decltype(detail)>;
        // Same split as in error_text, but the tagged branch also prints the source, since debug
        // text has no separate list of causes.
        if constexpr (is_source_only<Detail>::value) {
          return fmt::format("{}({})", source_only_name<is_source_only<Detail>::tag>(),
                             detail.source.debug);
        } else {
          return debug_of(detail);
        }
      },
      error.detail);
}

// A non-empty target with a count of 12 becomes TargetHasUsers, whose text speaks of 12 user rows.
// Every other kind is kept whole as the source of TargetDatabase.
VantrelImportError import_error_from_store(AccountStoreError error) {
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615 rows. A
  // negative count falls through to TargetDatabase, while zero still passes.
  if (error.kind == AccountStoreError::Kind::ImportTargetNotEmpty && error.users >= 0) {
    return {VantrelImportError::TargetHasUsers{static_cast<std::uint64_t>(error.users)}};
  }
  // The error is moved on the last path that uses it; the branch above only reads it.
  return {VantrelImportError::TargetDatabase{std::move(error)}};
}

} // namespace kestrum
