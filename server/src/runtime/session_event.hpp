#pragma once

// SessionEvent: one unit of work of a logged-in user (or of the server on a connection's
// behalf) that a connection posts to its listener's session-event executor, and the
// bounded queue that carries events from the connections of one listener binding to it.
//
// An event is a kind (SessionEventKind, Login to Noop) with the common fields of a
// session's event (acting session, peer, text-encoding flag, one-shot reply) and the
// kind's content. A client message (ShareCommand) carries its OpenNap message type; a
// refusal at the session limit (Noop) carries the peer's socket address. The
// registered session runtime grows the contents in this file.
//
// The queue: any number of SessionEventSender copies post without waiting; the one
// SessionEventReceiver takes events out. The queue is closed for the receiver once every
// sender is gone and every queued event has been taken; events queued before the last
// sender went are still handed out. Senders, the receiver and their queue are
// thread-safe; the receiver belongs to one task.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/one_shot.hpp"
#include "async/ring_queue.hpp"
#include "async/wake_bell.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/backup_storage_view.hpp"
#include "runtime/deferred_release.hpp"
#include "runtime/delivery_receipt.hpp"
#include "runtime/login_request.hpp"
#include "runtime/session_frame_stream.hpp"

namespace kestrum {

// The kinds of event, by the runtime's variant names (wire of the runtime: never
// renumber). IgnoreList the kind is not IgnoreList the list type of session_record.hpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class SessionEventKind : std::uint16_t {
  Login = 0,
  NicknameCheck = 1,
  PasswordCheck = 2,
  PasswordChange = 3,
  AlterPassword = 4,
  SetUserLevel = 5,
  UserKill = 6,
  UserMuzzle = 7,
  UserNuke = 8,
  ServerControl = 9,
  RegisterAccount = 10,
  Unregister = 11,
  ServerPasswordsReset = 12,
  Ghost = 13,
  Cloak = 14,
  UserMode = 15,
  UserRedirect = 16,
  UserCycle = 17,
  BanList = 18,
  Hotlist = 19,
  InvalidArgumentsNotice = 20,
  InvalidSpeedNotice = 21,
  UserSpeed = 22,
  WhichServer = 23,
  ServerStats = 24,
  UsageStats = 25,
  ClientVersionStats = 26,
  ServerVersion = 27,
  ServerConsoleList = 28,
  ConfigVariable = 29,
  RemoteConfigVariable = 30,
  RemoteConfigVariableAll = 31,
  SelfRestart = 32,
  ForcedReboot = 33,
  LinkRoutes = 34,
  FullChannelList = 35,
  ChannelNamesList = 36,
  GlobalUserList = 37,
  Friend = 38,
  AllowedList = 39,
  ClientBlocklist = 40,
  FilenameBlocklist = 41,
  LinkedServerList = 42,
  PingAll = 43,
  ServerPing = 44,
  SpeedChange = 45,
  DataPortChange = 46,
  PrivilegedTargetMutation = 47,
  ChannelListRequest = 48,
  ChannelJoin = 49,
  ChannelPart = 50,
  ChannelInvite = 51,
  ForgetInvitation = 52,
  ChannelKick = 53,
  ChannelLevel = 54,
  ChannelLimit = 55,
  ChannelTopic = 56,
  ChannelText = 57,
  ChannelMemberName = 58,
  ChannelEmote = 59,
  ChannelOperatorEmote = 60,
  ChannelWallop = 61,
  ChannelOperatorMutation = 62,
  ChannelBan = 63,
  ChannelMode = 64,
  ChannelDrop = 65,
  ChannelCreate = 66,
  ChannelClear = 67,
  ChannelVoice = 68,
  PrivateMessage = 69,
  AnonymousPrivateMessage = 70,
  Wallop = 71,
  Announcement = 72,
  IgnoreList = 73,
  UserPing = 74,
  MsgServCommand = 75,
  AlreadyLoggedIn = 76,
  DataPortError = 77,
  ShareCommand = 78,
  P2pDeliveryInvalidArguments = 79,
  P2pDelivery = 80,
  QueueLimitInvalidArguments = 81,
  QueueLimit = 82,
  DirectBrowseInvalidArguments = 83,
  DirectBrowse = 84,
  WhoisInvalidArguments = 85,
  Motd = 86,
  XkpSettings = 87,
  Whois = 88,
  WhoWas = 89,
  TransferStatus = 90,
  Noop = 91, // a connection refused at the session limit (refused_at_session_limit)
};
#pragma GCC diagnostic pop

// The number of kinds: they run from 0 to Noop, the last, without a gap. The tables by
// kind (runtime/client_message_table.hpp, dispatch/event_operation_table.cpp) fail the
// build on a kind they name beyond it.
inline constexpr std::size_t kSessionEventKindCount =
    static_cast<std::size_t>(SessionEventKind::Noop) + 1;

