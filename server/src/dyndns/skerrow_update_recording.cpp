// Recording the answers of an address update (SkerrowLink, skerrow_link.hpp).

#include <algorithm>
#include <string>

#include "dyndns/skerrow_link.hpp"

namespace kestrum {
namespace {

using Code = SkerrowResultCode;

bool accepted(Code code) noexcept { return code == Code::Good || code == Code::Nochg; }
bool host_error(Code code) noexcept { return code == Code::Nohost || code == Code::Notfqdn; }

// The first answer neither good nor nochg; else nochg when every answer is (or there are
// none); else good.
Code overall_answer(std::span<const Code> answers) noexcept {
  for (const Code code : answers) {
    if (!accepted(code)) {
      return code;
    }
  }
  const bool all_nochg =
      std::all_of(answers.begin(), answers.end(), [](Code code) { return code == Code::Nochg; });
  return all_nochg ? Code::Nochg : Code::Good;
}

} // namespace

std::expected<bool, SkerrowError>
SkerrowLink::record_update_answers(std::string_view email, std::span<const std::string> snapshot_hosts,
                                   std::span<const std::string> sent_hosts,
                                   std::span<const SkerrowResultCode> answers,
                                   const std::optional<IpAddress>& ipv4, std::int64_t now) {
  const std::lock_guard lock(state_lock_);
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  const bool same_hosts = std::equal(state->hosts.begin(), state->hosts.end(), snapshot_hosts.begin(),
                                     snapshot_hosts.end(),
                                     [](const skerrow::StoredHost& host, const std::string& name) {
                                       return host.fqdn == name;
                                     });
  if (!same_hosts || !state->account || state->account->email != email) {
    return false;
  }

  const std::size_t common = std::min(sent_hosts.size(), answers.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto host = std::find_if(state->hosts.begin(), state->hosts.end(),
                                   [&](const skerrow::StoredHost& stored) {
                                     return stored.fqdn == sent_hosts[i];
                                   });
    if (host == state->hosts.end()) {
      continue;
    }
    const Code answer = answers[i];
    host->result = skerrow::StoredResult{std::string(skerrow_result_word(answer)), now};
    if (accepted(answer)) {
      host->halted.reset();
    } else if (host_error(answer)) {
      host->halted = std::string(skerrow_result_word(answer));
    }
  }

  state->last_result = skerrow::StoredResult{std::string(skerrow_result_word(overall_answer(answers))), now};

  const auto refusal = std::find_if(answers.begin(), answers.end(), [](Code code) {
    return code == Code::Badauth || code == Code::Abuse;
  });
  if (refusal != answers.end()) {
    state->halted = std::string(skerrow_result_word(*refusal));
  } else if (std::all_of(answers.begin(), answers.end(),
                         [](Code code) { return accepted(code) || host_error(code); })) {
    if (ipv4) {
      state->last_success = skerrow::StoredSuccess{ip_address_text(*ipv4), now};
    }
    state->halted.reset();
  }
  if (auto stored = store_state(*state); !stored) {
    return std::unexpected(stored.error());
  }
  return true;
}

} // namespace kestrum
