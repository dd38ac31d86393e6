/*
 * Turns the inputs into the base of a ServerLinkRuntimeBuilder and returns it behind the
 * LinkRuntimeBuilder interface.
 */
#include "service/service_link_builder.hpp"

#include <utility>

#include "links/runtime/link_runtime_builder.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"

namespace kestrum {

std::shared_ptr<LinkRuntimeBuilder> make_service_link_builder(ServiceLinkBuilderInputs inputs) {
  LinkRuntimeBuilderBase base;
  base.executor = std::move(inputs.executor);
  base.pool = inputs.pool;
  base.notices.language = inputs.language;
  base.notices.server_label = inputs.server_name;
  base.notices.notifier.operation_log =
      admin_action_recorder(std::move(inputs.operation_log), inputs.server_name);
  // The name is moved out here, so the label and the recorder above must take their copies first.
  base.notices.notifier.own_name = std::move(inputs.server_name);
  base.notices.notifier.max_payload = inputs.max_payload;
  base.notices.notifier.console_name = std::move(inputs.console_name);
  // The registry is held weakly, so the callback does not keep it alive; once it is gone a notice
  // has an empty recipient list.
  base.notices.recipients = [sessions = std::move(inputs.sessions)](std::uint64_t mode) {
    const auto live = sessions.lock();
    return live ? operator_notice_recipient_list(*live, mode) : PrivilegedNoticeRecipients{};
  };
  return std::make_shared<ServerLinkRuntimeBuilder>(std::move(base));
}

} // namespace kestrum
