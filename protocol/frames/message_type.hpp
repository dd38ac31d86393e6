#pragma once

// OpenNap message type numbers.
//
// These are wire values: peers and clients depend on them, so a number never changes
// and is never reused. Codecs compare a frame's raw 16-bit type against these; a type
// that is not listed here is still a valid frame (the frame layer accepts any number).

#include <array>
#include <cstdint>

namespace kestrum::protocol {

enum class MessageType : std::uint16_t {
  LoginError = 0,
  Login = 2,
  PrivateMessage = 205,
  HotlistAdd = 207,
  HotlistInitialList = 208,
  UserSignon = 209,
  UserSignoff = 210,
  ResumeRequest = 215,
  ResumeEnd = 217,
  HotlistAck = 301,
  HotlistError = 302,
  HotlistRemove = 303,
  IgnoreList = 320,
  IgnoreAdd = 322,
  IgnoreRemove = 323,
  IgnoreRefused = 324,       // a name the list cannot take (it is full) or does not hold
  IgnoreAlreadyListed = 325, // a name the list holds already
  IgnoreClear = 326,
  ErrorMessage = 404,
  ChangePassword = 701,
  GlobalUserList = 831,
  Friends = 8115,
  Ghost = 8120,
  ClientBlockList = 8123,
  SetServerPasswords = 8125,
  RemoteConfigVariable = 8126,
  RemoteConfigVariableAll = 8127,

  // Share family.
  Share = 100,
  Unshare = 102,
  UnshareAll = 110,
  Search = 200,
  SearchResult = 201,
  SearchEnd = 202,
  Browse = 211,
  BrowseEnd = 213,
  ShareBatch = 870,
  ShareGeneric = 10300,

  // Privileged data-port and link-speed requests.
  DataPortRequest = 613,
  LinkSpeedRequest = 625,

  // Password check, own port and speed changes, and small requests.
  PasswordCheck = 11,
  PasswordCheckReply = 12,
  LinkSpeedQuery = 600,
  Whois = 603,
  KillUser = 610,
  LinkSpeedChange = 700,
  DataPortChange = 703,
  AlterPassword = 753,
  ConfigVariable = 810,
  FilenameBlockAdd = 8105,
  FilenameBlockRemove = 8106,
  FilenameBlockList = 8107,
  ServerConsoleList = 8109,
  TransferStatusReport = 8112,
  UserStatisticsQuery = 8113,
  AllowedList = 8122,
  ServerVersion = 801,
  RestartServer = 800,
  RestartServerCommand = 8104,
  LinkRoutes = 8119,
  LinkedServerList = 10112,
  GlobalUserListEntry = 832,
  TimedBanAdd = 8116,
  BanChange = 8117,
  WhoWas = 10121,
  FixedAnswerQuery = 10123,
  FixedAnswer = 10124,

  // Replies and statistics.
  ServerStats = 214,
  WhoisReply = 604,
  WhowasReply = 605,
  FullChannelListEnd = 827,
  FullChannelListEntry = 828,
  UsageStats = 10115,
  ClientVersionStats = 10118,

  // Notices, single-user commands, operator actions, pings, link control and transfers.
  Echo = 4,
  NickUnregistered = 8,
  NickRegistered = 9,
  DownloadRequest = 203,
  DownloadAck = 204,
  TransferError = 206,
  DownloadStarted = 218,
  DownloadComplete = 219, // a finished download's report, which moves points
  UploadStarted = 220,
  UploadComplete = 221,   // a finished upload's report, which moves points
  IgnoreListEntry = 321,
  AlternateDownloadRequest = 500,
  AlternateDownloadAck = 501,
  LinkSpeedReply = 601,
  SetUserLevel = 606,
  UploadRequest = 607,
  UploadAccept = 608,
  UploadRefused = 609,
  NukeUser = 611,
  BanListEnd = 615,
  BanListEntry = 616,
  QueueLimit = 619,
  QueueLimitReply = 620,
  Muzzle = 622,
  Unmuzzle = 623,
  DataPortError = 626,
  Wallop = 627,
  Announce = 628,
  DirectBrowseRequest = 640,
  DirectBrowseAccept = 641,
  DirectBrowseError = 642,
  ServerPing = 750,
  UserPing = 751,
  UserPong = 752,
  RedirectClient = 821,
  CycleClient = 822,
  LinkTimedNote = 8002,   // a note a linked server leaves for a user
  LinkChannelText = 8028, // channel text flooded over the network
  MuzzleToggle = 8108,
  Unregister = 8124,
  RebootRequest = 8128,
  ServerConnect = 10100,
  ServerDisconnect = 10101,
  ServerKill = 10110,
  ServerRemove = 10111,
  LinkPing = 10120,
  RegisterUser = 10200,

