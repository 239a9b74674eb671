// Launched commands: each in its own process group, its standard output
// read line by line through poll, killed as a group when its time is up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using Clock = std::chrono::steady_clock;

struct Launch {
  std::vector<std::string> argv;              // argv[0] is looked up on PATH
  std::string stdinFile;                      // empty: /dev/null
  std::string stderrFile;                     // empty: /dev/null
  bool sharedStderr = false;                  // standard error is this program's own
  bool stderrToOutput = false;                // standard error into the output pipe too
  std::vector<std::string> environment = {};  // NAME=VALUE over this program's own
};

struct Child {
  pid_t pid = -1;            // also its process group
  int out = -1;              // its standard output; -1 once at its end
  std::string partial;       // an unfinished last line
  bool ended = false;        // exited and reaped
  bool killed = false;       // killed by killChildren
  int status = -1;           // exit status; 128 + signal when a signal ended it
  bool unendedLine = false;  // its output ended without a newline
};

// Starts the command in a process group of its own, with SIGPIPE at its
// default. False with *err when it cannot be started; *spawnError (when
// given) is then the error of starting the command itself, 0 when no pipe
// could be made for it.
bool startChild(const Launch& launch, Child* child, std::string* err, int* spawnError = nullptr);

// Reads the children's output, handing each complete line to onLine (child
// index, line without newline), and reaps those that end, until done()
// holds, every child has ended, the deadline passes or interrupted() holds.
// onEnd, when given, hears of each child reaped, after its last line.
// Returns false at the deadline or on an interruption. A deadline already
// past still reads what is there (a pass between two starts, say).
bool pumpChildren(std::vector<Child>& children, Clock::time_point deadline,
                  const std::function<void(size_t, std::string_view)>& onLine,
                  const std::function<bool()>& done,
                  const std::function<void(size_t)>& onEnd = nullptr);

// Kills the process group of every child that has not ended (and whatever
// an ended child left in its group), then reaps them.
void killChildren(std::vector<Child>& children);

// Raises the soft limit of open files to the hard one: a stage holds a pipe
// per launcher (under local, per test), two thousand for 1,000 pairs, past
// the usual soft limit of 1,024.
void raiseOpenFileLimit();

// SIGINT and SIGTERM set a flag instead of ending the program, so that a run
// stopped by hand still kills what it started.
void catchInterrupts();
bool interrupted();
