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

const JsonDocumentType<PointBalanceDocument>& PointBalanceDocument::json_type() {
  using D = PointBalanceDocument;
  static const JsonDocumentType<D> type("PointBalanceDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::user_id>("userId"),
                                            json_field<&D::balance>("balance"),
                                            json_field<&D::updated_at_utc>("updatedAtUtc"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
