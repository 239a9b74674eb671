#include "testrun/stage_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "testrun/perftest_output.h"
#include "testrun/processes.h"

namespace {

double epochNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool writeFile(const std::string& path, const std::string& text, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "w");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) *err = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

bool makeDir(const std::string& path, std::string* err) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) *err = "cannot make the folder " + path + ": " + ec.message();
  return !ec;
}

// One launcher call: the hosts it covers and, for a per-host call, the host's
// script on its standard input.
struct Step {
  std::vector<std::string> hosts;
  Launch launch;
};

// Writes each host's script into dir as PREFIX.HOST.sh and makes the launcher
// calls: one per host, or one for them all.
bool makeSteps(const RunSettings& settings, const std::string& dir, const std::string& prefix,
               const std::map<std::string, std::string>& scripts, std::vector<Step>* steps,
               std::string* err) {
  std::string base = dir + "/" + prefix + ".";
  for (const auto& [host, script] : scripts)
    if (!writeFile(base + host + ".sh", script, err)) return false;
  if (launchesPerHost(settings.launcher)) {
    for (const auto& [host, script] : scripts)
      steps->push_back(
          {{host},
           {hostLaunch(settings.launcher, host), base + host + ".sh", base + host + ".err"}});
  } else if (!scripts.empty()) {
    Step all;
    for (const auto& entry : scripts) all.hosts.push_back(entry.first);
    all.launch = {fanOutLaunch(settings.launcher, all.hosts, base), "",
                  dir + "/" + prefix + ".err"};
    steps->push_back(std::move(all));
  }
  return true;
}

// Starts the steps' launchers, added to children. What the ones started
// already print is read between two starts, so that its times are the
// times it was printed even when starting them all takes a while.
bool startSteps(std::vector<Step>& steps, std::vector<Child>* children,
                const std::function<void(size_t, std::string_view)>& onLine, std::string* err) {
  children->reserve(children->size() + steps.size());
  for (Step& step : steps) {
    children->emplace_back();
    if (!startChild(step.launch, &children->back(), err)) {
      children->pop_back();
      killChildren(*children);
      return false;
    }
    pumpChildren(*children, Clock::now(), onLine, nullptr);
  }
  return true;
}

// Starts a pair's server (or client) here: its own process group, its
// standard output and error on one pipe, the pair in LINKDEAL_RUN_PAIR as a
// host script sets it.
bool startTest(const RunPair& pair, bool server, Child* child, std::string* err, int* spawnError) {
  Launch launch;
  launch.argv = server ? pair.server : pair.client;
  launch.stderrToOutput = true;
  launch.environment = {"LINKDEAL_RUN_PAIR=" + pair.src.port->getName() + " " +
                        pair.dst.port->getName()};
  return startChild(launch, child, err, spawnError);
}

// One test started here: the child, or why it did not start.
struct StartedTest {
  Child child;
  bool started = false;
  std::string err;
  int spawnError = 0;  // 0 with err: no pipe could be made
  double at = 0;       // when it started, seconds since the epoch
};

// Starts the server (or client) of each pair in which, from a few threads:
// a spawn waits for its child's exec, the most of what a test's start costs
// here, and on several cores several execs run at once.
std::vector<StartedTest> startTests(const std::vector<RunPair>& pairs,
                                    const std::vector<size_t>& which, bool server) {
  std::vector<StartedTest> tests(which.size());
  auto startFrom = [&](size_t first, size_t step) {
    for (size_t k = first; k < which.size(); k += step) {
      StartedTest& t = tests[k];
      t.started = startTest(pairs[which[k]], server, &t.child, &t.err, &t.spawnError);
      t.at = epochNow();
    }
  };
  const size_t threads = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 4, which.size() / 32 + 1});
  std::vector<std::thread> helpers;
  try {
    for (size_t h = 1; h < threads; ++h) helpers.emplace_back(startFrom, h, threads);
  } catch (const std::system_error&) {
    // No more threads: what the missing ones had to start is started below.
  }
  startFrom(0, threads);
  for (std::thread& t : helpers) t.join();
  for (size_t k = 0; k < which.size(); ++k)
    if (tests[k].at == 0) startFrom(k, which.size());
  return tests;
}

