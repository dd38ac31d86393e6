// The kestrum program entry.

#include "command_line.hpp"

int main(int argc, char** argv) {
  kestrum::run_command_line(argc, argv);
}
