#include "json/json_document.hpp"

#include <fmt/format.h>

#include "json/json_text_reader.hpp"

namespace kestrum {

JsonDocumentLayout::JsonDocumentLayout(std::string_view name, JsonUnknownKeys unknown_keys,
                                       std::vector<JsonFieldSpec> fields)
    : expecting_(fmt::format("struct {}", name)), unknown_keys_(unknown_keys),
      fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const JsonFieldSpec& field = fields_[i];
    if (!field.readable) {
      continue;
    }
    if (!field.placed) {
      unplaced_.push_back(i);
      continue;
    }
    readable_.push_back(i);
    accepted_keys_.push_back(field.key);
    if (!field.second_key.empty()) {
      accepted_keys_.push_back(field.second_key);
    }
  }
  expecting_elements_ = fmt::format("struct {} with {} {}", name, readable_.size(),
                                    readable_.size() == 1 ? "element" : "elements");
}

std::optional<std::size_t> JsonDocumentLayout::find(std::string_view key) const noexcept {
  for (const std::size_t i : readable_) {
    if (fields_[i].key == key || (!fields_[i].second_key.empty() && fields_[i].second_key == key)) {
      return i;
    }
  }
  for (const std::size_t i : unplaced_) {
    if (fields_[i].key == key) {
      return i;
    }
  }
  return std::nullopt;
}

JsonResult JsonDocumentLayout::settle_absent(const std::vector<bool>& seen, void* document) const {
  for (const std::size_t i : readable_) {
    const JsonFieldSpec& field = fields_[i];
    if (seen[i] || field.presence == JsonFieldSpec::Presence::Defaulted) {
      continue;
    }
    if (field.set_absent == nullptr) {
      return std::unexpected(JsonReadError::missing_field(field.key));
    }
    field.set_absent(document);
  }
  return {};
}

JsonResult JsonDocumentLayout::read_object(JsonTextReader::Map& map, void* document) const {
  std::vector<bool> seen(fields_.size(), false);
  auto read = json_each_key(map, [&](std::string_view key) -> JsonResult {
    const std::optional<std::size_t> index = find(key);
    if (!index) {
      if (unknown_keys_ == JsonUnknownKeys::Reject) {
        return std::unexpected(
            std::move(JsonReadError::unknown_field(key, accepted_keys_).under_key(key)));
      }
      // The view dies with the next call on the reader; the path of an error in the
      // skipped value needs the key.
      std::string skipped_key(key);
      if (auto colon = map.colon(); !colon) {
        return json_under_key(std::move(colon), skipped_key);
      }
      return json_under_key(map.reader().skip_value(), skipped_key);
    }
    const JsonFieldSpec& field = fields_[*index];
    // Checked before the value is looked at: two equal values are refused as well.
    if (seen[*index]) {
      return std::unexpected(JsonReadError::duplicate_field(field.key));
    }
    seen[*index] = true;
    const std::string_view given = key == field.key ? field.key : field.second_key;
    if (auto colon = map.colon(); !colon) {
      return json_under_key(std::move(colon), given);
    }
    return json_under_key(field.read_text(map.reader(), document), given);
  });
  if (!read) {
    return read;
  }
  return settle_absent(seen, document);
}

JsonResult JsonDocumentLayout::read_sequence(JsonTextReader::Sequence& sequence,
                                             void* document) const {
  for (std::size_t position = 0; position < readable_.size(); ++position) {
    const JsonFieldSpec& field = fields_[readable_[position]];
    auto more = sequence.has_next();
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      if (field.presence == JsonFieldSpec::Presence::Defaulted) {
        continue;
      }
      return std::unexpected(JsonReadError::invalid_length(position, expecting_elements_));
    }
    if (auto read = field.read_text(sequence.reader(), document); !read) {
      return json_under_index(std::move(read), position);
    }
  }
  return {};
}

JsonResult JsonDocumentLayout::read_text(JsonTextReader& in, void* document) const {
  return in.read_struct(
      expecting_,
      [&](JsonTextReader::Sequence& sequence) { return read_sequence(sequence, document); },
      [&](JsonTextReader::Map& map) { return read_object(map, document); });
}

JsonResult JsonDocumentLayout::read_value(const JsonValue& in, void* document) const {
  if (const JsonValue::Object* object = in.if_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, member] : *object) {
      const std::optional<std::size_t> index = find(key);
      if (!index) {
        if (unknown_keys_ == JsonUnknownKeys::Reject) {
          return std::unexpected(
              std::move(JsonReadError::unknown_field(key, accepted_keys_).under_key(key)));
        }
        continue;
      }
      const JsonFieldSpec& field = fields_[*index];
      // Reachable through a field's second key only: the tree keeps each key once.
      if (seen[*index]) {
        return std::unexpected(JsonReadError::duplicate_field(field.key));
      }
      seen[*index] = true;
      if (auto read = field.read_value(member, document); !read) {
        return json_under_key(std::move(read), key);
      }
    }
    return settle_absent(seen, document);
  }
  if (const JsonValue::Array* array = in.if_array()) {
    for (std::size_t position = 0; position < readable_.size(); ++position) {
      const JsonFieldSpec& field = fields_[readable_[position]];
      if (position >= array->size()) {
        if (field.presence == JsonFieldSpec::Presence::Defaulted) {
          continue;
        }
        return std::unexpected(JsonReadError::invalid_length(position, expecting_elements_));
      }
      if (auto read = field.read_value((*array)[position], document); !read) {
        return json_under_index(std::move(read), position);
      }
    }
    if (array->size() > readable_.size()) {
      return std::unexpected(
          JsonReadError::invalid_length(array->size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(JsonReadError::invalid_type(json_found_value(in), expecting_));
}

bool JsonDocumentLayout::written(const JsonFieldSpec& field, const void* document) const {
  switch (field.writing) {
  case JsonFieldSpec::Writing::Always:
    return field.write_text != nullptr;
  case JsonFieldSpec::Writing::OmitWhenAbsent:
    return !field.is_absent(document);
  case JsonFieldSpec::Writing::OmitWhenDefault:
    return !field.is_default(document);
  case JsonFieldSpec::Writing::Never:
    return false;
  }
  return false;
}

std::string_view JsonDocumentLayout::key_of(const void* member) const noexcept {
  for (const JsonFieldSpec& field : fields_) {
    if (field.member == member) {
      return field.key;
    }
  }
  return {};
}

bool JsonDocumentLayout::write_members(std::string& out, const void* document) const {
  bool first = true;
  for (const JsonFieldSpec& field : fields_) {
    if (!written(field, document)) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    append_json_string(out, field.key);
    out += ':';
    field.write_text(out, document);
  }
  return !first;
}

void JsonDocumentLayout::write_text(std::string& out, const void* document) const {
  out += '{';
  write_members(out, document);
  out += '}';
}

JsonValue JsonDocumentLayout::to_value(const void* document) const {
  JsonValue::Object object;
  for (const JsonFieldSpec& field : fields_) {
    if (written(field, document)) {
      object.insert_or_assign(std::string(field.key), field.to_value(document));
    }
  }
  return JsonValue(std::move(object));
}

} // namespace kestrum
