#include "documents/admin_api/point_documents.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<AdjustmentRequest>& AdjustmentRequest::json_type() {
  using D = AdjustmentRequest;
  static const JsonDocumentType<D> type("AdjustmentRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::delta>("delta"),
                                            json_field<&D::reason>("reason"),
                                        });
  return type;
}

// The answers are only written; should anything read them back, they are strict.

const JsonDocumentType<PointAdjustmentResultDocument>& PointAdjustmentResultDocument::json_type() {
  using D = PointAdjustmentResultDocument;
  static const JsonDocumentType<D> type("PointAdjustmentResultDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::outcome>("outcome"),
                                            json_field<&D::balance>("balance"),
                                        });
  return type;
}

const JsonDocumentType<PointAdjustmentDocument>& PointAdjustmentDocument::json_type() {
  using D = PointAdjustmentDocument;
  static const JsonDocumentType<D> type("PointAdjustmentDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::occurred_at_utc>("occurredAtUtc"),
                                            json_field<&D::actor>("actor"),
                                            json_field<&D::delta>("delta"),
                                            json_field<&D::balance>("balance"),
                                            json_field<&D::reason>("reason"),
                                        });
  return type;
}

const JsonDocumentType<PointBalanceDocument>& PointBalanceDocument::json_type() {
  using D = PointBalanceDocument;
  static const JsonDocumentType<D> type("PointBalanceDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::user_id>("userId"),
                                            json_field<&D::balance>("balance"),
                                            json_field<&D::updated_at_utc>("updatedAtUtc"),
                                            json_field<&D::recent_adjustments>("recentAdjustments"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
