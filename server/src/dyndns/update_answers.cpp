#include "dyndns/update_answers.hpp"

#include "core/text_trim.hpp"
#include "dyndns/dynamic_dns_halt_word.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

// The first word of a trimmed line: up to its first Unicode white space.
std::string_view first_word(std::string_view line) noexcept {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    const std::optional<char32_t> c = encoding::next_code_point(line, next);
    if (!c) {
      ++pos; // an ill-formed byte is part of the word
      continue;
    }
    if (is_unicode_white_space(*c)) {
      break;
    }
    pos = next;
  }
  return line.substr(0, pos);
}

std::vector<SkerrowResultCode> body_answers(std::string_view body) {
  std::vector<SkerrowResultCode> answers;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = trim_white_space(line);
    if (!line.empty()) {
      answers.push_back(skerrow_result_code_of_body_word(first_word(line)));
    }
  }
  return answers;
}

bool speaks_for_whole_request(SkerrowResultCode code) noexcept {
  switch (code) {
  case SkerrowResultCode::Badauth:
  case SkerrowResultCode::Abuse:
  case SkerrowResultCode::Dnserr:
  case SkerrowResultCode::Code911:
  case SkerrowResultCode::Unexpected:
    return true;
  default:
    return false;
  }
}

} // namespace

std::string_view skerrow_result_word(SkerrowResultCode code) noexcept {
  return dynamic_dns_halt_word(static_cast<std::uint8_t>(code)).value_or("unexpected");
}

std::optional<SkerrowResultCode> skerrow_result_code(std::string_view word) noexcept {
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(SkerrowResultCode::Unexpected);
       ++code) {
    if (dynamic_dns_halt_word(code) == word) {
      return static_cast<SkerrowResultCode>(code);
    }
  }
  return std::nullopt;
}

SkerrowResultCode skerrow_result_code_of_body_word(std::string_view word) noexcept {
  const std::optional<SkerrowResultCode> code = skerrow_result_code(word);
  if (!code || *code == SkerrowResultCode::RateLimited ||
      *code == SkerrowResultCode::Unreachable) {
    return SkerrowResultCode::Unexpected;
  }
  return *code;
}

std::vector<SkerrowResultCode> classify_update_answers(const std::optional<ProviderReply>& reply,
                                                       std::size_t host_count) {
  const auto all = [host_count](SkerrowResultCode code) {
    return std::vector<SkerrowResultCode>(host_count, code);
  };
  if (!reply) {
    return all(SkerrowResultCode::Unreachable);
  }
  switch (reply->status) {
  case 200:
    break;
  case 401:
    return all(SkerrowResultCode::Badauth);
  case 429:
    return all(SkerrowResultCode::RateLimited);
  default:
    return all(SkerrowResultCode::Unexpected);
  }
  const std::vector<SkerrowResultCode> answers = body_answers(reply->body);
  if (answers.size() == 1 && speaks_for_whole_request(answers.front())) {
    return all(answers.front());
  }
  std::vector<SkerrowResultCode> codes = all(SkerrowResultCode::Unexpected);
  for (std::size_t i = 0; i < host_count && i < answers.size(); ++i) {
    codes[i] = answers[i];
  }
  return codes;
}

} // namespace kestrum
