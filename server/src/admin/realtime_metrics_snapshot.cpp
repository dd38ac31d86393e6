/*
 * Ties the members of the realtime metrics structs to their JSON keys and converts the 16-byte
 * epoch to and from UUID text. The descriptions nest: RealtimeMetricsSnapshot holds
 * RealtimeFigures, which in turn holds the process, disk and network objects. Each description
 * refuses unknown keys, so a key added on the writing side must also be listed here before this
 * code can read it back. Both read overloads of the UUID codec go through uuid_bytes and so accept
 * the same texts, while write and to_value share one formatter.
 */
#include "admin/realtime_metrics_snapshot.hpp"

#include <utility>

#include "core/uuid.hpp"
#include "encoding/hex_digits.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

// Named in the errors of both read overloads, for a value of the wrong type as well as for a
// string that is not a UUID.
constexpr std::string_view kExpectingUuid = "a UUID";

// The 16 bytes of `text` in the 8-4-4-4-12 form; none for any other text.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view text) {
  // The length check also keeps the indexing below in range: the last digit pair starts at 34, so
  // text[i + 1] reaches 35 at most. An empty string ends here.
  if (text.size() != 36) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The groups between the hyphens have even lengths (8, 4, 4, 4 and 12), so a digit pair never
    // straddles a hyphen. The 32 digits left over give exactly 16 bytes, which is why filled needs
    // no bound of its own.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int high = encoding::hex_digit_value(text[i]);
    const int low = encoding::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // The first digit is the high half of the byte: "3f" gives 3 * 16 + 15 = 63.
    bytes[filled++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

} // namespace

JsonResult JsonUuidCodec::read(JsonTextReader& in, std::array<std::uint8_t, 16>& out) {
  auto text = in.read_string(kExpectingUuid);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  const auto bytes = uuid_bytes(*text);
  if (!bytes) {
    // The error passes through the reader, which adds the place in the text. The JsonValue
    // overload has no reader and returns its error without one.
    return std::unexpected(
        in.positioned(JsonReadError::invalid_value(json_found_string(*text), kExpectingUuid)));
  }
  // Assigned only once the whole text has been converted, so a failed read leaves the caller's
  // bytes as they were.
  out = *bytes;
  return {};
}

// Works on an already parsed value, so a non-string has to be told apart here: it is a type error,
// while a string of the wrong form is a value error.
JsonResult JsonUuidCodec::read(const JsonValue& in, std::array<std::uint8_t, 16>& out) {
  const std::string* text = in.if_string();
  if (text == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kExpectingUuid));
  }
  const auto bytes = uuid_bytes(*text);
  if (!bytes) {
    return std::unexpected(JsonReadError::invalid_value(json_found_string(*text), kExpectingUuid));
  }
  out = *bytes;
  return {};
}

void JsonUuidCodec::write(std::string& out, const std::array<std::uint8_t, 16>& value) {
  append_json_string(out, uuid_hyphenated(Uuid{value}));
}

JsonValue JsonUuidCodec::to_value(const std::array<std::uint8_t, 16>& value) {
  return JsonValue(uuid_hyphenated(Uuid{value}));
}

const JsonDocumentType<ProcessMetrics>& ProcessMetrics::json_type() {
  using D = ProcessMetrics;
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe. The other json_type functions work the same way.
  static const JsonDocumentType<D> type(
      "ProcessMetrics", JsonUnknownKeys::Reject,
      {
          json_field<&D::cpu_percent>("cpuPercent"),
          json_field<&D::resident_memory_bytes>("residentMemoryBytes"),
      });
  return type;
}

const JsonDocumentType<DiskMetrics>& DiskMetrics::json_type() {
  using D = DiskMetrics;
  // No field has an omit rule, so an unmeasured figure keeps its key and is written as null.
  static const JsonDocumentType<D> type(
      "DiskMetrics", JsonUnknownKeys::Reject,
      {
          json_field<&D::read_bytes_per_second>("readBytesPerSecond"),
          json_field<&D::write_bytes_per_second>("writeBytesPerSecond"),
          json_field<&D::free_bytes>("freeBytes"),
          json_field<&D::total_bytes>("totalBytes"),
      });
  return type;
}

const JsonDocumentType<NetworkShare>& NetworkShare::json_type() {
  using D = NetworkShare;
  static const JsonDocumentType<D> type("NetworkShare", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::name>("name"),
                                            json_field<&D::users>("users"),
                                            json_field<&D::local>("local"),
                                        });
  return type;
}

const JsonDocumentType<NetworkTotals>& NetworkTotals::json_type() {
  using D = NetworkTotals;
  // Serves both linkedNetwork and guildNetwork, so a key changed here changes in both objects.
  static const JsonDocumentType<D> type("NetworkTotals", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::servers>("servers"),
                                            json_field<&D::users>("users"),
                                            json_field<&D::files>("files"),
                                            json_field<&D::bytes>("bytes"),
                                            json_field<&D::capacity>("capacity"),
                                            json_field<&D::users_peak>("usersPeak"),
                                            json_field<&D::files_peak>("filesPeak"),
                                            json_field<&D::bytes_peak>("bytesPeak"),
                                            json_field<&D::shares>("shares"),
                                        });
  return type;
}

const JsonDocumentType<RealtimeFigures>& RealtimeFigures::json_type() {
  using D = RealtimeFigures;
  // The optional members pair defaulted with omit_when_absent, so a document written without the
  // key can be read again. activity is a plain vector with no absent state, hence
  // omit_when_default, which drops it when empty. The remaining keys are always written.
  static const JsonDocumentType<D> type(
      "RealtimeFigures", JsonUnknownKeys::Reject,
      {
          json_field<&D::hardware>("hardware").defaulted().omit_when_absent(),
          json_field<&D::online_users_by_level>("onlineUsersByLevel")
              .defaulted()
              .omit_when_absent(),
          json_field<&D::online_user_level_names>("onlineUserLevelNames")
              .defaulted()
              .omit_when_absent(),
          json_field<&D::activity>("activity").defaulted().omit_when_default(),
          json_field<&D::counters>("counters"),
          json_field<&D::process>("process"),
          json_field<&D::receive_bytes_per_second>("receiveBytesPerSecond"),
          json_field<&D::transmit_bytes_per_second>("transmitBytesPerSecond"),
          json_field<&D::disk>("disk"),
          json_field<&D::linked_network>("linkedNetwork").defaulted().omit_when_absent(),
          json_field<&D::guild_network>("guildNetwork").defaulted().omit_when_absent(),
          json_field<&D::sampled_at_utc>("sampledAtUtc"),
      });
  return type;
}

const JsonDocumentType<RealtimeMetricsSnapshot>& RealtimeMetricsSnapshot::json_type() {
  using D = RealtimeMetricsSnapshot;
  // epoch names its codec because the member is a plain byte array, whose type says nothing of the
  // UUID text form.
  static const JsonDocumentType<D> type(
      "RealtimeMetricsSnapshot", JsonUnknownKeys::Reject,
      {
          json_field<&D::epoch, JsonUuidCodec>("epoch"),
          json_field<&D::sequence>("sequence"),
          json_field<&D::expected_cadence_seconds>("expectedCadenceSeconds"),
          json_field<&D::snapshot>("snapshot"),
      });
  return type;
}

} // namespace kestrum
