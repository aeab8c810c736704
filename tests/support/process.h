// Test support: temporary directories, free loopback ports and child processes that are
// always bounded in time and always stopped. Every end-to-end test starts its servers and
// tools through these helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kuvztest {

// Directory of the build tree (KUVZ_BINARY_DIR, set by CTest) and of the sources.
std::string BinaryDir();
std::string SourceDir();
// Path of a program built by the project ("kuvzsift" -> <build>/bin/kuvzsift).
std::string ProgramPath(const std::string& name);
// Path of a fixture: SourceDir()/tests/fixtures/<relative>.
std::string FixturePath(const std::string& relative);

// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction
// unless KUVZ_KEEP_TMP is set.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// A TCP port on 127.0.0.1 that nobody listened on a moment ago and that no other test
// process is given while this one runs.
int FreeTcpPort();
// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when nothing accepts it.
int ConnectLoopback(int port);
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

struct SpawnOptions {
  std::string cwd;                          // empty: the current directory
  std::map<std::string, std::string> env;   // added to (or replacing in) the environment
  std::string stdin_file;                   // empty: /dev/null
  std::string stdout_file;                  // empty: a file in a private temporary directory
  std::string stderr_file;                  // empty: likewise
  std::vector<int> closed;                  // of 0, 1, 2: started closed, nothing opened on it
};

// A child process started from an argument vector (never through a shell), in its own
// process group. The destructor stops the whole group (SIGTERM, then SIGKILL) and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (0-255), or 128 + signal number; nullopt if it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);
  // SIGTERM, then SIGKILL after grace; returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_, own_dir_;
};

// A forked copy of the test process that runs `body` and exits with its result (an
// exception or a fall-through exits with 99). Used where several processes of one
// installation must meet (queues, shared segments, events). The destructor kills and
// reaps a child that is still running.
class Forked {
 public:
  explicit Forked(const std::function<int()>& body);
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (0-255), or 128 + signal number; nullopt if it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A pipe between a test and its forked children: fixed-size records, read with a time-out.
class SyncPipe {
 public:
  SyncPipe();
  ~SyncPipe();
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;
  bool Send(const void* data, size_t length);
  // Reads exactly `length` bytes; false when they did not come within `timeout`.
  bool Receive(void* data, size_t length, std::chrono::milliseconds timeout);
  template <class T>
  bool Send(const T& value) { return Send(&value, sizeof value); }
  template <class T>
  bool Receive(T* value, std::chrono::milliseconds timeout) {
    return Receive(value, sizeof *value, timeout);
  }

 private:
  int fd_[2];
};

struct RunResult {
  int status = -1;        // exit status, 128 + signal, or -1 when it timed out (then killed)
  std::string out, err;
};

// Runs a program to its end with input text on its standard input, bounded by timeout.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const SpawnOptions& options = {});

}  // namespace kuvztest
