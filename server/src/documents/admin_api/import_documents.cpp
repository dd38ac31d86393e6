/*
 * Maps the import and restore bodies to and from JSON in two ways. Most types hand out a field
 * table, built once inside json_type and shared by reference. The job state cannot use a fixed
 * table because its keys depend on its state, so its codec is written by hand: text is parsed into
 * a value tree, the state word selects the permitted keys, and only then are the members read. A
 * new state-dependent key has to be added to the key list, the tree reader, the text writer and
 * the tree writer together.
 */
#include "documents/admin_api/import_documents.hpp"

#include <span>

namespace kestrum::admin_api {

// Takes whatever value comes next in the text, whatever its type. On a parse error `out` keeps its
// former content, since it is assigned only after the value has been read whole.
JsonResult JsonAnyValue::read(JsonTextReader& in, JsonValue& out) {
  auto value = in.read_value();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

// Cannot refuse anything: the value is already parsed, so it is copied and the source tree stays
// intact for the caller.
JsonResult JsonAnyValue::read(const JsonValue& in, JsonValue& out) {
  out = in;
  return {};
}

const JsonDocumentType<ScanRequest>& ScanRequest::json_type() {
  using D = ScanRequest;
  // A function-local static is built on the first call, with concurrent first calls serialized by
  // the language, and lives until the program ends, so the returned reference stays valid.
  static const JsonDocumentType<D> type("ScanRequest", JsonUnknownKeys::Reject,
                                        {json_field<&D::folder>("folder")});
  return type;
}

// Only `channels` may be absent, because its member is an optional. An empty array still gives a
// present but empty set, so the two cases compare unequal.
const JsonDocumentType<PreviewRequest>& PreviewRequest::json_type() {
  using D = PreviewRequest;
  static const JsonDocumentType<D> type("PreviewRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::folder>("folder"),
                                            json_field<&D::targets>("targets"),
                                            json_field<&D::channels>("channels"),
                                        });
  return type;
}

const JsonDocumentType<FolderPickerRequest>& FolderPickerRequest::json_type() {
  using D = FolderPickerRequest;
  static const JsonDocumentType<D> type("FolderPickerRequest", JsonUnknownKeys::Reject,
                                        {json_field<&D::folder>("folder")});
  return type;
}

const JsonDocumentType<ApplyRequest>& ApplyRequest::json_type() {
  using D = ApplyRequest;
  // The string is the JSON name and the member pointer is the C++ one, so renaming `preview_id`
  // leaves the wire format alone while changing "previewId" breaks clients.
  static const JsonDocumentType<D> type("ApplyRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::folder>("folder"),
                                            json_field<&D::preview_id>("previewId"),
                                        });
  return type;
}

const JsonDocumentType<RestoreGenerationRequest>& RestoreGenerationRequest::json_type() {
  using D = RestoreGenerationRequest;
  static const JsonDocumentType<D> type("RestoreGenerationRequest", JsonUnknownKeys::Reject,
                                        {json_field<&D::file_name>("fileName")});
  return type;
}

// The answers are only written; should anything read them back, they are strict.

const JsonDocumentType<ImportFileEntry>& ImportFileEntry::json_type() {
  using D = ImportFileEntry;
  static const JsonDocumentType<D> type("ImportFileEntry", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::name>("name"),
                                            json_field<&D::size>("size"),
                                        });
  return type;
}

namespace {

// The keys that follow `state`, in their written order.
std::span<const std::string_view> job_state_keys(ImportJobPhase state) {
  // The arrays are static because the returned span only points at them; as plain locals they
  // would be gone when the caller reads the keys.
  static constexpr std::array<std::string_view, 3> kHashing{"state", "done", "total"};
  static constexpr std::array<std::string_view, 4> kDone{"state", "backupFile", "details",
                                                         "linksApplied"};
  static constexpr std::array<std::string_view, 2> kFailed{"state", "error"};
  static constexpr std::array<std::string_view, 1> kAlone{"state"};
  switch (state) {
  case ImportJobPhase::Hashing:
    return kHashing;
  case ImportJobPhase::Done:
    return kDone;
  case ImportJobPhase::Failed:
    return kFailed;
  // Idle, Writing, Restarting and Changed share this branch, so for them any key besides "state"
  // is refused.
  default:
    return kAlone;
  }
}

// Looks up one required member and reads it with `Codec`, which callers replace when the type's
// usual codec is not wanted. A key holding null counts as present and goes to the codec; only a
// key that is not there gives the missing-field error. Errors from the codec are placed under the
// key, so they tell which member was bad.
template <class T, class Codec = JsonCodec<T>>
JsonResult read_job_member(const JsonValue::Object& object, std::string_view key, T& out) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::unexpected(JsonReadError::missing_field(key));
  }
  return json_under_key(Codec::read(found->second, out), key);
}

} // namespace

} // namespace kestrum::admin_api

