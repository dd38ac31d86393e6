/*
 * Answers one request for the message of the day: it builds the environment from the runtime,
 * plugs in the live settings and awaits the reply frames for the event's session.
 */
#include "login/after_login/motd_event.hpp"

#include <utility>

#include "login/after_login/motd_greeting.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

boost::asio::awaitable<EventCompletion>
run_motd_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  if (!event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  MotdEnvironment environment = motd_environment(runtime);
  if (runtime.settings_control) {
    // The lambda keeps its own copy of the control pointer and reads the settings only when the
    // greeting calls it, not here.
    environment.live_settings = [control = runtime.settings_control] {
      const LoginPolicy settings = control->current();
      return std::optional<MotdSettingsView>(MotdSettingsView{
          settings.motd,
          {settings.min_share_text, settings.min_share_size_text, settings.max_share_text}});
    };
  }
  SessionReplyBlocks frames =
      co_await build_motd_request_reply(environment, *runtime.registry, *event.session);
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
