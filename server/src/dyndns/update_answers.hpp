#pragma once

// The provider's answer to an address update, one result per host.
//
// SkerrowResultCode is the result of one host (its numbers are the halt codes of
// dynamic_dns_halt_word.hpp, whose words are the text forms):
//   good 0, nochg 1, badauth 2, nohost 3, notfqdn 4, abuse 5, dnserr 6, "911" 7,
//   rate_limited 8 (status 429), unreachable 9 (no answer), unexpected 10
//
// Answer body (status 200), one line per host in request order:
//   line = *WSP word [WSP *any] *WSP (CR) LF   ; blank lines skipped
// The first word of a line maps by skerrow_result_code_of_body_word: only the eight
// words the provider writes ("good" to "911") count, compared exactly; any other word,
// "rate_limited" and "unreachable" included, is unexpected, since those two only ever
// come from the status line or from no answer at all.
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dyndns/provider_error.hpp"

namespace kestrum {

enum class SkerrowResultCode : std::uint8_t {
  Good = 0,
  Nochg = 1,
  Badauth = 2,
  Nohost = 3,
  Notfqdn = 4,
  Abuse = 5,
  Dnserr = 6,
  Code911 = 7,
  RateLimited = 8,
  Unreachable = 9,
  Unexpected = 10,
};

// The text form ("good", ..., "unexpected").
[[nodiscard]] std::string_view skerrow_result_word(SkerrowResultCode code) noexcept;

// The code of a stored word (all eleven text forms, exact); none for any other word.
[[nodiscard]] std::optional<SkerrowResultCode> skerrow_result_code(std::string_view word) noexcept;

// The code of a word of an answer body: the eight provider words, else Unexpected.
[[nodiscard]] SkerrowResultCode skerrow_result_code_of_body_word(std::string_view word) noexcept;

// One code per requested host (`host_count` of them):
//   no answer: all Unreachable; 401: all Badauth; 429: all RateLimited; any other
//   status but 200: all Unexpected;
//   200: the body's lines in order, Unexpected past the last line, extra lines
//   ignored; a body of exactly one line whose word is badauth, abuse, dnserr, 911 or
//   unexpected speaks for the whole request and is given to every host.
[[nodiscard]] std::vector<SkerrowResultCode>
classify_update_answers(const std::optional<ProviderReply>& reply, std::size_t host_count);

} // namespace kestrum