// The answer of most kinds: a list of blocks of encoded frames, written in order (an
// empty block is skipped; an empty list means "nothing to send").
using SessionReplyBlocks = std::vector<protocol::SharedBytes>;

// The answer of the login-phase checks (NicknameCheck and PasswordCheck), in four forms:
//   Frames           write `frames`, go on
//   FramesThenRefuse write `frames`, then the session ends as a wrong password
//   LoggedInFrames   write `frames`, go on (the form of a logged-in session)
//   Nothing          nothing to write, go on
struct LoginPhaseReply {
  enum class Form : std::uint8_t { Frames = 0, FramesThenRefuse = 1, LoggedInFrames = 2, Nothing = 3 };
  Form form = Form::Nothing;
  std::string frames;
};

// NicknameCheck and PasswordCheck: the text the client sent (decoded lossily) and its
// payload; both empty for a logged-in session's password check.
struct CheckEventContent {
  std::string text;
  std::string payload;
};

// MsgServCommand and other kinds whose content is one text.
struct TextEventContent {
  std::string text;
};

// A client frame handed over whole (a shared copy: the payload is not copied). Kinds
// whose content is a decoded message carry the frame it was decoded from; the runtime
// decodes it again with the same pure decoder (the decoded views need the frame's
// bytes anyway), except for the private message and the channel line below.
struct FrameEventContent {
  protocol::Frame frame;
  // The receipt of a private message or channel line whose sender must learn of a copy
  // the delivery dropped (the web console's); none for every other frame.
  std::shared_ptr<DeliveryReceipt> receipt{};
};

// A private message as the session's table read it: the client's frame and its reading
// by decode_private_message, whose views lie in the frame's payload (a shared buffer,
// whose bytes stay where they are however often the event moves), so the runtime does
// not read the frame again. A private message from anywhere else comes as
// FrameEventContent.
struct PrivateMessageContent {
  protocol::Frame frame;
  protocol::PrivateMessage message;
};

// A line of channel text as the session's table read it, the same way: the frame and
// its reading by decode_channel_line, viewing the frame's payload. A line from anywhere
// else (an administration action) comes as FrameEventContent.
struct ChannelLineContent {
  protocol::Frame frame;
  protocol::ChannelText line;
};

// ShareCommand, the share path: a batch of share submissions (100, 102, 110, 870, 10300, in
// arrival order, each payload already UTF-8) or one query (200, 211, or a 9274 find).
// `share_state` is the session's share state (shares/runtime/share_session.hpp), null
// when the session has none; `batch_hold` keeps the session's submission-batch counters
// raised for a submission batch until whoever runs the batch has handed it to the share
// runtime (or dropped it), so a browse of one's own files waits for it.
class ShareSession;
class ShareBatchHold;
struct ShareCommandContent {
  std::vector<protocol::Frame> frames;
  std::shared_ptr<ShareSession> share_state;
  std::shared_ptr<ShareBatchHold> batch_hold;
};

// XkpSettings, the extension settings query: the keys asked for (none: the default list),
// what the session knows of the backup-storage exchange, and the session's two payload
// limits (the reply's lines are packed within `chunk_limit`; a frame longer than
// `max_payload` cannot be sent).
struct XkpSettingsContent {
  std::optional<std::vector<std::string>> keys;
  BackupStorageView backup;
  std::uint64_t chunk_limit = 0;
  std::uint64_t max_payload = 0;
};

// The answer of a channel join or part (ChannelJoin, ChannelPart): the frames for the requesting
// terminal and the notices for the channel's other members. The requester writes the
// frames first and then releases `notifications` (or simply drops the reply, which
// releases them); a reply that is never taken still delivers them when it is destroyed.
struct ChannelMembershipReply {
  SessionReplyBlocks frames;
  DeferredRelease notifications;
};

// The answer of the ignore list (IgnoreList): a stream of frames, or none when the runtime
// could not answer (the session then ends with Io).
using FrameStreamReply = std::optional<FrameStreamReceiver>;

// The reply of frame blocks of an event that its caller runs to its end in the call
// (SessionEventOperations::run_now): the caller's own place, which outlives the run, so
// the answer needs no one-shot. The first answer fills it; a later one is refused, as a
// one-shot's.
struct SessionReplySlot {
  std::optional<SessionReplyBlocks>* place = nullptr;
};

// The reply channel an event carries: none, a list of frame blocks, the login-phase
// check's reply, the frames-and-notices reply of a channel join or part, a frame
// stream, or a list of frame blocks answered in the caller's call.
using SessionEventReply =
    std::variant<std::monostate, OneShotSender<SessionReplyBlocks>, OneShotSender<LoginPhaseReply>,
                 OneShotSender<ChannelMembershipReply>, OneShotSender<FrameStreamReply>,
                 SessionReplySlot>;

