#pragma once

// LinkedServerOffers: what logins, the meta port and the extended report read of the
// linked servers while links run.
//
//   redirect_candidates  one candidate per configured server whose redirect target is
//       set, in the stored order: its host name and port as clients dial them, and the
//       user count and limit (the first and third figures) its link last reported to
//       the user directory, `known` when the server is linked now and such figures
//       exist, `excluded` when they carry the exclusion flag. The configured servers are
//       read from the store on the blocking pool; without a store, a pool or a user
//       directory the list is empty.
//   linked_servers, console_names  every server the publication table knows (the linked
//       servers and those behind them), keyed for the report's figures by server id;
//       the console user of each server that has one.
//
// Holds the runtime weakly: once it is gone every answer is empty. Thread-safe.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/link_runtime.hpp"
#include "links/linked_report_source.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

class NetworkUserDirectory;

class LinkedServerOffers final : public RedirectCandidateSource, public LinkedReportSource {
public:
  LinkedServerOffers(const std::shared_ptr<ServerLinkRuntime>& runtime,
                     std::shared_ptr<const NetworkUserDirectory> directory, BlockingPool* pool)
      : runtime_(runtime), directory_(std::move(directory)), pool_(pool) {}

  boost::asio::awaitable<std::vector<RedirectCandidate>> redirect_candidates() override;
  boost::asio::awaitable<std::vector<LinkedReportServer>> linked_servers() override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> console_names() override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
  std::shared_ptr<const NetworkUserDirectory> directory_;
  BlockingPool* pool_;
};

} // namespace kestrum
