/*
 * Hands out the numbers from 1 to 9999 that stand in for nicks in an anonymous channel and takes
 * them back once nothing refers to them. Three tables of the Channel move together: the set of
 * numbers in use, a map by local session and a map by folded remote nick. An entry is erased from
 * its map before its number is released, because the release looks for remaining references in
 * both maps. Local members are numbered by assign_anonymous_number and remote nicks by
 * shown_remote_name; each also consults the other's map, so a nick present on both sides can share
 * one number.
 */
#include "channels/registry/channel_anonymous.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>

#include "channels/records/channel.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {

std::optional<std::uint16_t> allocate_anonymous_number(std::set<std::uint16_t>& in_use,
                                                       std::uint16_t start) {
  if (in_use.size() >= kMaxAnonymousNumber) {
    return std::nullopt;
  }
  const unsigned first = start % kMaxAnonymousNumber;
  for (unsigned i = 0; i < kMaxAnonymousNumber; ++i) {
    // Probing wraps round at the top: start 9998 tries 9999 first, then 1, then 2. Adding 1 after
    // the modulo keeps 0 from being handed out.
    const auto candidate = static_cast<std::uint16_t>((first + i) % kMaxAnonymousNumber + 1);
    if (in_use.insert(candidate).second) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool release_anonymous_number(std::set<std::uint16_t>& in_use, std::uint16_t number) {
  return in_use.erase(number) != 0;
}

std::uint16_t random_anonymous_start() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> draw(0, kMaxAnonymousNumber - 1);
  return static_cast<std::uint16_t>(draw(engine));
}

namespace {

void report_numbers_exhausted() {
  DiagnosticLine("KESTRUM_ANONYMOUS_CHANNEL_DEGRADED numbers-exhausted").emit();
}

// Takes `number` out of use unless an entry of either map still refers to it.
void release_unreferenced_number(Channel& channel, std::uint16_t number) {
  const auto refers = [number](const auto& entry) { return entry.second == number; };
  if (std::any_of(channel.anonymous_number_by_session.begin(),
                  channel.anonymous_number_by_session.end(), refers) ||
      std::any_of(channel.anonymous_number_by_name.begin(), channel.anonymous_number_by_name.end(),
                  refers)) {
    return;
  }
  release_anonymous_number(channel.anonymous_numbers_in_use, number);
}

// The number held by the first local member of the folded nick whose session has one,
// other than `except`.
std::optional<std::uint16_t> local_number_of(const Channel& channel, std::string_view folded_nick,
                                             const SessionHandle* except) {
  for (const ChannelMember& member : channel.members) {
    if (member.folded_nick != folded_nick || (except != nullptr && member.handle == *except)) {
      continue;
    }
    if (const auto found = channel.anonymous_number_by_session.find(member.handle);
        found != channel.anonymous_number_by_session.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

void forget_folded_name_number(Channel& channel, const std::string& folded_nick) {
  const auto found = channel.anonymous_number_by_name.find(folded_nick);
  if (found == channel.anonymous_number_by_name.end()) {
    return;
  }
  const std::uint16_t number = found->second;
  channel.anonymous_number_by_name.erase(found);
  release_unreferenced_number(channel, number);
}

} // namespace

// Drops the entries of sessions that are no longer in members. Remote entries are left alone, so a
// number shared with one of them stays in use.
void Channel::prune_anonymous_numbers() {
  if (anonymous_number_by_session.empty()) {
    return;
  }
  std::unordered_set<SessionHandle, SessionHandleHash> present;
  present.reserve(members.size());
  for (const ChannelMember& member : members) {
    present.insert(member.handle);
  }
  std::vector<std::uint16_t> released;
  for (auto entry = anonymous_number_by_session.begin();
       entry != anonymous_number_by_session.end();) {
    if (present.contains(entry->first)) {
      ++entry;
      continue;
    }
    released.push_back(entry->second);
    entry = anonymous_number_by_session.erase(entry);
  }
  for (const std::uint16_t number : released) {
    release_unreferenced_number(*this, number);
  }
}

// Order of preference: the number of another local terminal of the nick, that of the nick's remote
// entry, a newly allocated one. The session's old number is dropped first, so a call after a
// change of nick looks the number up under the new one. The handle should already be in members,
// or the next prune removes its entry.
void Channel::assign_anonymous_number(const SessionHandle& handle, std::string_view folded_nick,
                                      const AnonymousNumberDraw& draw) {
  if (!anonymous) {
    return;
  }
  prune_anonymous_numbers();
  if (const auto own = anonymous_number_by_session.find(handle);
      own != anonymous_number_by_session.end()) {
    const std::uint16_t number = own->second;
    anonymous_number_by_session.erase(own);
    release_unreferenced_number(*this, number);
  }
  std::optional<std::uint16_t> number = local_number_of(*this, folded_nick, &handle);
  if (!number) {
    if (const auto named = anonymous_number_by_name.find(std::string(folded_nick));
        named != anonymous_number_by_name.end()) {
      number = named->second;
    }
  }
  if (!number) {
    number = allocate_anonymous_number(anonymous_numbers_in_use, draw());
  }
  if (!number) {
    report_numbers_exhausted();
    return;
  }
  anonymous_number_by_session[handle] = *number;
}

// The nick's own entry wins over a local terminal's number, the reverse of
// assign_anonymous_number, so a name already shown stays the same while that entry exists. If no
// number is left, the nick itself is returned and nothing is stored.
std::string Channel::shown_remote_name(std::string_view nick, std::uint64_t level,
                                       bool leech_identity, const AnonymousNumberDraw& draw) {
  if (shows_nick(level, leech_identity)) {
    return std::string(nick);
  }
  std::string folded = encoding::unicode_lowercase(nick);
  std::optional<std::uint16_t> number;
  if (const auto named = anonymous_number_by_name.find(folded);
      named != anonymous_number_by_name.end()) {
    number = named->second;
  } else {
    number = local_number_of(*this, folded, nullptr);
  }
  if (!number) {
    prune_anonymous_numbers();
    number = allocate_anonymous_number(anonymous_numbers_in_use, draw());
    if (!number) {
      report_numbers_exhausted();
      return std::string(nick);
    }
  }
  // Stored even when the number came from a local terminal, so that it stays in use after that
  // terminal leaves.
  anonymous_number_by_name[std::move(folded)] = *number;
  return anonymous_identity_name(*number, anonymous_label);
}

// Call this while the member is still in members: its folded nick is read from there, and without
// it the number cannot pass to the rest of the nick.
void Channel::release_session_number(const SessionHandle& handle) {
  const auto own = anonymous_number_by_session.find(handle);
  if (own == anonymous_number_by_session.end()) {
    return;
  }
  const std::uint16_t number = own->second;
  anonymous_number_by_session.erase(own);
  const ChannelMember* member = member_by_handle(handle);
  if (member != nullptr && find_member(member->folded_nick, &handle).any) {
    // The same nick stays in the channel and keeps the number: through another terminal
    // that holds it, else as the nick's remote number.
    const bool held = std::any_of(anonymous_number_by_session.begin(),
                                  anonymous_number_by_session.end(),
                                  [number](const auto& entry) { return entry.second == number; });
    // If only the leaving one of two terminals had an entry, say 42, then 42 is filed under the
    // nick here.
    if (!held) {
      anonymous_number_by_name[member->folded_nick] = number;
    }
    return;
  }
  release_unreferenced_number(*this, number);
}

// Has an effect only after the linked member was taken out of linked_members. The nick must be
// passed already lower-cased, since only the linked side is folded here.
void Channel::forget_linked_identity(std::string_view folded_nick) {
  const bool still_linked =
      std::any_of(linked_members.begin(), linked_members.end(), [&](const LinkedChannelMember& linked) {
        return encoding::unicode_lowercase(linked.nick) == folded_nick;
      });
  if (still_linked) {
    return;
  }
  // A remote user who comes back gets the same number, unless a local member of the
  // nick holds one of its own.
  if (find_member(folded_nick).local) {
    forget_folded_name_number(*this, std::string(folded_nick));
  }
}

void Channel::forget_name_number(std::string_view nick) {
  forget_folded_name_number(*this, encoding::unicode_lowercase(nick));
}

// The tables are emptied together; a number left only in the set could no longer be reached
// through either map and would stay taken.
void Channel::clear_anonymous_numbers() {
  anonymous_numbers_in_use.clear();
  anonymous_number_by_session.clear();
  anonymous_number_by_name.clear();
}

// Returns whether anything changed. A change of label alone keeps the numbers.
bool Channel::set_anonymity(bool on, std::string label, const AnonymousNumberDraw& draw) {
  if (!on) {
    label.clear();
  }
  if (anonymous == on && anonymous_label == label) {
    return false;
  }
  const bool was = anonymous;
  // Both fields are set before number_members runs, since assign_anonymous_number does nothing
  // while anonymous is false.
  anonymous = on;
  anonymous_label = std::move(label);
  if (was && !on) {
    clear_anonymous_numbers();
  } else if (!was && on) {
    number_members(draw);
  }
  return true;
}

// Local members go first, so a linked member of the same nick finds the local number and shares
// it.
void Channel::number_members(const AnonymousNumberDraw& draw) {
  for (const ChannelMember& member : members) {
    assign_anonymous_number(member.handle, member.folded_nick, draw);
  }
  // Called for the entry it stores, not for the name. Each linked member is passed as a plain
  // User, whatever its own level.
  for (const LinkedChannelMember& linked : linked_members) {
    (void)shown_remote_name(linked.nick, user_level_number(UserLevel::User), false, draw);
  }
}

} // namespace kestrum
