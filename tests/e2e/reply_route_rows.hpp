#pragma once

// The replies and refusals of client messages, one row a message, with the form each
// takes on every route it can come by. The end-to-end route test sends every row by
// every route, with error notices on and off, and reads what comes back; the message
// table's own test checks that every level the table gates has its refusal here.
//
// Pure data: nothing here needs the server's headers, so both test programs include it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrum::e2e {

// Who sends a row: a user of that level, in the channel "#g" (the Muzzled user is a User
// whom an operator has muzzled; Spent is a registered Moderator whose points are far below
// the floor).
enum class Asker : std::uint8_t { User, Muzzled, Moderator, Admin, Elite, Spent };

// How a reply reaches its requester. A route is the channel a '>' word or a `>raw` line
// was typed in (a 403 from "Server" there) or the service a command went to (a 205 from
// it); without one a reply is a 404.
enum class ReplyForm : std::uint8_t {
  Notice,            // on the route; without one a 404, or nothing while error notices are off
  NoticeWhileShown,  // on the route or a 404, and nothing at all while error notices are off
  NoticeAlways,      // on the route or a 404, whatever the error notices
  ErrorMessage,      // a 404 whatever the route; nothing while error notices are off
  ErrorMessageAlways // a 404 whatever the route and the error notices
};

struct ReplyRouteRow {
  std::string_view what;
  Asker asker = Asker::User;
  // The message and its payload as a client sends it ("#g" is the asker's channel); it is
  // also typed as `>raw <type> <payload>` in the channel unless `raw` is clear. 0: the
  // row is reached by its words only.
  std::uint16_t type = 0;
  std::string_view payload{};
  // The other ways to the same message: lines typed in "#g" (">...") and commands to a
  // service pseudo-user ("OperServ ...", "ChanServ ...").
  std::vector<std::string_view> words{};
  // The reply, one line a frame.
  std::vector<std::string_view> lines{};
  ReplyForm form = ReplyForm::Notice;
  // The row is the refusal of a requester below the level the message table sets for
  // `type`, which the executor's level gate answers.
  bool level_refusal = false;
  bool raw = true;
  // The frame that ends the reply on every route and whatever the error notices (a
  // search's empty 202, a browse's 213 with the nick), and its payload; 0: none.
  std::uint16_t end_type = 0;
  std::string_view end_payload{};
  // The frame that opens the reply on every route and whatever the error notices (a
  // whois's 605 of an offline account), and its payload; 0: none.
  std::uint16_t lead_type = 0;
  std::string_view lead_payload{};
};