  // MsgServ requests, by operation.
  MsgServList = 10500,
  MsgServDeliverUnread = 10501,
  MsgServSend = 10502,
  MsgServDelete = 10503,
  MsgServClear = 10504,

  // Server-link envelopes, the server publication and the link user state.
  LinkRoutedFrame = 8003,
  LinkServerQuit = 8004, // a server left the network
  LinkRelayedFrame = 8007,
  LinkServerPublication = 8011,
  LinkNotice = 8015,
  LinkUserState = 8017,
  LinkWordFrame = 8100,

  // Server-link messages: the login reply, challenge and TLS offer, user records, search
  // results, accounts, bans and bundles.
  ServerLinkLoginReply = 8001,
  LinkChallenge = 8005,
  LinkChallengeReply = 8006,
  LinkUserRecordSync = 8012, // a user record sent during a link's initial sync
  LinkUserRecord = 8013,
  LinkNameMessage = 8014,
  LinkCompressedBundle = 8016,
  LinkRegisteredSummary = 8020,
  LinkSearchResult = 8018, // a linked server's answer to a search that went out over links
  LinkSearchEnd = 8019,    // the end of those answers
  LinkBanLine = 8021,
  LinkTimedBan = 8022, // a ban for a duration from now
  LinkBanRow = 8024,
  LinkRegisteredRow = 8026,
  LinkServerAlias = 8029,
  LinkBanAttempt = 8030, // a banned user's refused login
  LinkTlsSignal = 8040,  // the TLS offer and its answer during a link login

  // Server-link channel state, the sync section markers, server unlinks and settings.
  LinkChannelDefinition = 8008,
  LinkBanMarker = 8023,        // opens the ban section of a sync
  LinkRegisteredMarker = 8025, // opens the registered-account section of a sync
  LinkServerUnlink = 8027,
  LinkBlockMarker = 8031, // opens the filename-block section of a sync
  LinkBlockRule = 8032,
  LinkRemoteConfig = 8033,
  LinkRemoteConfigReply = 8034,

  // Channel messages: text, membership, topic and settings, grants, lists, modes, bans.
  ChannelJoin = 400,
  ChannelPart = 401, // request, and the acknowledgement to the departing terminal
  ChannelPublicSend = 402,
  ChannelPublic = 403,
  ChannelJoinAck = 405,
  ChannelMemberJoined = 406,
  ChannelMemberParted = 407,
  ChannelMemberListEntry = 408, // one member, in the list sent to a joiner
  ChannelMemberListEnd = 409,
  ChannelTopic = 410,
  ChannelBanList = 420, // request, and the end marker of the ban list reply
  ChannelBanEntry = 421,
  ChannelBanAdd = 422,
  ChannelBanRemove = 423,
  ChannelBanClear = 424,
  ChannelInvite = 430,
  ChannelInviteForget = 432,
  ChannelListEnd = 617,
  ChannelListEntry = 618,
  ChannelClear = 820,
  ChannelLevel = 823,
  ChannelEmote = 824,
  ChannelNamesEntry = 825,
  ChannelLimit = 826,
  ChannelKick = 829,
  ChannelNames = 830, // request, and the end of the names list
  ChannelVoiceLine = 8009,
  ChannelPublicLine = 8010,
  ChannelBanAddress = 8111,
  ChannelCreate = 8114,
  ChannelOperatorEmote = 8118,
  ChannelOp = 10204,
  ChannelDeop = 10205,
  ChannelDrop = 10207,
  ChannelWallop = 10208,
  ChannelModeChange = 10209,
  ChannelInviteCommand = 10210,
  ChannelVoice = 10211,
  ChannelUnvoice = 10212,

