/*
 * Turns an import error variant into its kebab-case code and its JSON document.
 * import_error_document visits the variant with MembersOf, which writes the alternative's own
 * members straight into the object and collects lower-level texts in a causes list; the fixed
 * members are then written over the result. The code comes from a second visitor, CodeOf, which
 * for some alternatives asks the nested error for its code. The add_ helpers unpack nested file
 * errors, with members that depend on the error's kind.
 */
#include "import/errors/vantrel_import_document.hpp"

#include <charconv>
#include <type_traits>

namespace kestrum {
namespace {

namespace e = vantrel_import_error;
using Object = JsonValue::Object;

JsonValue text_array(const std::vector<std::string>& texts) {
  JsonValue::Array array;
  array.reserve(texts.size());
  for (const auto& text : texts) {
    array.emplace_back(text);
  }
  return array;
}

// A missing line stays in the document as null instead of being left out. Both arms are spelled as
// JsonValue because the conditional needs one common type.
JsonValue optional_line(const std::optional<std::uint64_t>& line) {
  return line ? JsonValue(*line) : JsonValue(nullptr);
}

// The motd reader names its fault in words; the document names it by code.
std::string_view motd_code(const e::MotdLine& motd) {
  // A nonzero limit marks the length fault and is tested before the wording. MembersOf uses the
  // same test to add size and limit.
  if (motd.limit != 0) {
    return "motd-line-too-long";
  }
  // These comparisons need the reader's wording exactly. A reason that matches none of them ends
  // as "motd-nul", so rewording a phrase also changes the code.
  if (motd.reason == "is not CP932") {
    return "motd-not-cp932";
  }
  if (motd.reason == "has LF without CR") {
    return "motd-bare-lf";
  }
  if (motd.reason == "has CR without LF") {
    return "motd-stray-cr";
  }
  return "motd-nul";
}

void add_users_members(Object& out, const UsersFileError& error) {
  using UsersDocKind = UsersFileError::Kind;
  if (error.kind == UsersDocKind::UnrecognisedLayout || error.kind == UsersDocKind::LayoutMismatch) {
    out["line"] = error.line;
    out["found"] = error.fields;
  }
  if (error.kind == UsersDocKind::LayoutMismatch) {
    out["firstLine"] = error.first_line;
    out["expected"] = error.first_fields;
  }
}

void add_config_file_members(Object& out, const VantrelConfigError& error) {
  using ConfigFileDocKind = VantrelConfigError::Kind;
  if (error.kind == ConfigFileDocKind::Undecodable) {
    return;
  }
  out["line"] = error.line;
  // A duplicate section yields line, section and firstLine; a duplicate key yields these and key.
  // The remaining kinds stop at line.
  if (error.kind == ConfigFileDocKind::DuplicateSection || error.kind == ConfigFileDocKind::DuplicateKey) {
    out["section"] = error.section;
    out["firstLine"] = error.first;
  }
  if (error.kind == ConfigFileDocKind::DuplicateKey) {
    out["key"] = error.key;
  }
}

void add_config_key_members(Object& out, const ConfigKeyError& error) {
  using ReasonDocKind = ConfigKeyReason::Kind;
  out["section"] = error.key.section;
  out["key"] = error.key.key;
  out["line"] = optional_line(error.line);
  out["reason"] = reason_code(error.reason.kind);
  // Must follow the pairing of kinds and extra values in ConfigKeyReason. For kinds under default,
  // related and item carry no meaning, and writing them would show empty names or item 0 as if
  // they did.
  switch (error.reason.kind) {
  case ReasonDocKind::DiffersFrom:
  case ReasonDocKind::ConflictsWith:
  case ReasonDocKind::ItemCountDiffersFrom:
    out["relatedSection"] = error.reason.related.section;
    out["relatedKey"] = error.reason.related.key;
    break;
  case ReasonDocKind::ItemNot0Or1:
  case ReasonDocKind::UnmatchableRedirectEntry:
    out["item"] = error.reason.item;
    break;
  // Same source field as item, but another member name: item 3 of a filename rule comes out as
  // piece 3.
  case ReasonDocKind::InvalidFilenameRule:
    out["piece"] = error.reason.item;
    break;
  default:
    break;
  }
}

// The top-level code is just "servers", so the precise fault goes into reason. line and field stay
// present as null when absent, while found and firstLine appear for their own kinds only.
void add_servers_members(Object& out, const VantrelServersError& error) {
  using ServersDocKind = VantrelServersError::Kind;
  out["line"] = optional_line(error.line);
  out["field"] = error.field ? JsonValue(field_name(*error.field)) : JsonValue(nullptr);
  out["reason"] = error_code(error);
  if (error.kind == ServersDocKind::FieldCount) {
    out["found"] = error.count;
  }
  if (error.kind == ServersDocKind::DuplicateHost) {
    out["firstLine"] = error.earlier_line;
  }
}

void add_bans_members(Object& out, const VantrelBanError& error) {
  using BansDocKind = VantrelBanError::Kind;
  out["line"] = error.line;
  out["reason"] = error_code(error);
  if (error.kind == BansDocKind::FieldCount) {
    out["found"] = error.found;
  }
  if (error.kind == BansDocKind::InvalidNumber) {
    out["field"] = error.field;
  }
}

// The parameter is unnamed because only its type matters: Tag is deduced from it and picks the
// code. Tag 28, the staged copy, reaches "staging" through the default, as would a new tag without
// a case. Tag 21 shares "channels" with e::Channels, so that code alone does not tell the two
// apart.
template <int Tag>
std::string_view source_only_code(const e::SourceOnly<Tag>&) {
  switch (Tag) {
  case 8:
    return "restore-state-unknown";
  case 12:
    return "settings";
  case 13:
    return "user-id-blacklist";
  case 14:
    return "backup";
  case 21:
    return "channels";
  case 22:
    return "password-deny-list";
  case 23:
    return "filename-block-list";
  case 24:
    return "points";
  case 25:
    return "link-settings";
  case 26:
    return "log-settings";
  default:
    return "staging";
  }
}

// Has no catch-all, so a new alternative does not compile until it gets a code here. UsersFile and
// ConfigUnreadable answer with the nested error's code; Config, ServerList and BansLine give a
// fixed code and leave the nested one to the reason member.
struct CodeOf {
  std::string_view operator()(const e::ReadFile&) const { return "unreadable"; }
  std::string_view operator()(const e::UsersFile& d) const { return error_code(d.error); }
  std::string_view operator()(const e::ResolveFolder&) const { return "unresolvable-folder"; }
  std::string_view operator()(const e::FoldersOverlap&) const { return "overlapping-folders"; }
  std::string_view operator()(const e::RestorePending&) const { return "pending-restore"; }
  std::string_view operator()(const e::RestoreBlocked&) const { return "pending-restore-blocked"; }
  std::string_view operator()(const e::PendingRestoreLeftovers&) const {
    return "pending-restore-leftovers";
  }
  std::string_view operator()(const e::RollbackCopyPresent&) const {
    return "restore-rollback-present";
  }
  template <int Tag>
  std::string_view operator()(const e::SourceOnly<Tag>& d) const {
    return source_only_code(d);
  }
  std::string_view operator()(const e::TargetHasUsers&) const { return "target-not-empty"; }
  std::string_view operator()(const e::TargetHasLinkedServers&) const {
    return "target-has-linked-servers";
  }
  std::string_view operator()(const e::TargetHasSettings&) const { return "target-settings-saved"; }
  std::string_view operator()(const e::TargetDatabase&) const { return "persistence"; }
  std::string_view operator()(const e::ConfigUnreadable& d) const { return error_code(d.error); }
  std::string_view operator()(const e::Config&) const { return "config"; }
  std::string_view operator()(const e::ServerList&) const { return "servers"; }
  std::string_view operator()(const e::BansLine&) const { return "bans"; }
  std::string_view operator()(const e::MotdLine& d) const { return motd_code(d); }
  std::string_view operator()(const e::TargetChanged&) const { return "target-changed"; }
  std::string_view operator()(const e::CleanupFailed&) const { return "staging-not-removed"; }
  std::string_view operator()(const e::ReplaceRolledBack&) const { return "swap-recovered"; }
  std::string_view operator()(const e::ReplaceNotUndone&) const { return "swap-unrecoverable"; }
  std::string_view operator()(const e::StagedCopyMissing&) const { return "swap-not-applied"; }
  std::string_view operator()(const e::Channels&) const { return "channels"; }
  std::string_view operator()(const e::ChannelRejected&) const { return "channel-rejected"; }
  std::string_view operator()(const e::UnknownChannel&) const { return "unknown-channel"; }
  std::string_view operator()(const e::NoChannelSelected&) const { return "no-channel-selected"; }
  std::string_view operator()(const e::SettingNameRegistered&) const {
    return "setting-name-registered";
  }
  std::string_view operator()(const e::SkerrowLinkUnreadable&) const {
    return "skerrow-link-unreadable";
  }
  std::string_view operator()(const e::SettingsNotInitialized&) const {
    return "settings-not-initialized";
  }
};

// The variant's own members and the texts of what lies underneath it.
struct MembersOf {
  // Both members refer to the caller's objects. That lets the const call operators write through
  // them, and the objects must outlive the visit.
  Object& out;
  std::vector<std::string>& causes;

