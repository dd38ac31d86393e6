#pragma once

// ShareRequestInterceptor: a service offered every search and browse that the share
// request executor admitted, before the plain local start. It either takes the request
// (answering it with its own frame stream, or with none) or leaves it to the plain
// start. The linked share queries (linked_share_query/) are the one interceptor: they
// take searches that other servers or guild peers are to answer too.
//
// `start_local` runs the plain local start with the same request; an interceptor that
// takes a search calls it for the local part and merges the remote answers into the
// stream it returns. A refusal the interceptor answers itself takes the request's route.
// Implementations are thread-safe.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/frame.hpp"
#include "protocol/shares/share.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_views.hpp"
#include "runtime/session_frame_stream.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// Where the texts of a search or browse answer: null for a 404, else the channel the
// request was typed in or the service it went to. Shared, so that the steps a request
// passes through copy no text.
using ShareReplyRoute = std::shared_ptr<const NoticeTarget>;

// What the plain local start answered: its stream, and whether a worker was started
// (false: a refusal or an end frame alone).
struct LocalShareStart {
  FrameStreamReceiver stream;
  bool worker_started = false;
};

struct InterceptedShareRequest {
  SessionHandle session;
  SessionSummary requester;
  protocol::Frame frame; // as the client sent it (payload in UTF-8)
  protocol::ShareMessage message;
  bool utf8 = false;
  std::function<boost::asio::awaitable<LocalShareStart>()> start_local;
  ShareReplyRoute route{};
};

// Taken: the answer (an empty receiver answers nothing); none: not taken.
using InterceptedShareAnswer = std::optional<FrameStreamReceiver>;

class ShareRequestInterceptor {
public:
  virtual ~ShareRequestInterceptor() = default;
  [[nodiscard]] virtual boost::asio::awaitable<InterceptedShareAnswer>
  intercept(InterceptedShareRequest request) const = 0;
};

} // namespace kestrum