  // Login welcome: the acknowledgement and the message-of-the-day lines.
  LoginAck = 3,
  MotdLine = 621,

  // First frames that choose a connection's route.
  LegacyLinkPreamble = 920, // "00": a server link with big-endian headers follows
  ServerLinkLogin = 8000,
  GuildHello = 9000,
  CapabilityOffer = 9200,

  // Session writer: the result types that may travel packed, and the packed container.
  BrowseResult = 212,
  XkpContainer = 9230,
  XkpHashLine = 9275,

  // Commands whose missing arguments are answered with a syntax notice.
  BanAdd = 612,
  BanRemove = 614,
  ShowServer = 10119,

  // Requests of a logged-in user about their own session, and anonymous messages.
  Cloak = 652,
  AnonymousPrivateMessage = 8121,
  UserModeRequest = 10203,

  // Name collisions: the empty notice to a holder that takes no same-nick warning text.
  NickInUseAttempt = 748,

  // Message delivery: a sent private message copied to the sender's other terminals.
  PrivateMessageCopy = 9320,

  // Extension capabilities and the TLS upgrade of a connection that opened with 9200.
  CapabilityAccept = 9201,  // "1" and the accepted codes
  CapabilityDecline = 9202, // "1"
  TlsStartRequest = 9210,   // empty: start TLS now
  TlsGoAhead = 9211,        // empty: the TLS handshake follows on the socket
  TlsUnavailable = 9212,    // "1": no certificate now, the connection stays plain

  // Extension requests of a session that negotiated them.
  XkpCommonCodes = 9204, // after a relayed transfer or browse message: the codes both ends share
  XkpFingerprint = 9205,
  XkpFingerprintLine = 9206, // after a relayed message: the subject's declared fingerprint
  XkpSettingsQuery = 9207,
  XkpSettingsLine = 9208,
  XkpSettingsEnd = 9209, // the count that ends the settings lines
  XkpShareDone = 9240,
  XkpShareDoneAnswer = 9241,
  XkpShareDoneFailed = 9242,
  XkpTakeoverToken = 9260,
  XkpTakeoverRequest = 9261,
  XkpTakeoverAnswer = 9262,
  XkpPunchResult = 9270,
  XkpPunchRequest = 9271,
  XkpHashRequest = 9274,     // find and attach requests
  XkpHolderChallenge = 9276, // a share holder's proof challenge
  XkpHolderReply = 9277,

  // The nickname check and its replies.
  NicknameCheck = 7,
  NickInvalid = 10,

  // Backup exchange: a session's requests to the backup registry and the registry's replies.
  BackupInventoryRequest = 9330, // a session's first backup request: its PC and offered bytes
  BackupStatusReport = 9331,
  BackupListUnits = 9332,
  BackupUnitRecord = 9333,
  BackupRegisterRoots = 9334,
  BackupRegisteredObject = 9335,
  BackupOwnerListing = 9336,
  BackupOwnerProof = 9337,
  BackupError = 9339,
  BackupPlaceRequest = 9340,
  BackupPlaceOffers = 9341,
  BackupPlacementNotice = 9342, // to a fragment's holder, also relayed over a link
  BackupAcceptRequest = 9343,
  BackupPlaced = 9344, // a holder's confirmation, also relayed back over a link
  BackupPlacedAnswer = 9345,
  BackupRequiredCount = 9346,
  BackupForgetUnit = 9347,
  BackupForgetFragment = 9348,
  BackupStorageWrite = 9349,
  BackupProofChallenge = 9350,
  BackupProofAnswer = 9351,
  BackupInventoryPush = 9352,
  BackupFragmentReport = 9353,
  BackupProvideRequest = 9360,
  BackupProvideReply = 9361,
  BackupProvideNotice = 9362, // to a restore's provider, also relayed over a link
  BackupProvideReceipt = 9363,
  BackupStorageRead = 9364,
  BackupStorageData = 9365,
  BackupCatalogChunk = 9370,
  BackupCatalogStored = 9371,
  BackupCatalogFetch = 9372,
  BackupCatalogPart = 9373,
  BackupKeyShare = 9374,
  BackupKeyShareReply = 9375,
  BackupOwnerClear = 9376,
  BackupLeave = 9377,
  BackupClearCancelled = 9378,

