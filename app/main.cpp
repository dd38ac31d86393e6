// The kestrum program entry.

#include <cstdio>
#include <string_view>

#include "protocol_text.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(kestrum::version_line().size()),
                kestrum::version_line().data());
    return 0;
  }
  std::fputs("kestrum: serving is not built yet; only --version is available\n", stderr);
  return 1;
}