namespace kestrum {

// The state word may come after the members it governs in the text, so the whole value is parsed
// before any of it is interpreted.
JsonResult JsonCodec<admin_api::ImportJobState>::read(JsonTextReader& in,
                                                      admin_api::ImportJobState& out) {
  auto value = in.read_value();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return read(*value, out);
}

// Checks in a fixed order: the value is an object, the state is valid, no foreign key is present,
// then the state's own members. So {"state":"hashing","extra":1} is refused for "extra" before the
// lack of "done" is noticed, and {"state":"hashing","done":5} passes the key check and fails on
// "total".
JsonResult JsonCodec<admin_api::ImportJobState>::read(const JsonValue& in,
                                                      admin_api::ImportJobState& out) {
  const JsonValue::Object* object = in.if_object();
  if (object == nullptr) {
    return std::unexpected(
        JsonReadError::invalid_type(json_found_value(in), "struct ImportJobState"));
  }
  // Everything is read into a fresh local, so a failure leaves `out` untouched, and on success
  // members of other states hold their initial values instead of leftovers from `out`.
  admin_api::ImportJobState state;
  if (auto read = admin_api::read_job_member(*object, "state", state.state); !read) {
    return read;
  }
  const std::span<const std::string_view> keys = admin_api::job_state_keys(state.state);
  for (const auto& [key, member] : *object) {
    bool known = false;
    for (const std::string_view allowed : keys) {
      known = known || key == allowed;
    }
    if (!known) {
      // The error carries the permitted keys of this state, not of the whole type: "done" under
      // "idle" is reported with "state" as the only choice.
      return std::unexpected(std::move(JsonReadError::unknown_field(key, keys).under_key(key)));
    }
  }
  // Starts out as success, which is what the states without members of their own return through
  // the default branch.
  JsonResult read;
  switch (state.state) {
  case admin_api::ImportJobPhase::Hashing:
    read = admin_api::read_job_member(*object, "done", state.done);
    if (read) {
      read = admin_api::read_job_member(*object, "total", state.total);
    }
    break;
  case admin_api::ImportJobPhase::Done:
    read = admin_api::read_job_member(*object, "backupFile", state.backup_file);
    if (read) {
      // The codec is the second template parameter, so the value type has to be spelled out too,
      // although it could be deduced.
      read = admin_api::read_job_member<JsonValue, admin_api::JsonAnyValue>(*object, "details",
                                                                            state.details);
    }
    if (read) {
      // The key must be there even when the outcome is unknown; that case is sent as null, not
      // left out.
      read = admin_api::read_job_member(*object, "linksApplied", state.links_applied);
    }
    break;
  case admin_api::ImportJobPhase::Failed:
    read = admin_api::read_job_member<JsonValue, admin_api::JsonAnyValue>(*object, "error",
                                                                          state.error);
    break;
  default:
    break;
  }
  if (!read) {
    return read;
  }
  out = std::move(state);
  return {};
}

// Appends to `out` without clearing it. "state" comes first, so each later literal can begin with
// its own comma. Hashing with done 5 and total 9 gives {"state":"hashing","done":5,"total":9};
// idle gives {"state":"idle"}.
void JsonCodec<admin_api::ImportJobState>::write(std::string& out,
                                                 const admin_api::ImportJobState& value) {
  out += "{\"state\":";
  JsonCodec<admin_api::ImportJobPhase>::write(out, value.state);
  switch (value.state) {
  case admin_api::ImportJobPhase::Hashing:
    out += ",\"done\":";
    append_json_unsigned(out, value.done);
    out += ",\"total\":";
    append_json_unsigned(out, value.total);
    break;
  case admin_api::ImportJobPhase::Done:
    out += ",\"backupFile\":";
    append_json_string(out, value.backup_file);
    out += ",\"details\":";
    value.details.append_json_text(out);
    out += ",\"linksApplied\":";
    JsonCodec<std::optional<bool>>::write(out, value.links_applied);
    break;
  case admin_api::ImportJobPhase::Failed:
    out += ",\"error\":";
    value.error.append_json_text(out);
    break;
  default:
    break;
  }
  out += '}';
}

// Holds the same keys as the text form for each state, but the tree keeps object keys in byte
// order, so the hashing example would be written from it as done, state, total.
JsonValue JsonCodec<admin_api::ImportJobState>::to_value(const admin_api::ImportJobState& value) {
  JsonValue::Object object;
  object.emplace("state", JsonCodec<admin_api::ImportJobPhase>::to_value(value.state));
  switch (value.state) {
  case admin_api::ImportJobPhase::Hashing:
    object.emplace("done", value.done);
    object.emplace("total", value.total);
    break;
  case admin_api::ImportJobPhase::Done:
    object.emplace("backupFile", value.backup_file);
    object.emplace("details", value.details);
    object.emplace("linksApplied", JsonCodec<std::optional<bool>>::to_value(value.links_applied));
    break;
  case admin_api::ImportJobPhase::Failed:
    object.emplace("error", value.error);
    break;
  default:
    break;
  }
  return JsonValue(std::move(object));
}

} // namespace kestrum