// One event. `kind` is the discriminant (a SessionEventKind); the common fields are those of an
// event acting for a session: its handle (unset before login), the peer address, the
// session's text-encoding flag (true: UTF-8) and the reply. `content` holds the kind's
// own payload; Login owns its LoginRequest. Move-only.
class SessionEvent {
public:
  static constexpr std::uint16_t kClientMessage =
      std::to_underlying(SessionEventKind::ShareCommand);
  static constexpr std::uint16_t kRefusedAtSessionLimit =
      std::to_underlying(SessionEventKind::Noop);
  // The variant of a default-constructed event, which the queue's machinery needs; no
  // producer posts one.
  static constexpr std::uint16_t kNoEvent = 0xFFFF;

  using Content = std::variant<std::monostate, std::unique_ptr<LoginRequest>, CheckEventContent,
                               TextEventContent, FrameEventContent, ShareCommandContent,
                               XkpSettingsContent, PrivateMessageContent, ChannelLineContent>;
  template <class T>
  static constexpr bool is_content_alternative = []<class... Ts>(std::variant<Ts...>*) {
    return (std::is_same_v<T, Ts> || ...);
  }(static_cast<Content*>(nullptr));

  SessionEvent() = default;
  SessionEvent(SessionEventKind event_kind, Content event_content)
      : content(std::move(event_content)), variant_(static_cast<std::uint16_t>(event_kind)) {
    note_message_type();
  }
  // The same with the content built in place from one of its alternatives: no variant
  // is made and moved into the event (one is made for every client message).
  template <class Alternative>
    requires(is_content_alternative<std::remove_cvref_t<Alternative>>)
  SessionEvent(SessionEventKind event_kind, Alternative&& alternative)
      : content(std::in_place_type<std::remove_cvref_t<Alternative>>,
                std::forward<Alternative>(alternative)),
        variant_(static_cast<std::uint16_t>(event_kind)) {
    note_message_type();
  }

  // A connection refused because the session limit was reached, the refused peer's
  // address in `peer` as its only content (nothing else of it is known then). The
  // runtime completes it at once without reading it; the executor runs it inline, so
  // the events received after it wait for it.
  [[nodiscard]] static SessionEvent
  refused_at_session_limit(const boost::asio::ip::tcp::endpoint& peer) {
    return SessionEvent(kRefusedAtSessionLimit, 0, peer);
  }

  [[nodiscard]] std::uint16_t variant() const noexcept { return variant_; }
  [[nodiscard]] SessionEventKind kind() const noexcept {
    return static_cast<SessionEventKind>(variant_);
  }
  // The message type of a client message (ShareCommand); none for other variants.
  [[nodiscard]] std::optional<std::uint16_t> client_message_type() const noexcept {
    if (variant_ != kClientMessage) {
      return std::nullopt;
    }
    return message_type_;
  }

  // Common fields (see above).
  std::optional<SessionHandle> session;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  bool utf8 = false;
  SessionEventReply reply;
  Content content;
  // The channel display name of a frame typed into channel text (none for a frame from
  // the socket): the runtime reads it and sends the event's answers to that channel as
  // "Server" public messages instead of error messages.
  std::optional<std::string> frame_note;

private:
  SessionEvent(std::uint16_t variant, std::uint16_t message_type,
               std::optional<boost::asio::ip::tcp::endpoint> peer_address)
      : peer(std::move(peer_address)), variant_(variant), message_type_(message_type) {}

  void note_message_type() noexcept {
    if (const auto* frame = std::get_if<FrameEventContent>(&content)) {
      message_type_ = frame->frame.message_type;
    } else if (const auto* share = std::get_if<ShareCommandContent>(&content);
               share != nullptr && !share->frames.empty()) {
      message_type_ = share->frames.front().message_type;
    }
  }

  std::uint16_t variant_ = kNoEvent;
  std::uint16_t message_type_ = 0;
};

class SessionEventOffer;

namespace session_event_detail {
struct Queue;
} // namespace session_event_detail

class SessionEventSender {
public:
  // A sender of no queue: every post is refused.
  SessionEventSender() = default;
  SessionEventSender(const SessionEventSender& other);
  SessionEventSender& operator=(const SessionEventSender& other);
  SessionEventSender(SessionEventSender&& other) noexcept = default;
  SessionEventSender& operator=(SessionEventSender&& other) noexcept;
  ~SessionEventSender();

  // Queues the event when there is room; false (the event dropped) when the queue is
  // full or this sender has no queue.
  [[nodiscard]] bool try_post(SessionEvent event) const;
  // Waits for room and queues the event; false (the event dropped) when the receiver is
  // gone or this sender has no queue. Cancelling the wait drops the event.
  [[nodiscard]] boost::asio::awaitable<bool> post(SessionEvent event) const;

private:
  friend struct SessionEventChannel;
  friend class SessionEventOffer;
  explicit SessionEventSender(std::shared_ptr<session_event_detail::Queue> queue);
  void drop() noexcept;
  std::shared_ptr<session_event_detail::Queue> queue_;
};