inline const std::vector<ReplyRouteRow>& reply_route_rows() {
  using enum Asker;
  using enum ReplyForm;
  static const std::vector<ReplyRouteRow> rows{
      // Private messages.
      {"a private message to someone offline", User, 205, "nobody hi", {">msg nobody hi"},
       {"user nobody is not online"}, Notice},
      {"a private message to someone who ignores the sender", User, 205, "ivy hi",
       {">msg ivy hi"}, {"user ivy is not online"}, Notice},
      {"a private message to a cloaked operator", User, 205, "Cleo hi", {">msg Cleo hi"},
       {"user Cleo is not online"}, Notice},

      // The anonymous private message.
      {"an anonymous message below Elite", Moderator, 8121, "nobody hi",
       {">admin servermsg nobody hi"}, {"permission denied"}, Notice, true},
      {"an anonymous message to someone offline", Elite, 8121, "nobody hi",
       {">admin servermsg nobody hi"}, {"user nobody is not online"}, Notice},
      {"an anonymous message to an operator", Elite, 8121, "Ada hi", {">admin servermsg Ada hi"},
       {"permission denied"}, Notice},
      {"an anonymous message without a text", Elite, 8121, "nobody",
       {">admin servermsg nobody"}, {"Invalid arguments"}, Notice},

      // Channel wallops, operator emotes and emotes.
      {"a channel wallop without channel rights", User, 10208, "#g hi",
       {">o hi", ">opsay hi", "ChanServ wallop #g hi"}, {"permission denied"}, Notice},
      {"a channel wallop without a text", User, 10208, "#g", {">o", ">opsay"},
       {"wrong number of arguments"}, Notice},
      {"a channel wallop to a channel that does not exist", User, 10208, "#nochan hi",
       {"ChanServ wallop #nochan hi"}, {"no such channel"}, Notice},
      {"an operator emote without channel rights", User, 8118, "#g hi", {">opme hi", ">opemote hi"},
       {"permission denied"}, Notice},
      {"an operator emote without a text", User, 8118, "#g", {">opme", ">opemote"},
       {"wrong number of arguments"}, Notice},
      {"an emote of a muzzled user", Muzzled, 824, "#g hi", {">me hi", ">emote hi"},
       {"You are muzzled"}, Notice},

      // Channel commands of a member without channel rights.
      {"a kick without a nick", User, 829, "#g", {"ChanServ kick #g"},
       {"wrong number of arguments"}, Notice},
      {"a kick without channel rights", User, 829, "#g mu", {">kick mu", "ChanServ kick #g mu"},
       {"permission denied"}, Notice},
      {"a topic without channel rights", User, 410, "#g new topic",
       {">topic new topic", "ChanServ topic #g new topic"}, {"permission denied"}, Notice},
      {"a channel level without channel rights", User, 823, "#g 2",
       {">level 2", "ChanServ level #g 2"}, {"permission denied"}, Notice},
      {"a channel limit without channel rights", User, 826, "#g 5",
       {">limit 5", "ChanServ limit #g 5"}, {"permission denied"}, Notice},
      {"a channel mode without channel rights", User, 10209, "#g +m",
       {">mode +m", "ChanServ mode #g +m"}, {"permission denied"}, Notice},
      {"an operator made without channel rights", User, 10204, "#g mu",
       {">op mu", "ChanServ op #g mu"}, {"permission denied"}, Notice},
      // A voice refusal says nothing while error notices are off, even through a route.
      {"a voice given without channel rights", User, 10211, "#g mu",
       {">voice mu", "ChanServ voice #g mu"}, {"permission denied"}, NoticeWhileShown},
      {"a channel ban without channel rights", User, 422, "#g mu",
       {">ban mu", "ChanServ ban #g mu"}, {"permission denied"}, Notice},

      // Channel commands naming a channel no channel can be: 33 bytes, or 11 kana (23
      // bytes in the asker's CP932, 34 once read as UTF-8). It is a channel that is not
      // there, as an unknown name of the right length is.
      {"a kick in a channel named by 33 bytes", User, 829, "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ kick #cccccccccccccccccccccccccccccccc mu"}, {"no such channel"}, Notice},
      {"a kick in a channel named by 11 kana", User, 829,
       "#\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A\x83\x4A mu",
       {}, {"no such channel"}, Notice},
      {"a kick in a channel that does not exist", User, 829, "#nochan mu",
       {"ChanServ kick #nochan mu"}, {"no such channel"}, Notice},
      {"a voice in a channel named by 33 bytes", User, 10211,
       "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ voice #cccccccccccccccccccccccccccccccc mu"}, {"no such channel"},
       NoticeWhileShown},
      {"an unvoice in a channel named by 33 bytes", Moderator, 10212,
       "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ unvoice #cccccccccccccccccccccccccccccccc mu"}, {"no such channel"},
       NoticeWhileShown},
      {"a clear of a channel named by 33 bytes", Moderator, 820,
       "#cccccccccccccccccccccccccccccccc",
       {"ChanServ clear #cccccccccccccccccccccccccccccccc"}, {"no such channel"}, Notice},
      {"a drop of a channel named by 33 bytes", Moderator, 10207,
       "#cccccccccccccccccccccccccccccccc",
       {"ChanServ drop #cccccccccccccccccccccccccccccccc"}, {"no such channel"}, Notice},
      {"a channel level in a channel named by 33 bytes", Moderator, 823,
       "#cccccccccccccccccccccccccccccccc 2",
       {"ChanServ level #cccccccccccccccccccccccccccccccc 2"}, {"no such channel"}, Notice},
      {"a channel limit in a channel named by 33 bytes", Moderator, 826,
       "#cccccccccccccccccccccccccccccccc 5",
       {"ChanServ limit #cccccccccccccccccccccccccccccccc 5"}, {"no such channel"}, Notice},
      {"a channel mode in a channel named by 33 bytes", Moderator, 10209,
       "#cccccccccccccccccccccccccccccccc +m",
       {"ChanServ mode #cccccccccccccccccccccccccccccccc +m"}, {"no such channel"}, Notice},
      {"a channel wallop in a channel named by 33 bytes", User, 10208,
       "#cccccccccccccccccccccccccccccccc hi",
       {"ChanServ wallop #cccccccccccccccccccccccccccccccc hi"}, {"no such channel"}, Notice},
      {"an operator emote in a channel named by 33 bytes", User, 8118,
       "#cccccccccccccccccccccccccccccccc hi", {}, {"no such channel"}, Notice},
      {"a kick in a channel named with a NUL", User, 829, std::string_view("#n\0l mu", 7), {},
       {"no such channel"}, Notice, false, false},
      {"an operator made in a channel named by 33 bytes", Moderator, 10204,
       "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ op #cccccccccccccccccccccccccccccccc mu"}, {"no such channel"}, Notice},
      {"a channel ban in a channel named by 33 bytes", Moderator, 422,
       "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ ban #cccccccccccccccccccccccccccccccc mu"},
       {"channel ban failed: no such channel"}, Notice},
      {"the bans of a channel named by 33 bytes", Moderator, 420,
       "#cccccccccccccccccccccccccccccccc", {"ChanServ banlist #cccccccccccccccccccccccccccccccc"},
       {"no such channel"}, Notice},
      // A topic, an invitation, a part and an emote of a channel not there answer nothing.
      {"a topic in a channel named by 33 bytes", Moderator, 410,
       "#cccccccccccccccccccccccccccccccc hi",
       {"ChanServ topic #cccccccccccccccccccccccccccccccc hi"}, {}, NoticeAlways},
      {"an invitation to a channel named by 33 bytes", User, 10210,
       "#cccccccccccccccccccccccccccccccc mu",
       {"ChanServ invite #cccccccccccccccccccccccccccccccc mu"}, {}, NoticeAlways},
      {"a part of a channel named by 33 bytes", User, 401, "#cccccccccccccccccccccccccccccccc",
       {}, {}, NoticeAlways},
      {"an emote in a channel named by 33 bytes", User, 824,
       "#cccccccccccccccccccccccccccccccc \"hi\"", {}, {}, NoticeAlways},
      // Nor by bytes that are no text in the asker's code page (CP932).
      {"a channel made of bytes that do not decode", Moderator, 8114, "#\xFF\xFE", {},
       {"Invalid arguments"}, ErrorMessage, false, false},
      // No channel can be made by such a name: a join says so, as a 404 on every route.
      {"a join of a channel named by 33 bytes", User, 400, "#cccccccccccccccccccccccccccccccc",
       {}, {"Invalid channel name."}, ErrorMessageAlways},
      // A names list is never routed: its refusal is a 404 on every route.
      {"the names of a channel named by 33 bytes", User, 830, "#cccccccccccccccccccccccccccccccc",
       {}, {"no such channel"}, ErrorMessage},

      // Searches: a refusal, then the search's end. The user shares nothing, below the
      // server's share requirement of five files for a search.
      {"a search of a user who shares too few files", User, 200,
       R"(FILENAME CONTAINS "song" MAX_RESULTS 5)", {},
       {"Search denied: insufficient shared files (0/5)"}, Notice, false, true, 202},
      {"a search of too few words", User, 200, "MAX_RESULTS 5", {}, {"Invalid arguments"}, Notice,
       false, true, 202},
      // Said whatever the error notices.
      {"a search without a file name", User, 200, "MAX_RESULTS 5 BITRATE", {},
       {"search failed: request contained no valid words"}, NoticeAlways, false, true, 202},
      {"a search of a user without points", Spent, 200, R"(FILENAME CONTAINS "song" MAX_RESULTS 5)",
       {}, {"Not enough points to search. Talk in a channel: each message adds 7 points"},
       NoticeAlways, false, true, 202},

      // Browses: a refusal, then the browse's end with the nick.
      {"a browse of someone offline", User, 211, "nobody", {}, {"browse failed: no such user"},
       NoticeAlways, false, true, 213, "nobody"},
      {"a browse of a user without points", Spent, 211, "nobody", {},
       {"Not enough points to search. Talk in a channel: each message adds 7 points"},
       NoticeAlways, false, true, 213, "nobody"},

      // NickServ's password verbs without a password end without a word, as the typed-twice
      // confirmation has it (no prompt, nothing kept).
      {"a NickServ password verb without a password", User, 0, "",
       {"NickServ pass", "NickServ register"}, {}, NoticeAlways},

      // Points of users without an account (uma logged in unregistered): no balance to
      // show, and a transfer from or to such a user moves nothing and says nothing.
      {"the balance of a user without an account", User, 0, "", {">point"},
       {">point <user> <point> [reason]\t\t- give points to user"}, Notice},
      {"a point transfer of a user without an account", User, 0, "",
       {">point Mona 1", "ChanServ point #g Mona 1"}, {}, NoticeAlways},
      {"a point transfer to a user without an account", Moderator, 0, "",
       {">point uma 1", "ChanServ point #g uma 1"}, {}, NoticeAlways},
      {"a point transfer of a negative amount", User, 0, "",
       {">point Mona -5", "ChanServ point #g Mona -5"}, {"Invalid value"}, Notice},

      // Questions about users who are not there.
      {"a whois of someone offline", User, 603, "nobody", {">whois nobody"},
       {"User nobody is not a known user.", "User is not currently online."}, Notice},
      // Otto is registered and has never logged in: his account's level and last-seen time.
      {"a whois of a registered user who is offline", User, 603, "Otto", {">whois Otto", ">w Otto"},
       {"User is not currently online."}, Notice, false, true, 0, {}, 605, R"(Otto "User" 0)"},
      {"the server of a user below Moderator", User, 10119, "nobody", {">showserver nobody"},
       {"permission denied"}, Notice},
      // A ping and a data port error take no route: their answer is a 404, and the data
      // port error's comes even while error notices are off.
      {"a ping of someone offline", User, 751, "nobody", {}, {"user nobody is not online"},
       ErrorMessage},
      {"a data port error of someone offline", User, 626, "nobody", {},
       {"user nobody is not online"}, ErrorMessageAlways},

      // Account commands: their refusals say nothing while error notices are off.
      {"a password change the rules refuse", User, 701, "ab", {}, {"Invalid arguments"},
       NoticeWhileShown},
      {"a registration of a name already registered", Moderator, 10200, "Ada pwpwpw",
       {">admin register Ada pwpwpw", "OperServ register Ada pwpwpw"}, {"Ada already exists"},
       NoticeWhileShown},
      {"a registration at the registrar's own level", Moderator, 10200, "newname pwpwpw e 2",
       {">admin register newname pwpwpw e 2", "OperServ register newname pwpwpw e 2"},
       {"permission denied"}, NoticeWhileShown},
      {"a registration with an unknown level", Moderator, 10200, "newname pwpwpw e bogus",
       {">admin register newname pwpwpw e bogus"}, {"Invalid user level: bogus"},
       NoticeWhileShown},
      {"a registration of someone offline", Moderator, 10200, "nobody",
       {">admin register nobody", "OperServ register nobody"}, {"user nobody is not online"},
       NoticeWhileShown},

      // Operator commands.
      {"a kill of someone offline", Moderator, 610, "nobody", {">admin kill nobody"},
       {"user nobody is not online"}, Notice},
      {"a kill below Moderator", User, 610, "nobody", {}, {"permission denied"}, Notice},
      {"a nuke of an online Admin", Moderator, 611, "Ada",
       {">admin nuke Ada", "OperServ nuke Ada"}, {"[e2e.example] nuke failed: permission denied"},
       Notice},
      {"a nuke of an offline Admin", Moderator, 611, "Aldo",
       {">admin nuke Aldo", "OperServ nuke Aldo"}, {"permission denied"}, Notice},
      // Unregister: its own level check; an account at or above the actor's level is
      // refused, online with the server's alias, offline plainly. Typed in a channel, the
      // '>admin' word needs a Moderator and a nick before the command runs.
      {"an unregister below Moderator", User, 8124, "nobody", {},
       {"[e2e.example] unregister failed: permission denied"}, Notice},
      {"a typed unregister below Moderator", User, 0, "", {">admin unregister nobody"},
       {"permission denied"}, NoticeAlways},
      {"an unregister of an online Admin", Moderator, 8124, "Ada",
       {">admin unregister Ada", ">admin unreg Ada why"},
       {"[e2e.example] unregister failed: permission denied"}, Notice},
      {"an unregister of an offline Admin", Moderator, 8124, "Aldo",
       {">admin unregister Aldo", ">admin unreg aldo why"}, {"permission denied"}, Notice},
      {"an unregister without a nick", Moderator, 8124, "", {}, {"Invalid arguments"}, Notice},
      {"a typed unregister without a nick", Moderator, 0, "", {">admin unregister"},
       {"Proper syntax: >admin unregister <nic> [reason]"}, NoticeAlways},
      {"a muzzle of someone offline", Moderator, 622, "nobody",
       {">admin muzzle nobody", "OperServ muzzle nobody"}, {"No such user"}, Notice},
      {"a level change of someone offline", Moderator, 606, "nobody 1", {">admin level nobody 1"},
       {"No such user"}, Notice},
      {"a ban of someone already banned", Moderator, 612, "lamer", {">admin ban lamer"},
       {"already banned"}, NoticeAlways},
      // The ban commands' own checks say nothing while error notices are off.
      {"the ban list below Moderator", User, 615, "", {}, {"permission denied"}, NoticeWhileShown},
      {"a ban change without an expiry", Moderator, 8117, "lamer", {},
       {"wrong number of arguments"}, NoticeWhileShown},
      {"a cloak below Moderator", User, 652, "", {"OperServ cloak"},
       {"[e2e.example] cloak failed: permission denied"}, Notice},
      {"a redirect below Elite", Admin, 821, "nobody x 1", {"OperServ redirect nobody x 1"},
       {"permission denied"}, NoticeAlways},
      {"a redirect of someone offline", Elite, 821, "nobody x 1", {"OperServ redirect nobody x 1"},
       {"user nobody is not online"}, NoticeAlways},

      // The friend and block lists: below the level nothing at all while errors are off.
      {"the friend list below Admin", Moderator, 8115, "list",
       {">admin friends list", ">listfriends"}, {"permission denied"}, NoticeWhileShown, true},
      {"a filename block below Admin", Moderator, 8105, "foo",
       {">admin block foo", "OperServ block foo"}, {"permission denied"}, NoticeWhileShown, true},
      {"a filename unblock below Admin", Moderator, 8106, "foo",
       {">admin unblock foo", "OperServ unblock foo"}, {"permission denied"}, NoticeWhileShown,
       true},
      {"the filename block list below Admin", Moderator, 8107, "",
       {">admin blocks", "OperServ blocklist"}, {"permission denied"}, NoticeWhileShown, true},
      {"the allowed list below Admin", Moderator, 8122, "", {">server allowed"},
       {"permission denied"}, NoticeWhileShown, true},
      {"the client block list below Moderator", User, 8123, "", {}, {"permission denied"},
       NoticeWhileShown, true},

      // Another user's password: only refusals come back, and always as a 404.
      {"a password set below Admin", Moderator, 753, "uma newpass1 forgot", {},
       {"permission denied"}, ErrorMessage},
      {"a password set for an Elite", Admin, 753, "Eli newpass1 forgot", {},
       {"alter password failed: permission denied"}, ErrorMessage},
      {"a password set without a reason", Admin, 753, "uma newpass1", {}, {"Invalid arguments"},
       ErrorMessage},
      {"a password set with a tab in it", Admin, 753, "uma new\tpass forgot", {},
       {"Invalid arguments"}, ErrorMessage},
      {"a password set for someone offline", Admin, 753, "nobody newpass1 forgot", {},
       {"user nobody is not online"}, ErrorMessage},
      // uma is online, with no account to hold a password: nothing is set, and she is
      // not said to be offline.
      {"a password set for an online user without an account", Admin, 753,
       "uma newpass1 forgot", {}, {}, ErrorMessage},

      // The other levels of the message table.
      {"the global user list below Moderator", User, 831, "*", {}, {"permission denied"}, Notice,
       true},
      {"a wallop below Moderator", User, 627, "hi", {}, {"permission denied"}, ErrorMessage, true},
      {"a typed wallop below Moderator", User, 0, "", {">wallop hi", ">admin wallop hi"},
       {"permission denied"}, NoticeAlways},
      {"an announcement below Admin", Moderator, 628, "hi", {}, {"permission denied"},
       ErrorMessage, true},
      {"a typed announcement below Admin", Moderator, 0, "", {">announce hi"},
       {"permission denied"}, NoticeAlways},
      {"the usage statistics below Moderator", User, 10115, "", {"OperServ stats"},
       {"permission denied"}, ErrorMessage, true},
      {"a ping of all servers below Moderator", User, 10120, "", {}, {"permission denied"},
       ErrorMessage, true},
      {"the link routes below Moderator", User, 8119, "", {}, {"permission denied"}, Notice, true},
      {"the server consoles below Moderator", User, 8109, "", {}, {"permission denied"}, Notice,
       true},
      {"a variable below Admin", Moderator, 810, "maxusers",
       {">admin set maxusers", "OperServ config maxusers"},
       {"permission denied"}, Notice, true},
      {"a remote variable below Admin", Moderator, 8126, "south maxusers",
       {">admin setremote south maxusers"}, {"permission denied"}, Notice, true},
      {"a variable on every server below Admin", Moderator, 8127, "maxusers",
       {">admin setallremote maxusers"}, {"permission denied"}, Notice, true},
      {"a restart below Elite", Admin, 8104, "", {"OperServ restart"}, {"permission denied"},
       Notice, true},
      {"a channel made below Moderator", User, 8114, "#made", {}, {"permission denied"},
       ErrorMessage, true},
      {"a channel cleared below Moderator", User, 820, "#g", {">clear", "ChanServ clear #g"},
       {"permission denied"}, Notice, true},
      {"a channel dropped below Moderator", User, 10207, "#g", {">drop", "ChanServ drop #g"},
       {"permission denied"}, Notice, true},
  };
  return rows;
}

// The rows of a server on which sharing and searching are paused.
inline const std::vector<ReplyRouteRow>& paused_reply_route_rows() {
  using enum Asker;
  using enum ReplyForm;
  static const std::vector<ReplyRouteRow> rows{
      // A Moderator, whom the share requirement lets through to the pause.
      {"a search while sharing is paused", Moderator, 200,
       R"(FILENAME CONTAINS "song" MAX_RESULTS 5)", {},
       {"Sharing and searching are paused for maintenance. Please try again later."},
       NoticeAlways, false, true, 202},
      {"a browse while sharing is paused", User, 211, "nobody", {},
       {"Sharing and searching are paused for maintenance. Please try again later."},
       NoticeAlways, false, true, 213, "nobody"},
  };
  return rows;
}

} // namespace kestrum::e2e
