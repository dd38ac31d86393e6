#pragma once

// Sets the process's local time zone (the TZ variable) for one test and puts the previous
// one back. POSIX zone strings such as "JST-9" need no time-zone database.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrum::testing {

class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) {
      previous_ = previous;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> previous_;
};

} // namespace kestrum::testing
