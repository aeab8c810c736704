// What the benchmarks read of a running gateway in /proc: a process's memory and
// descriptors, and the connection handlers of its main task.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kuvzbench {

// A /proc file of a process that may end at any moment, read with plain reads: what could
// be read, empty when the process has gone (a stream would throw from inside a barrier).
inline std::string ProcText(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Resident memory of a process in kilobytes (VmRSS), 0 when it is gone.
inline long RssKb(int pid) {
  const std::string status = ProcText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 7);
}

// Open descriptors of a process.
inline long OpenFds(int pid) {
  long n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The state and parent of a process from its stat file; false when it has gone.
inline bool StateAndParent(long pid, char* state, long* ppid) {
  const std::string all = ProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = all.rfind(')');
  return close != std::string::npos && sscanf(all.c_str() + close + 1, " %c %ld", state, ppid) == 2;
}

inline std::string Comm(long pid) {
  std::string comm = ProcText("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The gateway's spare template ("kuvz3950 -t"), whose copies are spares and handlers.
inline bool SpareTemplate(long pid) { return Comm(pid) == "kuvz3950 -t"; }

// A gateway's spare handler that waits for a connection ("-s" on its command line, or "-t"
// for a copy of the spare template): not a handler yet. One given a connection names
// itself "kuvz3950 -n <slot>".
inline bool IdleSpare(long pid) {
  const std::string cmd = ProcText("/proc/" + std::to_string(pid) + "/cmdline");
  if (cmd.find(std::string("\0-s\0", 4)) == std::string::npos &&
      cmd.find(std::string("\0-t\0", 4)) == std::string::npos) {
    return false;
  }
  return Comm(pid).rfind("kuvz3950 -n ", 0) != 0;
}

// The live (not zombie) children of a process. Where the kernel keeps "children" files,
// only the watched process's threads are read; elsewhere every process's stat is, with
// plain reads. A process that has gone meanwhile is skipped.
inline std::vector<int> ChildPids(int parent) {
  std::vector<int> out;
  auto add = [&](long pid) {
    char state = 0;
    long ppid = 0;
    if (!StateAndParent(pid, &state, &ppid) || ppid != parent || state == 'Z') return;
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(static_cast<int>(pid));
  };
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  bool listed = false;
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (atoi(e->d_name) <= 0) continue;
      const std::string path = tasks + "/" + e->d_name + "/children";
      if (access(path.c_str(), R_OK) != 0) continue;
      listed = true;
      const std::string list = ProcText(path);
      const char* p = list.c_str();
      for (char* end = nullptr;; p = end) {
        const long pid = strtol(p, &end, 10);
        if (end == p) break;
        add(pid);
      }
    }
    closedir(d);
  }
  if (listed) return out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const long pid = atol(e->d_name);
      if (pid > 0) add(pid);
    }
    closedir(d);
  }
  return out;
}

// The connection handlers of a gateway's main task: its children and those of its spare
// template, idle spares left out.
inline std::vector<int> Children(int parent) {
  std::vector<int> out;
  for (int pid : ChildPids(parent)) {
    if (SpareTemplate(pid)) {
      for (int copy : ChildPids(pid)) {
        if (!IdleSpare(copy)) out.push_back(copy);
      }
    } else if (!IdleSpare(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

}  // namespace kuvzbench
