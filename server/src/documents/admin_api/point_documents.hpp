#pragma once

// The documents of the points routes besides PointSettings (documents/point_settings),
// which is their settings body as it is.
//
//   AdjustmentRequest              request: delta i64 (negative takes points away),
//                                  reason; unknown keys refused
//   PointAdjustmentResultDocument  outcome ("applied"), balance i64
//   PointBalanceDocument           userId, balance i64, updatedAtUtc (the points store's
//                                  text), recentAdjustments: the newest administrators'
//                                  adjustments, newest first, each a
//                                  PointAdjustmentDocument: occurredAtUtc (the audit row's
//                                  text), actor, delta i64, balance i64 (after it), reason
// The settings answer is settings_document_text(revision, PointSettings)
// (settings_documents.hpp): `revision`, then the ten keys of PointSettings in the same
// object. Answers are compact, keys in this order. Pure.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {

enum class PointAdjustmentOutcome : std::uint8_t { Applied };

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<admin_api::PointAdjustmentOutcome> {
  static constexpr std::array<std::string_view, 1> words{"applied"};
};

} // namespace kestrum

namespace kestrum::admin_api {

struct AdjustmentRequest {
  std::int64_t delta = 0;
  std::string reason;

  friend bool operator==(const AdjustmentRequest&, const AdjustmentRequest&) = default;
  static const JsonDocumentType<AdjustmentRequest>& json_type();
};

struct PointAdjustmentResultDocument {
  PointAdjustmentOutcome outcome = PointAdjustmentOutcome::Applied;
  std::int64_t balance = 0;

  friend bool operator==(const PointAdjustmentResultDocument&,
                         const PointAdjustmentResultDocument&) = default;
  static const JsonDocumentType<PointAdjustmentResultDocument>& json_type();
};

struct PointAdjustmentDocument {
  std::string occurred_at_utc;
  std::string actor;
  std::int64_t delta = 0;
  std::int64_t balance = 0;
  std::string reason;

  friend bool operator==(const PointAdjustmentDocument&, const PointAdjustmentDocument&) = default;
  static const JsonDocumentType<PointAdjustmentDocument>& json_type();
};

struct PointBalanceDocument {
  std::string user_id;
  std::int64_t balance = 0;
  std::string updated_at_utc;
  std::vector<PointAdjustmentDocument> recent_adjustments;

  friend bool operator==(const PointBalanceDocument&, const PointBalanceDocument&) = default;
  static const JsonDocumentType<PointBalanceDocument>& json_type();
};

} // namespace kestrum::admin_api