// The first (or last) line of output with text on it, for a message: a
// failing test program's first complaint names the cause, a hung one's last
// line how far it got.
std::string lineWithText(const std::string& output, bool first) {
  std::string found;
  for (size_t start = 0; start < output.size();) {
    size_t nl = output.find('\n', start);
    if (nl == std::string::npos) nl = output.size();
    std::string line = output.substr(start, nl - start);
    start = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    found = line.size() > 160 ? line.substr(0, 160) + "..." : line;
    if (first) break;
  }
  return found;
}

std::string withLine(std::string what, const std::string& output, bool first) {
  std::string line = lineWithText(output, first);
  return line.empty() ? what + ", printing nothing" : what + ": " + line;
}

// "@exit N" into status.
bool exitLine(std::string_view text, int* status) {
  if (!text.starts_with("@exit ")) return false;
  *status = std::atoi(std::string(text.substr(6)).c_str());
  return true;
}

}  // namespace

bool portActive(const std::string& state) {
  return state == "unknown" || state.find("ACTIVE") != std::string::npos;
}

bool probeHosts(
    const RunSettings& settings,
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, unsigned>>>>& hosts,
    std::vector<HostProbe>* probes, std::string* err) {
  probes->assign(hosts.size(), {});
  std::string dir = settings.logsDir + "/probe";
  if (!makeDir(dir, err)) return false;
  std::map<std::string, std::string> scripts;
  std::map<std::string, size_t> index;
  for (size_t h = 0; h < hosts.size(); ++h) {
    scripts[hosts[h].first] = probeScript(h, hosts[h].second);
    index[hosts[h].first] = h;
  }
  std::vector<Step> steps;
  if (settings.launcher.kind == LauncherKind::kLocal) {
    // Every "host" is this machine and the probes are shell builtins only:
    // one shell runs them all.
    std::string all;
    Step step;
    for (const auto& [host, script] : scripts) {
      all += script;
      step.hosts.push_back(host);
    }
    if (!writeFile(dir + "/probe.sh", all, err)) return false;
    step.launch = {hostLaunch(settings.launcher, ""), dir + "/probe.sh", dir + "/probe.err"};
    if (!scripts.empty()) steps.push_back(std::move(step));
  } else if (!makeSteps(settings, dir, "probe", scripts, &steps, err)) {
    return false;
  }
  std::vector<Child> children;
  auto onLine = [&](size_t, std::string_view line) {
    size_t tag;
    std::string_view text;
    if (!readTaggedLine(line, &tag, &text) || tag >= probes->size()) return;
    if (text == "alive") (*probes)[tag].answered = true;
    if (text.starts_with("state ")) (*probes)[tag].states.emplace_back(text.substr(6));
  };
  if (!startSteps(steps, &children, onLine, err)) return false;
  pumpChildren(children, Clock::now() + std::chrono::seconds(settings.timeout), onLine, nullptr);
  killChildren(children);
  for (size_t s = 0; s < steps.size(); ++s)
    for (const std::string& host : steps[s].hosts) {
      HostProbe& p = (*probes)[index[host]];
      p.launcherStatus = children[s].killed ? -1 : children[s].status;
      // A host that did not get through the whole list is not relied on.
      if (p.states.size() != hosts[index[host]].second.size()) p.answered = false;
    }
  return true;
}

