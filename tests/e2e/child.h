// A child process for end-to-end tests: started in a given directory with
// its standard output and standard error captured to files, stopped with a
// signal, waited for with a time limit.
//
// Used by one test thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class Child {
 public:
  // Starts `argv[0]` (a path) with `argv` in `cwd`. Standard input is
  // /dev/null unless `stdinPipe` is set (then WriteStdin feeds it).
  Child(const std::vector<std::string>& argv, const std::string& cwd, bool stdinPipe = false);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status once the child ended by itself within `limit`; none if it
  // is still running (or ended by a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends `sig` and waits for the end (SIGKILL after 10 s).
  int Stop(int sig);
  bool Running();
  void WriteStdin(const std::string& text);
  void CloseStdin();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`; false after `limit`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Path of a built program next to the test binary's build tree.
std::string ProgramPath(const std::string& name);

}  // namespace e2e
