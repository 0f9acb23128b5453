/*
 * Runs a program as a child process whose output goes to files in a fresh temporary directory,
 * which the parent rereads while it polls. Running() is the one place that reaps the child, and it
 * stores the result in status_; Wait and Stop build on it. The rest provides scratch directories
 * and finds built programs.
 */
#include "tests/e2e/child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace e2e {

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, bool stdinPipe) {
  char tmpl[] = "/tmp/e2e-child-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  outPath_ = dir + "/stdout";
  errPath_ = dir + "/stderr";
  int pipefd[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe's original ends out of the executed program, while the dup2 copy on
  // descriptor 0 stays open. A child that inherited the write end would never see end of input.
  if (stdinPipe && pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  // Built before the fork: the test servers' threads run in this process,
  // so the child may call only async-signal-safe functions until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A failed chdir or exec ends the child with status 127, which the parent sees as an ordinary
    // exit.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int in = stdinPipe ? pipefd[0] : open("/dev/null", O_RDONLY);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (stdinPipe) {
    close(pipefd[0]);
    stdinFd_ = pipefd[1];
  }
}

Child::~Child() {
  // The child must be gone before its output directory is removed below.
  if (Running()) Stop(SIGKILL);
  if (stdinFd_ >= 0) close(stdinFd_);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(outPath_).parent_path(), ec);
}

bool Child::Running() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code 3 is stored as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // Tested after Running(), so even a zero limit reports a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Child::Stop(int sig) {
  if (!Running()) return *status_;
  kill(pid_, sig);
  if (auto st = Wait(std::chrono::seconds(10))) return *st;
  kill(pid_, SIGKILL);
  // May follow a full first wait, so Stop can take about 20 s; -SIGKILL is returned if the end is
  // still not seen.
  return Wait(std::chrono::seconds(10)).value_or(-SIGKILL);
}

void Child::WriteStdin(const std::string& text) {
  if (stdinFd_ < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(stdinFd_, text.data() + off, text.size() - off);
    // A pipe may take only part of the text, hence the loop; on an error the rest is dropped
    // without notice.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Child::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // Closing gives the child end of input; -1 makes later writes and the destructor skip the
  // descriptor.
  stdinFd_ = -1;
}

std::string Child::Stdout() const { return ReadFile(outPath_); }
std::string Child::Stderr() const { return ReadFile(errPath_); }

namespace {
bool WaitForText(const std::function<std::string()>& read, const std::string& text,
                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Rereads the whole output each round, so text that arrived earlier counts too.
  while (read().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitForText([this] { return Stdout(); }, text, limit);
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitForText([this] { return Stderr(); }, text, limit);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/e2e-dir-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary);
  out << content;
}

std::string ProgramPath(const std::string& name) {
  // Test binaries live in <build>/tests/e2e; programs in <build>/agent and
  // <build>/tests/support.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Three steps up: /b/tests/e2e/x gives /b/tests/e2e, /b/tests, then /b.
  std::filesystem::path build = std::filesystem::path(self).parent_path().parent_path().parent_path();
  for (const char* sub : {"agent", "tests/support"}) {
    auto p = build / sub / name;
    if (std::filesystem::exists(p)) return p.string();
  }
  // Returned without an existence check; if nothing is there, a Child started with it exits with
  // 127.
  return (build / name).string();
}

}  // namespace e2e
