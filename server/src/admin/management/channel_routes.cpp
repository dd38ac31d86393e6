/*
 * Serves the routes that create, update and drop registered channels and set a channel's message.
 * Texts are measured against the payload limit before anything is handed to the backend, so an
 * oversized topic or message is refused without a change. Saves and drops are awaited on the
 * backend and share one outcome mapping, while the message is stored by a blocking call on the
 * pool and maps its own errors.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "admin/management/management_routes.hpp"
#include "admin/management/management_row_builders.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/management_documents.hpp"
#include "documents/admin_api/notice_measures.hpp"
#include "encoding/utf8.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

using Measure = std::optional<std::uint64_t> (*)(std::string_view, std::string_view, bool);

// The refusal of a text whose join frames would not fit the server's payload limit,
// measured in both encodings; none when it fits or sends nothing.
std::optional<AdminResponse> oversized(const ManagementState& state, Measure measure,
                                       std::string_view channel, std::string_view text) {
  // Stays empty when neither encoding yields a size, which is different from a measured size of 0.
  // Otherwise the larger one counts: 300 and 420 bytes give 420.
  std::optional<std::uint64_t> size;
  for (const bool utf8 : {false, true}) {
    if (const auto measured = measure(channel, text, utf8)) {
      size = std::max(size.value_or(0), *measured);
    }
  }
  // The cap keeps the narrowing cast below from changing the value. A limit of 70000 becomes 65535
  // here, whereas casting it directly would give 4464.
  const std::uint64_t limit = std::min<std::uint64_t>(state.backend->protocol_payload_limit(), 65535);
  auto refused = admin_api::check_notice_payload_size(size, static_cast<std::uint16_t>(limit));
  if (!refused) {
    return std::nullopt;
  }
  return AdminResponse::json(refused->status, std::move(refused->body));
}

// The name goes through the JSON writer, not plain concatenation, so that a quote or backslash in
// it cannot break the body.
std::string channel_body(std::string_view name) {
  std::string body = R"({"channel":)";
  append_json_string(body, name);
  body += '}';
  return body;
}

// Takes the document by value because its strings are moved out. A document without a member limit
// gets 100.
ChannelSaveRequest save_request_of(admin_api::RegisteredChannelDocument document) {
  ChannelSaveRequest request;
  request.min_level = static_cast<std::int64_t>(document.min_level);
  request.name = std::move(document.name);
  request.topic = std::move(document.topic);
  request.member_limit = document.member_limit.value_or(100);
  request.is_private = document.is_private;
  request.moderated = document.moderated;
  request.topic_changeable = document.topic_changeable;
  request.anonymous = document.anonymous;
  return request;
}

// The create flag does two jobs: it tells the backend which kind of save this is, and it picks 201
// or 200 for success.
boost::asio::awaitable<AdminResponse> serve_save(ManagementState state, AdminRequest request,
                                                 bool create) {
  auto front = admin_document<admin_api::RegisteredChannelDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  admin_api::RegisteredChannelDocument& document = front->document;
  // The measurement must come before the document is moved into the save request below, since it
  // reads the name and topic by view.
  if (auto refused = oversized(state, channel_topic_payload_size, document.name, document.topic)) {
    co_return std::move(*refused);
  }
  ChannelSaveRequest saved = save_request_of(std::move(document));
  const ChannelMutationOutcome outcome =
      co_await state.backend->save_registered_channel(std::move(saved), create);
  co_return channel_mutation_response(outcome, create ? 201 : 200);
}

boost::asio::awaitable<AdminResponse> serve_drop(ManagementState state, AdminRequest request) {
  auto front = admin_document<admin_api::RegisteredChannelNameDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const ChannelMutationOutcome outcome =
      co_await state.backend->remove_registered_channel(std::move(front->document.name));
  co_return channel_mutation_response(outcome, 200);
}

boost::asio::awaitable<AdminResponse> serve_motd(ManagementState state, AdminRequest request) {
  const auto found = request.captures.find("id");
  // A missing capture turns into an empty id, which is valid UTF-8 and goes on to the later steps.
  std::string channel = found == request.captures.end() ? std::string() : found->second;
  // The id is checked before the document is read, so a bad id decides the answer even when the
  // body is bad too. This refusal is plain text, unlike the JSON errors further down.
  if (!encoding::is_valid_utf8(channel)) {
    co_return AdminResponse::text(400, "Invalid URL: Invalid UTF-8 in `id`");
  }
  auto front = admin_document<admin_api::ChannelMotdDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  admin_api::ChannelMotdDocument& document = front->document;
  if (auto refused = oversized(state, channel_motd_payload_size, channel, document.motd)) {
    co_return std::move(*refused);
  }
  // The job owns everything it uses: a copy of the backend pointer, a copy of the channel and the
  // moved message. It is mutable because the message is moved on again inside it.
  auto job = [backend = state.backend, channel, motd = std::move(document.motd)]() mutable {
    return backend->set_channel_motd(channel, std::move(motd));
  };
  // Two layers of failure are folded into one here. If the step gives no value, the result becomes
  // Unavailable, so the code below has a single expected to look at.
  const std::expected<std::string, ManagementOutcome> stored =
      (co_await run_blocking_step(*state.pool, std::move(job)))
          .value_or(std::unexpected(ManagementOutcome::Unavailable));
  if (stored) {
    // The body carries the name the backend returned, not the id from the URL.
    co_return AdminResponse::json(200, channel_body(*stored));
  }
  if (stored.error() == ManagementOutcome::NotFound) {
    co_return AdminResponse::error(404, "channel_not_found");
  }
  // Errors other than NotFound share this answer.
  co_return AdminResponse::error(503, "channel_motd_unavailable");
}

} // namespace

// Checks the outcome's alternatives in turn: a channel name is success, a refusal carries its own
// message, and what remains is an error code. The order matters, because std::get throws if the
// outcome holds another alternative.
AdminResponse channel_mutation_response(const ChannelMutationOutcome& outcome,
                                        unsigned success_status) {
  if (const auto* name = std::get_if<std::string>(&outcome.value)) {
    return AdminResponse::json(success_status, channel_body(*name));
  }
  if (const auto* refused = std::get_if<ChannelMutationOutcome::Refused>(&outcome.value)) {
    std::string body = R"({"error":"channel_rejected","message":)";
    // A refusal without a message still gives the field, with null as its value.
    append_json_string_or_null(body, refused->message);
    body += '}';
    return AdminResponse::json(409, std::move(body));
  }
  switch (std::get<ChannelMutationError>(outcome.value)) {
  case ChannelMutationError::Invalid:
    return AdminResponse::error(400, "invalid_channel");
  case ChannelMutationError::Exists:
    return AdminResponse::error(409, "channel_exists");
  case ChannelMutationError::NotFound:
    return AdminResponse::error(404, "channel_not_found");
  case ChannelMutationError::TooMany:
    return AdminResponse::error(409, "too_many_channels");
  case ChannelMutationError::Conflict:
    return AdminResponse::error(409, "channel_conflict");
  // Unavailable leaves the switch for the shared 503 below. With no default case, a compiler can
  // warn when a new error is added but not mapped.
  case ChannelMutationError::Unavailable:
    break;
  }
  return AdminResponse::error(503, "channel_unavailable");
}

AdminRouter channel_router(ManagementState state) {
  AdminRouter router =
      admin_routes_over(state, {
                                   {"DELETE", "/api/v1/admin/channels/registered", serve_drop},
                                   {"PUT", "/api/v1/admin/channels/{id}/motd", serve_motd},
                               });
  // Saving needs the extra create flag, so these two routes are bound through lambdas instead of
  // the handler table above. Each request gets its own copy of the state.
  router.route("POST", "/api/v1/admin/channels/registered", [state](AdminRequest request) {
    return serve_save(state, std::move(request), true);
  });
  router.route("PUT", "/api/v1/admin/channels/registered", [state](AdminRequest request) {
    return serve_save(state, std::move(request), false);
  });
  return router;
}

} // namespace kestrum
