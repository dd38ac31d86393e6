#include "e2e/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrum::e2e {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Removes the scratch folders of a test once it passed, and those made outside any test
// (a suite's shared server) once their suite passed; a failure keeps its folders for
// reading. Servers are stopped by then: fixtures stop theirs in TearDown.
class ScratchCleaner final : public testing::EmptyTestEventListener {
public:
  void add(std::filesystem::path dir, bool in_test) {
    std::lock_guard lock(mutex_);
    (in_test ? test_dirs_ : suite_dirs_).push_back(std::move(dir));
  }

private:
  void OnTestEnd(const testing::TestInfo& info) override {
    sweep(test_dirs_, !info.result()->Failed());
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override {
    sweep(suite_dirs_, !suite.ad_hoc_test_result().Failed() && suite.failed_test_count() == 0);
  }
  void sweep(std::vector<std::filesystem::path>& dirs, bool passed) {
    std::lock_guard lock(mutex_);
    for (const std::filesystem::path& dir : dirs) {
      std::error_code ignored;
      if (passed) {
        std::filesystem::remove_all(dir, ignored);
      }
    }
    dirs.clear();
  }

  std::mutex mutex_;
  std::vector<std::filesystem::path> test_dirs_;
  std::vector<std::filesystem::path> suite_dirs_;
};

ScratchCleaner& scratch_cleaner() {
  // Owned by gtest's listener list once appended.
  static ScratchCleaner* cleaner = [] {
    auto* made = new ScratchCleaner;
    testing::UnitTest::GetInstance()->listeners().Append(made);
    return made;
  }();
  return *cleaner;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& binary,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& scratch)
    : out_path_(scratch / "stdout.txt"), err_path_(scratch / "stderr.txt") {
  std::vector<std::string> words{binary.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing else of the test's own goes with it: a client connection the test closes
  // while a server started after it runs must close (the server would hold it open).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A server under test never searches the local network for a router: unless the test
  // scripted one, its SSDP search goes to a loopback port where nothing answers.
  (void)::setenv("KESTRUM_UPNP_SSDP_TARGET", "127.0.0.1:9", 0);
  // Nor does it contact the dynamic DNS provider, unless the test points it at a fake of
  // its own or chose the offline mode itself.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(environment, [&](const std::string& entry) {
      return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    });
  };
  if (!has("KESTRUM_SKERROW_OFFLINE") && !has("KESTRUM_SKERROW_ORIGIN")) {
    environment.emplace_back("KESTRUM_SKERROW_OFFLINE=1");
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + binary.string());
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int signo) const {
  if (pid_ > 0) {
    ::kill(pid_, signo);
  }
}

namespace {

// The state letter of /proc/<pid>/stat ('T' while stopped by a signal); '?' when unreadable.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return '?';
  }
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

} // namespace

StoppedChild::StoppedChild(const ChildProcess& child) : child_(&child) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    const pid_t stopped = child.pid();
    watcher_ = ::fork();
    if (watcher_ == 0) {
      // Only calls that are safe in the child of a program with threads.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ends[0]) {
          (void)::close(fd);
        }
      }
      char byte = 0;
      while (::read(ends[0], &byte, 1) < 0) {
      }
      (void)::kill(stopped, SIGCONT);
      ::_exit(0);
    }
    ::close(ends[0]);
    pipe_write_ = ends[1];
  }
  if (watcher_ <= 0) {
    ADD_FAILURE() << "no watcher for the stopped child: it is not stopped";
    if (pipe_write_ >= 0) {
      ::close(pipe_write_);
      pipe_write_ = -1;
    }
    child_ = nullptr;
    return;
  }
  child.signal(SIGSTOP);
  // The stop is at once, but /proc shows it a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void StoppedChild::resume() {
  if (child_ != nullptr) {
    child_->signal(SIGCONT);
    child_ = nullptr;
  }
  if (pipe_write_ >= 0) {
    ::close(pipe_write_);
    pipe_write_ = -1;
  }
  if (watcher_ > 0) {
    int status = 0;
    ::waitpid(watcher_, &status, 0);
    watcher_ = -1;
  }
}

bool StoppedChild::stopped() const { return child_ != nullptr && process_state(child_->pid()) == 'T'; }

bool ChildProcess::ended() const {
  if (pid_ <= 0) {
    return true;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return true;
    }
  }
  return info.si_pid == pid_;
}

std::string ChildProcess::err_so_far() const {
  std::string err = file_bytes(err_path_);
  err.resize(err.rfind('\n') + 1); // npos + 1 is 0: nothing whole yet
  return err;
}

std::string ChildProcess::out_so_far() const {
  std::string out = file_bytes(out_path_);
  out.resize(out.rfind('\n') + 1);
  return out;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds deadline_after) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  bool killed = false;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      break;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = file_bytes(out_path_);
  result.err = file_bytes(err_path_);
  if (killed) {
    result.err += "[the child had not ended " + std::to_string(deadline_after.count()) +
                  " ms after the wait began and was killed]\n";
  }
  return result;
}

ProcessResult run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                         const std::filesystem::path& scratch) {
  ChildProcess child(binary, args, scratch);
  return child.wait();
}

std::filesystem::path kestrum_binary() {
  return KESTRUM_BINARY_PATH;
}

namespace {

std::filesystem::path make_scratch(const std::string& name) {
  const char* base = std::getenv("KESTRUM_TEST_TMP");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
  auto dir = root / ("e2e-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

} // namespace

std::filesystem::path fresh_scratch(const std::string& name) {
  std::filesystem::path dir = make_scratch(name);
  scratch_cleaner().add(dir, testing::UnitTest::GetInstance()->current_test_info() != nullptr);
  return dir;
}

std::filesystem::path process_scratch(const std::string& name) {
  // Removed when the program exits, after every test and server has ended.
  struct Folders {
    std::mutex mutex;
    std::vector<std::filesystem::path> dirs;
    ~Folders() {
      for (const std::filesystem::path& dir : dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    }
  };
  static Folders folders;
  std::filesystem::path dir = make_scratch(name);
  std::lock_guard lock(folders.mutex);
  folders.dirs.push_back(dir);
  return dir;
}

} // namespace kestrum::e2e