// One hand-over of an event that may have to wait for room, without a task of its own:
// start() queues the event at once when there is room, or puts it in line behind the
// hand-overs already waiting; the receiver moves the first one in line into the queue
// as it takes an event out, and rings the offer's bell then. A receiver that goes away
// refuses every waiting offer (ringing their bells). The owner looks at state() after
// each wake-up; withdraw() (or the destructor) drops an event still waiting.
//
// An offer must stay where it is while it waits (the queue links to it). It belongs to
// one task; state() may be read at any time.
class SessionEventOffer {
public:
  enum class State : std::uint8_t {
    Idle,    // not started (or withdrawn)
    Waiting, // in line for room
    Queued,  // in the queue: handed over
    Refused, // the receiver is gone, or the sender has no queue; the event was dropped
  };

  SessionEventOffer() = default;
  SessionEventOffer(const SessionEventOffer&) = delete;
  SessionEventOffer& operator=(const SessionEventOffer&) = delete;
  ~SessionEventOffer() { withdraw(); }

  // Starts the hand-over of `event` through `sender`'s queue; `bell` is rung when a
  // waiting offer is refused, and when it is queued unless `ring_when_queued` is false
  // (an owner that only waits for the event's reply needs no wake-up for that). The
  // offer must be idle.
  void start(const SessionEventSender& sender, SessionEvent event, std::shared_ptr<WakeBell> bell,
             bool ring_when_queued = true);
  [[nodiscard]] State state() const noexcept { return state_.load(std::memory_order_acquire); }
  // Drops the event when it still waits; the offer is idle afterwards unless it was
  // already queued or refused.
  void withdraw() noexcept;

private:
  friend struct session_event_detail::Queue;
  friend class SessionEventReceiver;
  std::shared_ptr<session_event_detail::Queue> queue_;
  SessionEvent event_;
  std::shared_ptr<WakeBell> bell_;
  bool ring_when_queued_ = true;
  SessionEventOffer* next_ = nullptr;
  SessionEventOffer* previous_ = nullptr;
  std::atomic<State> state_{State::Idle};
};

namespace session_event_detail {

struct Queue {
  Queue(const boost::asio::any_io_executor& executor, std::size_t capacity_in)
      : capacity(capacity_in == 0 ? 1 : capacity_in), bell(std::make_shared<WakeBell>(executor)) {}

  // Moves the first waiting offer into `items` (the lock held); its bell goes to `ring`.
  void admit_waiting(std::shared_ptr<WakeBell>& ring);
  void unlink(SessionEventOffer& offer) noexcept;

  std::mutex mutex;
  RingQueue<SessionEvent> items;
  const std::size_t capacity;
  bool open = true; // the receiver is there
  SessionEventOffer* first_waiting = nullptr;
  SessionEventOffer* last_waiting = nullptr;
  std::shared_ptr<WakeBell> bell;
  std::atomic<std::size_t> senders{0};
};

} // namespace session_event_detail

class SessionEventReceiver {
public:
  SessionEventReceiver(SessionEventReceiver&&) noexcept = default;
  SessionEventReceiver& operator=(SessionEventReceiver&& other) noexcept;
  SessionEventReceiver(const SessionEventReceiver&) = delete;
  SessionEventReceiver& operator=(const SessionEventReceiver&) = delete;
  // Closes the queue: senders' posts fail from then on, queued events are discarded.
  ~SessionEventReceiver();

  // The next queued event without waiting; none when nothing is queued. Taking one lets
  // the first waiting hand-over in.
  [[nodiscard]] std::optional<SessionEvent> try_take();
  // True once every sender is gone (events may still be queued: take them first).
  [[nodiscard]] bool senders_gone() const noexcept { return queue_->senders.load() == 0; }
  // Rung when an event is queued and when the last sender goes; the executor also hangs
  // the ends of its event tasks on it.
  [[nodiscard]] const std::shared_ptr<WakeBell>& bell() const noexcept { return queue_->bell; }

private:
  friend struct SessionEventChannel;
  explicit SessionEventReceiver(std::shared_ptr<session_event_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  void close() noexcept;
  std::shared_ptr<session_event_detail::Queue> queue_;
};

// A new queue of `capacity` places (at least 1) with its first sender and its receiver.
struct SessionEventChannel {
  SessionEventSender sender;
  SessionEventReceiver receiver;

  [[nodiscard]] static SessionEventChannel create(const boost::asio::any_io_executor& executor,
                                                  std::size_t capacity);
};

} // namespace kestrum