  void operator()(const e::ReadFile& d) const {
    out["file"] = d.file;
    causes.push_back(d.io.message());
  }
  void operator()(const e::UsersFile& d) const { add_users_members(out, d.error); }
  void operator()(const e::ResolveFolder& d) const {
    out["folder"] = d.which;
    causes.push_back(d.io.message());
  }
  void operator()(const e::RestoreBlocked& d) const { out["paths"] = text_array(d.paths); }
  void operator()(const e::PendingRestoreLeftovers& d) const { out["paths"] = text_array(d.paths); }
  void operator()(const e::RollbackCopyPresent& d) const { out["paths"] = text_array(d.paths); }
  // More specialised than the catch-all below, so tagged alternatives land here. Their message is
  // a fixed phrase, which leaves the cause as the one place in the document with the underlying
  // detail.
  template <int Tag>
  void operator()(const e::SourceOnly<Tag>& d) const {
    causes.push_back(d.source.debug);
  }
  void operator()(const e::TargetHasUsers& d) const { out["users"] = d.users; }
  void operator()(const e::TargetHasLinkedServers& d) const { out["linkedServers"] = d.servers; }
  void operator()(const e::TargetDatabase& d) const { causes.push_back(error_text(d.source)); }
  void operator()(const e::ConfigUnreadable& d) const {
    add_config_file_members(out, d.error);
    // The message says no more than that the config cannot be read, so the nested error's own text
    // has to travel as a cause.
    causes.push_back(error_text(d.error));
  }
  void operator()(const e::Config& d) const { add_config_key_members(out, d.error); }
  void operator()(const e::ServerList& d) const { add_servers_members(out, d.error); }
  void operator()(const e::BansLine& d) const { add_bans_members(out, d.error); }
  void operator()(const e::MotdLine& d) const {
    out["line"] = d.line;
    if (d.limit != 0) {
      out["size"] = d.size;
      out["limit"] = d.limit;
    }
  }
  void operator()(const e::TargetChanged& d) const { out["target"] = d.part; }
  void operator()(const e::CleanupFailed& d) const {
    out["paths"] = text_array(d.paths);
    if (d.stopped) {
      causes.push_back(error_text(*d.stopped));
    }
  }
  void operator()(const e::ReplaceRolledBack& d) const { out["backupFile"] = d.backup_file; }
  void operator()(const e::ReplaceNotUndone& d) const {
    out["backupFile"] = d.backup_file;
    // An unset copy is left out, not written as null.
    if (d.rollback_copy) {
      out["rollback"] = *d.rollback_copy;
    }
    if (d.import_copy) {
      out["pending"] = *d.import_copy;
    }
  }
  void operator()(const e::Channels& d) const {
    out["file"] = d.issue.file;
    out["line"] = d.issue.line;
    out["reason"] = issue_code(d.issue.kind);
    if (d.issue.kind == ChannelIssue::Kind::InvalidValue) {
      out["field"] = field_name(d.issue.field);
    }
  }
  void operator()(const e::ChannelRejected& d) const {
    out["channel"] = d.channel;
    causes.push_back(d.source.debug);
  }
  void operator()(const e::UnknownChannel& d) const { out["channel"] = d.channel; }
  void operator()(const e::SettingNameRegistered& d) const { out["setting"] = d.setting; }
  void operator()(const e::SkerrowLinkUnreadable& d) const { causes.push_back(d.source.debug); }
  // Takes alternatives with nothing to add, such as RestorePending. The overloads above win over
  // it for their own types, but a new alternative with data also lands here silently until it gets
  // its own.
  template <class Other>
  void operator()(const Other&) const {}
};

} // namespace

std::string_view import_error_code(const VantrelImportError& error) {
  return std::visit(CodeOf{}, error.detail);
}

JsonValue import_error_document(const VantrelImportError& error) {
  Object out;
  std::vector<std::string> causes;
  std::visit(MembersOf{out, causes}, error.detail);
  // The fixed members last: no variant member may take their place.
  out["error"] = import_error_code(error);
  out["stage"] = "import-vantrel";
  out["message"] = error_text(error);
  // Complete only after the visit, which fills the list; the order is the one in which the visitor
  // pushed the texts.
  out["causes"] = text_array(causes);
  return out;
}

} // namespace kestrum
