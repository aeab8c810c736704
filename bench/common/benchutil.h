// Small helpers the benchmark programs share: size parsing and timed child processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kuvzbench {

// "100M", "1G", "10k", "10000": decimal multipliers.
inline uint64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  switch (*end) {
    case 'k':
    case 'K':
      v *= 1e3;
      break;
    case 'm':
    case 'M':
      v *= 1e6;
      break;
    case 'g':
    case 'G':
      v *= 1e9;
      break;
    default:
      break;
  }
  return static_cast<uint64_t>(v);
}

// Runs a program with stdout and stderr to log, in cwd when given, with env entries added to (and
// overriding the same names of) the current environment. Answers the wall time in seconds, or -1
// when it could not start or did not exit with 0.
inline double Timed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log, const std::string& cwd = "") {
  std::vector<std::string> envCopy(env);
  for (char** e = environ; *e; ++e) {
    bool overridden = false;
    for (const std::string& x : env) {
      size_t eq = x.find('=');
      if (eq != std::string::npos && strncmp(*e, x.c_str(), eq + 1) == 0) overridden = true;
    }
    if (!overridden) envCopy.push_back(*e);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envCopy) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", args[0], strerror(rc));
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed; see %s\n", args[0], log.c_str());
    return -1;
  }
  return seconds;
}


// Milliseconds between two readings of the steady clock.
inline double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The p-th quantile (0 to 1) of `v`, the nearest sample; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The generators' random numbers (xorshift, fixed seed: every run makes the same records).
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
};

// `count` made-up words of two to four syllables.
inline std::vector<std::string> Vocabulary(Rng& rng, unsigned count) {
  static const char* const syllables[] = {"ka", "lo", "mer", "tan", "vi", "sor", "el", "dun",
                                          "ra", "pe", "quil", "sta", "bro", "nic", "ul", "gar"};
  std::vector<std::string> words;
  for (unsigned i = 0; i < count; ++i) {
    std::string w;
    unsigned n = 2 + rng.Below(3);
    for (unsigned s = 0; s < n; ++s) w += syllables[rng.Below(16)];
    words.push_back(w);
  }
  return words;
}

}  // namespace kuvzbench
