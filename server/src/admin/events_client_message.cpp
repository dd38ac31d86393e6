/*
 * Binds the message's two topic lists to their JSON keys for the generic reader.
 */
#include "admin/events_client_message.hpp"

namespace kestrum {

const JsonDocumentType<EventsClientMessage>& EventsClientMessage::json_type() {
  using D = EventsClientMessage;
  // Built once on the first call, even when threads race for it, and shared afterwards.
  static const JsonDocumentType<D> type("EventsClientMessage", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::subscribe>("subscribe").defaulted(),
                                            json_field<&D::unsubscribe>("unsubscribe").defaulted(),
                                        });
  return type;
}

} // namespace kestrum