  // Backup exchange between linked servers: records, dumps, PC announcements and relays.
  BackupLinkHello = 8041,
  BackupLinkRecord = 8042,
  BackupLinkDeletion = 8043,
  BackupLinkCount = 8044, // the record count that ends a dump
  BackupLinkAnnouncement = 8045,
  BackupLinkRelayRequest = 8046,
  BackupLinkRelayReply = 8047,

  // Guild peers (protocol/guild/guild_message.hpp holds their fields), after the hello above.
  GuildHelloReply = 9001,
  GuildProof = 9002,
  GuildProofReply = 9003,
  GuildPing = 9004,
  GuildPong = 9005,
  GuildClose = 9006,
  GuildPeerError = 9007,
  GuildClusterServers = 9008,
  GuildUserAnnounce = 9010,
  GuildUserDeparture = 9011,
  GuildUserSyncComplete = 9012,
  GuildChannelJoin = 9020,
  GuildChannelPart = 9021,
  GuildChannelText = 9022,
  GuildChannelEmote = 9023,
  GuildChannelTopic = 9024,
  GuildPrivateMessage = 9030,
  GuildPrivateMessageFailure = 9031,
  GuildBrowseRequest = 9040,
  GuildBrowseResult = 9041,
  GuildBrowseEnd = 9042,
  GuildQueryCancel = 9043,
  GuildSearchRequest = 9050,
  GuildSearchResult = 9051,
  GuildSearchEnd = 9052,
  GuildDownloadRequest = 9060,
  GuildDownloadAck = 9061,
  GuildFirewalledDownloadRequest = 9062,
  GuildUploadAccepted = 9063,
  GuildFirewalledDownloadAck = 9064,
  GuildUploadFailed = 9065,
  GuildRelayedMessage = 9080,
  GuildRelayFailure = 9081,
};

// The raw wire number of a type.
[[nodiscard]] constexpr std::uint16_t wire(MessageType type) noexcept {
  return static_cast<std::uint16_t>(type);
}

// A block of types that one family holds, from `first` to `last`, those without a name
// included (a family's reserve).
struct MessageTypeBlock {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  [[nodiscard]] constexpr bool holds(std::uint16_t number) const noexcept {
    return number >= first && number <= last;
  }
};

// The backup-storage exchange between linked servers: 8041 to 8049 (8048 and 8049 are
// its reserve).
inline constexpr MessageTypeBlock kBackupLinkTypes{wire(MessageType::BackupLinkHello), 8049};
// The guild peers' frames: 9000 to 9199.
inline constexpr MessageTypeBlock kGuildTypes{wire(MessageType::GuildHello), 9199};
// The extension's messages: 9200 to 9389; its backup storage: 9330 to 9389.
inline constexpr MessageTypeBlock kExtensionTypes{wire(MessageType::CapabilityOffer), 9389};
inline constexpr MessageTypeBlock kExtensionBackupTypes{wire(MessageType::BackupInventoryRequest),
                                                        9389};

// The types a session takes in every phase and drops without an answer: none has a
// meaning of its own here (920 is LegacyLinkPreamble, which opens a server link instead
// when it is a connection's first frame).
inline constexpr std::array<std::uint16_t, 10> kIgnoredTypes{
    14, 15, 300, 431, 624, 702, wire(MessageType::LegacyLinkPreamble), 931, 932, 19999};

} // namespace kestrum::protocol
