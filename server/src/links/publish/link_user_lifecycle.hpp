#pragma once

// The lifecycle relay: the one consumer of the lifecycle queue. It takes one item at a
// time and finishes it (every awaited step done, every reply sent) before the next, so
// the linked servers, the guild, the hotlists and the online-rate recorder learn of one
// user in the order of the user's logins, logouts, delegated changes and publications.
//
//   login, first terminal   the user record 8013 to every link; unless the nick is also
//                           behind a link: the guild's presence, the hotlist sign-on and
//                           (registered users) an online-rate arrival
//   login, another terminal the user record to the Kestrum links
//   logout, last terminal   8014 to every link; unless the nick is also behind a link:
//                           the guild's departure, the hotlist sign-off, the online-rate
//                           departure
//   logout, one of several  a part (401) per channel the user has now left for good, to
//                           the links and the guild; the user record to the Kestrum links
//   logout, any terminal    first, the browses it still waits for over links end
//                           ("response-requester-cleanup"), its search that links
//                           or guild peers answer too ends (their parts cancelled) and
//                           the browses it asked of guild peers are withdrawn
//   data-port change        applied, then the backup status of each terminal it
//                           changed is sent again (the port step, not awaited), 703 to
//                           every link and the user record to the Kestrum links
//   link-speed change       applied, set as the link type of the user's channel member
//                           entries, then the user state 8017 to every link
//   job                     run to its end in place
//
// Logins queued one behind the other (at most 64) are a run: their users are read in one
// job on the blocking pool, and the run behind is read while one is published; each
// login's steps still run in queue order, and an item of another kind ends a run. Each
// login's announcement sender (LoginAnnounced) is answered right after its steps, so
// its session sends over the links only behind its record.
//
// The operation log's login.accepted and logout.completed of a local user are not
// recorded here but where they happen (login/flow/login_completion.cpp, the session's end in
// session/open_nap_session_driver.cpp): this queue runs at the links' pace (a run of
// logins waits for its users' reads, a slow link step holds up what follows), and a
// record taken from it would come late and out of order with the session's other
// events, its searches and transfers, which are recorded as they happen.
//
// A failed link step never undoes a local change: a login or logout writes
// "KESTRUM_SERVER_LINK_USER_LIFECYCLE_DEGRADED", a delegated change's requester gets
// LinkPropagationFailed. A part that cannot be relayed writes
// "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=<name>". Every handle is optional and
// upgraded per item; a step whose target is gone is skipped. The task ends once every
// producer end is gone and the queue is empty.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/set_once_weak.hpp"
#include "links/lifecycle_queue.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

class ChannelRegistry;
class GuildService;
class HotlistContext;
class LinkBrowseForwarder;
class OnlineRateRecorder;
class PendingSearchTable;
class ServerLinkRuntime;
class SessionRegistry;
class UserDirectory;
class UserEgress;

// Asks for the backup status of one terminal to be sent again; it starts the work and
// returns at once. The service start supplies it over the backup service.
using BackupStatusResend = std::function<void(SessionHandle terminal)>;

struct LinkUserLifecycleHandles {
  std::weak_ptr<SessionRegistry> sessions;
  std::weak_ptr<GuildService> guild;
  std::weak_ptr<ServerLinkRuntime> links;
  std::shared_ptr<OnlineRateRecorder> online_rate;   // null: rates not recorded
  std::shared_ptr<const UserDirectory> directory;    // users behind links; null: none
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels; // null: no membership re-check
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist;   // null: no hotlist notices
  std::shared_ptr<SetOnceWeak<UserEgress>> egress;        // null: no browse plans to end
  BackupStatusResend backup_status;                       // empty: no backup statuses
  std::shared_ptr<SetOnceWeak<PendingSearchTable>> searches; // null: no searches to end
  std::shared_ptr<SetOnceWeak<LinkBrowseForwarder>> browses; // null: no guild browses to end
};

boost::asio::awaitable<void> run_link_user_lifecycle(LifecycleReceiver events,
                                                     LinkUserLifecycleHandles handles);

} // namespace kestrum