bool runStage(const RunSettings& settings, StageRun* run, std::string* err) {
  std::vector<RunPair>& pairs = run->pairs;
  run->outcomes.assign(pairs.size(), {});
  std::vector<PairOutcome>& out = run->outcomes;
  std::string dir = settings.logsDir + "/stage-" + std::to_string(run->number);
  if (!makeDir(dir, err)) return false;
  // On this machine each test is started here, with no host shell between:
  // creating processes is what a large stage spends its start on.
  const bool direct = settings.launcher.kind == LauncherKind::kLocal;

  const uint32_t t = settings.timeout, d = settings.test.duration;
  std::vector<size_t> servers, clients;  // the pairs whose server (client) is started
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].leftOut.empty())
      servers.push_back(i);
    else
      out[i].reason = pairs[i].leftOut;
  }

  // What happens to each pair end, whether heard from a host script's tagged
  // lines or seen here.
  std::vector<char> serverDone(pairs.size(), 0);  // listening or ended
  size_t waitingFor = servers.size();
  auto serverSettled = [&](size_t i) {
    if (!serverDone[i] && (out[i].listening || out[i].serverStatus >= 0)) {
      serverDone[i] = 1;
      --waitingFor;
    }
  };
  auto serverOutput = [&](size_t i, std::string_view text) {
    out[i].serverOutput.append(text).push_back('\n');
    if (isBannerLine(text)) out[i].listening = true;
    serverSettled(i);
  };
  auto serverExit = [&](size_t i, int status) {
    out[i].serverStatus = status;
    serverSettled(i);
  };
  auto clientOutput = [&](size_t i, std::string_view text) {
    out[i].clientOutput.append(text).push_back('\n');
  };
  auto clientExit = [&](size_t i, int status) {
    out[i].clientStatus = status;
    out[i].end = epochNow();
  };
  auto output = [&](bool server, size_t i, std::string_view text) {
    server ? serverOutput(i, text) : clientOutput(i, text);
  };
  auto exited = [&](bool server, size_t i, int status) {
    server ? serverExit(i, status) : clientExit(i, status);
  };

  // Each child is a launcher (its lines tagged with their pair) or one
  // pair end's test.
  struct Role {
    bool server = true;
    size_t pair = SIZE_MAX;  // SIZE_MAX: a launcher
  };
  std::vector<Child> all;  // servers first, the clients after them
  std::vector<Role> roles;
  auto onLine = [&](size_t child, std::string_view line) {
    const Role r = roles[child];
    if (r.pair != SIZE_MAX) return output(r.server, r.pair, line);
    size_t tag;
    std::string_view text;
    int status;
    if (!readTaggedLine(line, &tag, &text) || tag >= pairs.size()) return;
    if (text == "@start") {
      if (!r.server) out[tag].start = epochNow();
    } else if (exitLine(text, &status)) {
      exited(r.server, tag, status);
    } else {
      output(r.server, tag, text);
    }
  };
  auto onEnd = [&](size_t child) {
    const Role r = roles[child];
    if (r.pair == SIZE_MAX) return;
    // The blank line a host script ends each output with, so that the logs
    // read the same whichever way the test ran.
    if (!all[child].unendedLine) output(r.server, r.pair, "");
    exited(r.server, r.pair, all[child].status);
  };

  // Starts the servers (or clients) of the given pairs: each test here, or
  // one launcher per host (or for all hosts) with its script.
  auto start = [&](bool server, const std::vector<size_t>& which) {
    if (direct) {
      // In batches, with a look at what the tests started already printed
      // between two, so that one that ends while others still start has its
      // end taken when it ends.
      constexpr size_t kBatch = 64;
      std::string fatal;
      for (size_t from = 0; from < which.size() && fatal.empty(); from += kBatch) {
        const std::vector<size_t> batch(which.begin() + from,
                                        which.begin() + std::min(which.size(), from + kBatch));
        std::vector<StartedTest> tests = startTests(pairs, batch, server);
        for (size_t k = 0; k < batch.size(); ++k) {
          StartedTest& t = tests[k];
          const size_t i = batch[k];
          if (t.started) {
            all.push_back(t.child);
            roles.push_back({server, i});
            if (!server) out[i].start = t.at;
          } else if (t.spawnError) {
            // The test's own failure, with the status a shell gives a
            // command it cannot run.
            output(server, i, t.err);
            exited(server, i, t.spawnError == ENOENT ? 127 : 126);
          } else if (fatal.empty()) {
            fatal = t.err;
          }
        }
        pumpChildren(all, Clock::now(), onLine, nullptr, onEnd);
      }
      if (!fatal.empty()) *err = fatal;
      return fatal.empty();
    }
    std::map<std::string, std::vector<ScriptCommand>> commands;
    for (size_t i : which) {
      const RunPair& p = pairs[i];
      commands[server ? p.dst.host : p.src.host].push_back(
          {i, p.src.port->getName() + " " + p.dst.port->getName(), server ? p.server : p.client});
    }
    std::string title =
        "stage " + std::to_string(run->number) + (server ? ", servers on " : ", clients on ");
    std::map<std::string, std::string> scripts;
    for (const auto& [host, list] : commands)
      scripts[host] = hostScript(title + host, list, watchdogSeconds(settings, server));
    std::vector<Step> steps;
    if (!makeSteps(settings, dir, server ? "servers" : "clients", scripts, &steps, err))
      return false;
    roles.resize(all.size() + steps.size(), {server, SIZE_MAX});
    return startSteps(steps, &all, onLine, err);
  };

  // 1. Every server, then the wait until each listens or has failed.
  if (!start(true, servers)) {
    killChildren(all);
    return false;
  }
  pumpChildren(
      all, Clock::now() + std::chrono::seconds(t), onLine, [&] { return waitingFor == 0; }, onEnd);

  // 2. A client for every listening server.
  for (size_t i : servers) {
    if (out[i].listening) {
      clients.push_back(i);
      continue;
    }
    out[i].reason = out[i].serverStatus >= 0
                        ? withLine("server exited with status " +
                                       std::to_string(out[i].serverStatus) + " before listening",
                                   out[i].serverOutput, true)
                        : "server not listening after " + std::to_string(t) + " s";
  }
  // 3. Servers and clients read together until the clients end, or their time
  // is up; then the servers' own reports, for as long as they take to come.
  const size_t firstClient = all.size();
  if (!start(false, clients)) {
    killChildren(all);
    return false;
  }
  auto clientsEnded = [&] {
    for (size_t c = firstClient; c < all.size(); ++c)
      if (!all[c].ended) return false;
    return true;
  };
  pumpChildren(all, Clock::now() + std::chrono::seconds(d + 2 + t), onLine, clientsEnded, onEnd);
  auto serversReported = [&] {
    for (size_t i = 0; i < pairs.size(); ++i)
      if (out[i].clientStatus == 0 && out[i].listening && out[i].serverStatus < 0) return false;
    return true;
  };
  pumpChildren(all, Clock::now() + std::chrono::seconds(t), onLine, serversReported, onEnd);
  killChildren(all);

  // 4. Each pair's outcome, and its logs.
  for (size_t i = 0; i < pairs.size(); ++i) {
    PairOutcome& o = out[i];
    if (!pairs[i].leftOut.empty()) continue;
    BandwidthTable server = parseBandwidthTable(o.serverOutput);
    if (server.found && server.gbits) o.serverGbps = server.average;
    if (o.listening) {
      BandwidthTable client = parseBandwidthTable(o.clientOutput);
      if (client.found && client.gbits) o.clientGbps = client.average;
      if (o.clientStatus < 0) {
        o.timedOut = true;
        o.reason = withLine("client did not end within " + std::to_string(d + 2 + t) + " s",
                            o.clientOutput, false);
      } else if (o.clientStatus != 0) {
        o.reason = withLine("client exited with status " + std::to_string(o.clientStatus),
                            o.clientOutput, true);
      } else if (!client.found) {
        o.reason = "client printed no result table";
      } else if (!client.gbits) {
        o.reason = "client reported MB/sec, not Gb/sec";
      } else {
        o.measured = true;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/pair-%04zu", i + 1);
    o.serverLog = dir + name + ".server.log";
    if (!writeFile(o.serverLog, o.serverOutput, err)) return false;
    if (!o.listening) continue;
    o.clientLog = dir + name + ".client.log";
    if (!writeFile(o.clientLog, o.clientOutput, err)) return false;
  }
  return !interrupted() || (*err = "interrupted", false);
}
