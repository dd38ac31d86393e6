#pragma once

// The link runtime builder the service start hands to the link start-up: the runtime's
// tasks run on the start's executor (loop 0), stored rows are read on the blocking pool,
// and link status notices go to the operators online here (level Moderator and above who
// kept link notices on), in the protocol language, under this server's name, and are
// recorded in the operation log as administrator actions.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "links/link_runtime.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class BlockingPool;
class OperationLog;
class SessionRegistry;

struct ServiceLinkBuilderInputs {
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr;
  std::weak_ptr<const SessionRegistry> sessions; // the notices' recipients
  ProtocolLanguage language = ProtocolLanguage::English;
  std::string server_name;                   // the source named in link notices
  std::size_t max_payload = 0;               // of a notice frame
  std::function<std::string()> console_name; // the live console user name
  std::shared_ptr<const OperationLog> operation_log; // records the notices; null: not recorded
};

[[nodiscard]] std::shared_ptr<LinkRuntimeBuilder> make_service_link_builder(ServiceLinkBuilderInputs inputs);

} // namespace kestrum
