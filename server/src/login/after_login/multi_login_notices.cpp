/*
 * Turns the records of one user's terminals into notices in two steps that share no state. The
 * first picks the terminals to tell and pairs each with the records of the other terminals; the
 * second takes one such list and produces its text, a heading followed by the terminals. Both work
 * on copies, so the caller's records stay untouched.
 */
#include "login/after_login/multi_login_notices.hpp"

#include <algorithm>

#include "registry/session_record.hpp"
#include "texts/protocol_text.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

bool same_login_address(const std::optional<IpAddress>& a,
                        const std::optional<IpAddress>& b) noexcept {
  return a && b && ipv4_unmapped(*a) == ipv4_unmapped(*b);
}

std::vector<MultiLoginReceiver>
multi_login_notice_receivers(const MultiLoginRecord& fresh,
                             std::span<const MultiLoginRecord> others) {
  // Without this exit, a fresh terminal that has no address would go on and be returned as a
  // receiver with nothing to show.
  if (others.empty()) {
    return {};
  }
  if (fresh.address && std::all_of(others.begin(), others.end(), [&](const MultiLoginRecord& r) {
        return same_login_address(r.address, fresh.address);
      })) {
    return {};
  }

  std::vector<MultiLoginRecord> sorted;
  sorted.reserve(others.size() + 1);
  sorted.push_back(fresh);
  sorted.insert(sorted.end(), others.begin(), others.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MultiLoginRecord& a, const MultiLoginRecord& b) {
                     // Two unknown times count as equal, which keeps the ordering valid for the
                     // sort and leaves them in input order: times 300, none, 100 come out as 100,
                     // 300, none.
                     if (!a.login_time || !b.login_time) {
                       return a.login_time.has_value() && !b.login_time.has_value();
                     }
                     return *a.login_time < *b.login_time;
                   });

  std::vector<MultiLoginRecord> receivers{fresh};
  for (const MultiLoginRecord& record : others) {
    if (same_login_address(record.address, fresh.address)) {
      continue;
    }
    const bool taken = std::any_of(receivers.begin(), receivers.end(), [&](const MultiLoginRecord& r) {
      return r.terminal == record.terminal;
    });
    if (!taken) {
      receivers.push_back(record);
    }
  }

  std::vector<MultiLoginReceiver> out;
  out.reserve(receivers.size());
  for (MultiLoginRecord& receiver : receivers) {
    // The record is moved out of `receivers` here, so the loop below has to compare with
    // entry.receiver; `sorted` holds its own copies and is unaffected.
    MultiLoginReceiver entry{std::move(receiver), {}};
    for (const MultiLoginRecord& record : sorted) {
      if (!(record.terminal == entry.receiver.terminal)) {
        entry.shown.push_back(record);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> multi_login_notice_lines(std::span<const MultiLoginRecord> shown,
                                                  ProtocolLanguage language) {
  const ProtocolTextRef unknown = lookup_protocol_text(ProtocolTextKey::MULTI_LOGIN_UNKNOWN, language);
  std::vector<std::string> lines;
  lines.reserve(shown.size() + 1);
  lines.emplace_back(lookup_protocol_text(ProtocolTextKey::MULTI_LOGIN_OTHER_IP, language).text());
  std::vector<TerminalRecord> terminals;
  terminals.reserve(shown.size());
  for (const MultiLoginRecord& record : shown) {
    terminals.push_back(TerminalRecord{record.address, record.login_time});
  }
  multi_login_terminal_lines(terminals, language, unknown.text(), lines);
  return lines;
}

} // namespace kestrum
