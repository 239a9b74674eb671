/*
 * Starts commands with posix_spawnp, each leading a new process group, with standard output (and
 * optionally standard error) on a nonblocking pipe. All pipes are then watched with poll, their
 * output is cut into lines, and each child is reaped once its pipe has closed and it has exited.
 * Both reaping and killChildren send SIGKILL to the whole group before waitpid, so whatever a
 * command left in its group dies with it. The SIGINT/SIGTERM handler installed by catchInterrupts
 * only sets a flag, which pumpChildren checks each round, so the caller can still kill and reap
 * what it started.
 */
#include "testrun/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

volatile sig_atomic_t stopRequested = 0;
// Output without a newline is passed on in pieces once it grows past this size.
constexpr size_t kLongestLine = 65536;

void onInterrupt(int) {
  stopRequested = 1;
}

// Reaps the child when it has exited; its group is killed first, while the
// unreaped leader keeps the group's number from being reused, so that
// nothing it left behind (a watchdog, a stray server) outlives it.
bool reapIfExited(Child& c) {
  siginfo_t info;
  info.si_pid = 0;
  // WNOWAIT peeks at the exit without reaping, so the pid, and with it the group id, stays
  // reserved while the group is killed. Under WNOHANG, si_pid stays 0 while the child still runs.
  if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return false;
  kill(-c.pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit of 3 gives 3; death by SIGKILL (9) gives 137.
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  c.ended = true;
  return true;
}

// This program's environment with the given NAME=VALUE entries in place of
// any of the same names; the pointers are into both.
std::vector<char*> environmentWith(const std::vector<std::string>& entries) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& own : entries)
      if (entry.substr(0, entry.find('=') + 1) ==
          std::string_view(own).substr(0, own.find('=') + 1))
        replaced = true;
    if (!replaced) env.push_back(*e);
  }
  // The result points into environ and into entries, so entries must outlive the spawn.
  for (const std::string& own : entries) env.push_back(const_cast<char*>(own.c_str()));
  env.push_back(nullptr);
  return env;
}

void closeOutput(Child& c) {
  if (c.out >= 0) close(c.out);
  c.out = -1;
}

}  // namespace

bool startChild(const Launch& launch, Child* child, std::string* err, int* spawnError) {
  if (spawnError) *spawnError = 0;
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of later children; this child gets the write end only through
  // the dup2 onto descriptor 1 (and 2).
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, launch.stdinFile.empty() ? "/dev/null" : launch.stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (launch.stderrToOutput)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  else if (!launch.sharedStderr)
    posix_spawn_file_actions_addopen(
        &actions, 2, launch.stderrFile.empty() ? "/dev/null" : launch.stderrFile.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // This program ignores SIGPIPE and catches SIGINT and SIGTERM, so the child has these reset to
  // default. setpgroup 0 makes the child's pid its group id.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** env = environ;
  std::vector<char*> ownEnv;
  if (!launch.environment.empty()) {
    ownEnv = environmentWith(launch.environment);
    env = ownEnv.data();
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed on both paths, so the read end reaches end of file once every
  // process holding the write end has closed it.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    if (spawnError) *spawnError = rc;
    *err = "cannot start " + launch.argv[0] + ": " + std::strerror(rc);
    return false;
  }
  // Nonblocking, so a read after poll returns EAGAIN instead of hanging.
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  *child = Child{};
  child->pid = pid;
  child->out = pipeFds[0];
  return true;
}

bool pumpChildren(std::vector<Child>& children, Clock::time_point deadline,
                  const std::function<void(size_t, std::string_view)>& onLine,
                  const std::function<bool()>& done, const std::function<void(size_t)>& onEnd) {
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  char buf[65536];
  for (;;) {
    if (done && done()) return true;
    if (stopRequested) return false;
    fds.clear();
    which.clear();
    bool waiting = false;  // a child whose output ended but that has not exited yet
    for (size_t i = 0; i < children.size(); ++i) {
      Child& c = children[i];
      if (c.ended) continue;
      // A closed pipe does not mean the child has exited, so such a child is rechecked each round,
      // and the poll wait drops to 20 ms while one is waiting.
      if (c.out >= 0) {
        fds.push_back({c.out, POLLIN, 0});
        which.push_back(i);
      } else if (!reapIfExited(c)) {
        waiting = true;
      } else if (onEnd) {
        onEnd(i);
      }
    }
    if (fds.empty() && !waiting) return true;
    // Past the deadline, one last look at what is there already.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool last = left.count() <= 0;
    // The wait is the time left, capped at 1000 ms (20 ms while a child waits to be reaped); past
    // the deadline it is 0.
    int wait = last ? 0 : static_cast<int>(std::min<long long>(left.count(), waiting ? 20 : 1000));
    if (poll(fds.data(), fds.size(), wait) < 0) {
      if (last) return false;
      continue;  // EINTR: look at the flag
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Child& c = children[which[k]];
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error ends the output: a leftover partial line goes out first and
      // unendedLine records it. A child not yet exited is reaped by a later round's scan.
      if (n <= 0) {
        c.unendedLine = !c.partial.empty();
        if (!c.partial.empty()) onLine(which[k], c.partial);
        c.partial.clear();
        closeOutput(c);
        if (reapIfExited(c) && onEnd) onEnd(which[k]);
        continue;
      }
      // Whole lines go out at once; the rest waits for its newline.
      c.partial.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // For example, partial "a\nb\nc" hands on "a" and "b" and keeps "c".
      for (size_t nl; (nl = c.partial.find('\n', start)) != std::string::npos; start = nl + 1)
        onLine(which[k], std::string_view(c.partial).substr(start, nl - start));
      c.partial.erase(0, start);
      // A line without end is handed on in pieces rather than held whole.
      if (c.partial.size() > kLongestLine) {
        onLine(which[k], c.partial);
        c.partial.clear();
      }
    }
    if (last) return false;
  }
}

void killChildren(std::vector<Child>& children) {
  for (Child& c : children) {
    if (c.ended) continue;
    // The group is killed before the pipe is closed and the leader reaped, so the group id still
    // names this command's processes.
    kill(-c.pid, SIGKILL);
    c.killed = true;
    closeOutput(c);
    int wstatus = 0;
    while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    c.ended = true;
  }
}

void raiseOpenFileLimit() {
  rlimit limit;
  // Nothing is done when the soft limit already equals the hard one or cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void catchInterrupts() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART is set, so a blocked poll returns with EINTR and pumpChildren sees the flag at
  // once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending this
  // program; children get the default back from startChild.
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
  return stopRequested != 0;
}
