/*
 * Gives AvailableRelease one JSON layout that serves both the reading of the update reply and the
 * writing of the update status.
 */
#include "documents/available_release.hpp"

namespace kestrum {

const JsonDocumentType<AvailableRelease>& AvailableRelease::json_type() {
  using D = AvailableRelease;
  // {"version":"2.0","extra":1} reads well: extra is skipped and the other four members stay
  // empty. Without "version" the read fails.
  static const JsonDocumentType<D> type("AvailableRelease", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::version>("version"),
                                            json_field<&D::released>("released").defaulted(),
                                            json_field<&D::url>("url").defaulted(),
                                            json_field<&D::sha256>("sha256").defaulted(),
                                            json_field<&D::notes>("notes").defaulted(),
                                        });
  return type;
}

} // namespace kestrum
