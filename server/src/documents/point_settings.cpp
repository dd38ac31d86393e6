/*
 * Maps the points records to and from JSON, turns size thresholds into bytes and checks value
 * ranges. Reading and writing go through the key tables that the `json_type` functions return, and
 * the built-in defaults are parsed by the same reader as any other text. Reading never calls
 * `validate_point_settings`, so a caller that needs usable values runs it on the result.
 */
#include "documents/point_settings.hpp"

#include <stdexcept>
#include <utility>

#include "core/saturating_count.hpp"
#include "json/json_codec.hpp"

namespace kestrum {

std::uint64_t PointSizeThreshold::threshold_mebibytes() const noexcept {
  // 10 in Gb gives 10240; a value in Mb is returned unchanged.
  return unit == PointSizeUnit::Gb ? saturating_mul(value, 1024) : value;
}

std::uint64_t PointSizeThreshold::threshold_bytes() const noexcept {
  constexpr std::uint64_t kMebibyte = 1'048'576;
  // 20 in Gb is 20480 MiB, so 21'474'836'480 bytes. If the first product has already saturated,
  // this one saturates too, so an overflow never wraps to a small threshold.
  return saturating_mul(threshold_mebibytes(), kMebibyte);
}

const JsonDocumentType<PointCountThreshold>& PointCountThreshold::json_type() {
  using D = PointCountThreshold;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const JsonDocumentType<D> type("PointCountThreshold", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::value>("value"),
                                        });
  return type;
}

const JsonDocumentType<PointSizeThreshold>& PointSizeThreshold::json_type() {
  using D = PointSizeThreshold;
  static const JsonDocumentType<D> type("PointSizeThreshold", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::value>("value"),
                                            json_field<&D::unit>("unit"),
                                        });
  return type;
}

const JsonDocumentType<PointBlockSettings>& PointBlockSettings::json_type() {
  using D = PointBlockSettings;
  static const JsonDocumentType<D> type("PointBlockSettings", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::share_count>("shareCount"),
                                            json_field<&D::share_size>("shareSize"),
                                            json_field<&D::combination>("combination"),
                                        });
  return type;
}

const JsonDocumentType<PointSettings>& PointSettings::json_type() {
  using D = PointSettings;
  // A new member needs a row here, or equality compares a value that is never read or written. Its
  // key must also go into `kDefaultPointSettingsDocument`, since every key is required and
  // `default_point_settings` would otherwise throw.
  static const JsonDocumentType<D> type(
      "PointSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::initial_grant>("initialGrant"),
          json_field<&D::channel_message_credit>("channelMessageCredit"),
          json_field<&D::accepted_search_cost>("acceptedSearchCost"),
          json_field<&D::transfer_requester_cost>("transferRequesterCost"),
          json_field<&D::transfer_sharer_reward>("transferSharerReward"),
          json_field<&D::user_transfer_mod_plus_only>("userTransferModPlusOnly"),
          json_field<&D::negative_limit>("negativeLimit"),
          json_field<&D::search_block>("searchBlock"),
          json_field<&D::browse_queue_block>("browseQueueBlock"),
      });
  return type;
}

std::expected<PointSettings, JsonReadError> PointSettings::from_json_text(std::string_view text) {
  return json_from_text<PointSettings>(text);
}

std::expected<PointSettings, JsonReadError> PointSettings::from_json_value(const JsonValue& tree) {
  return json_from_value<PointSettings>(tree);
}

std::string PointSettings::to_json_text() const {
  return json_to_text(*this);
}

PointSettings default_point_settings() {
  // The parse runs once, on the first call. If it throws, the static stays uninitialised and the
  // next call tries again.
  static const PointSettings defaults = [] {
    auto parsed = PointSettings::from_json_text(kDefaultPointSettingsDocument);
    if (!parsed) {
      throw std::logic_error("approved point settings JSON must remain valid");
    }
    // `*parsed` is not a plain local, so without the move it would be copied.
    return std::move(*parsed);
  }();
  // Returns a copy, so a caller can change its settings without touching the shared defaults.
  return defaults;
}

bool validate_point_settings(const PointSettings& s) noexcept {
  const bool amounts = s.initial_grant >= 0 && s.channel_message_credit >= 0 &&
                       s.accepted_search_cost >= 0 && s.transfer_requester_cost >= 0 &&
                       s.transfer_sharer_reward >= 0 && s.negative_limit >= 0;
  // The values are unsigned, so nonzero means at least 1. A default-constructed `PointSettings`
  // passes the amounts test but fails here, as its thresholds are 0.
  const auto thresholds = [](const PointBlockSettings& block) {
    return block.share_count.value != 0 && block.share_size.value != 0;
  };
  return amounts && thresholds(s.search_block) && thresholds(s.browse_queue_block);
}

} // namespace kestrum
