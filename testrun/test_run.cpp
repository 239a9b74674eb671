/*
 * Drives a whole test run. It checks that no output, and not the logs folder, overlaps an input.
 * It then reads the fabric, host map and pair plans, places each stage's pairs and builds their
 * commands. After that it either writes a dry-run script, or probes the hosts, runs the stages one
 * after another, writes the results and optionally runs linkdeal-check on them. Pairs drop out at
 * three points (placement, probing and running), and each sets a reason that the stage's warnings
 * print. Every exit path returns one of the kRun status codes.
 */
#include "testrun/test_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "cli/console.h"
#include "cli/outputs.h"
#include "fabric/dumps/readers.h"
#include "pairs/pairs_reader.h"
#include "testrun/dry_run.h"
#include "testrun/processes.h"
#include "testrun/run_records.h"
#include "testrun/stage_runner.h"

namespace {

// The flush makes the message appear before the caller returns kRunCannot from runTests.
int cannotRun(const std::string& message) {
  std::fprintf(stderr, "linkdeal-run: %s\n", message.c_str());
  std::fflush(stderr);
  return kRunCannot;
}

// Each path is kept with the option that gave it, so a clash message can name that option. Empty
// paths stay in the list, and the logs check below skips them.
std::vector<InputFile> inputFiles(const TestRunOptions& o) {
  std::vector<InputFile> inputs = {
      {"-l", o.lstFile}, {"-f", o.fdbsFile}, {"-P", o.plftFile}, {"--map", o.mapFile}};
  for (const std::string& file : o.pairsFiles) inputs.push_back({"PAIRS", file});
  return inputs;
}

// The outputs that must never be an input, and the logs folder that must
// hold none.
std::string outputProblem(const TestRunOptions& o) {
  std::vector<InputFile> inputs = inputFiles(o);
  std::vector<std::pair<const char*, std::string>> outputs = {
      {"-o", o.resultsFile}, {"--jsonl", o.jsonlFile}, {"--dry-run", o.dryRunFile}};
  for (const auto& [option, path] : outputs) {
    if (path.empty()) continue;
    // A non-null option from inputAt marks the input found at that path.
    if (InputFile in = inputAt(path, inputs); in.option)
      return std::string(option) + " " + path + " is an input of this run (" + in.option + " " +
             in.path + ")";
  }
  std::error_code ec;
  // Both sides are made weakly canonical, so relative forms and symlinked parts compare equal even
  // when the folder does not exist yet.
  std::filesystem::path logs = std::filesystem::weakly_canonical(o.logsDir, ec);
  for (const InputFile& in : inputs) {
    if (in.path.empty()) continue;
    std::filesystem::path p = std::filesystem::weakly_canonical(in.path, ec);
    // The paths are compared component by component, and the logs path is a prefix when it runs
    // out first. Example: logs /data/logs clashes with /data/logs/a.lst, but not with
    // /data/logs2/a.lst, which differs at its second component.
    auto [a, b] = std::mismatch(logs.begin(), logs.end(), p.begin(), p.end());
    if (a == logs.end())
      return "--logs " + o.logsDir + " holds an input of this run (" + in.option + " " + in.path +
             ")";
  }
  return "";
}

// Mode "w" truncates the file. A short fwrite and a failing fclose both count as failure, with
// errno as the reason.
bool writeOutput(const std::string& path, const std::string& text, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "w");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) *err = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

// Leaves out the pairs with an end on a host that did not answer or on a
// port that is not active, saying which.
void leaveOutDead(const RunSettings& settings, std::vector<StageRun>& stages, std::string* err,
                  bool* ok) {
  // Each host's distinct (device, port) pairs come from the pairs not yet left out, in order of
  // first appearance. That order is the one the probe's states come back in.
  std::map<std::string, std::vector<std::pair<std::string, unsigned>>> wanted;
  for (const StageRun& s : stages)
    for (const RunPair& p : s.pairs) {
      if (!p.leftOut.empty()) continue;
      for (const PairEnd* e : {&p.src, &p.dst}) {
        auto& ports = wanted[e->host];
        std::pair<std::string, unsigned> port{e->device, e->ibPort};
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
      }
    }
  // The map's sorted order becomes an index, so probes[h] answers for hosts[h].
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, unsigned>>>> hosts(
      wanted.begin(), wanted.end());
  std::vector<HostProbe> probes;
  *ok = probeHosts(settings, hosts, &probes, err);
  if (!*ok) return;

  std::map<std::pair<std::string, std::pair<std::string, unsigned>>, std::string> down;
  std::map<std::string, std::string> dead;
  size_t unknown = 0;
  for (size_t h = 0; h < hosts.size(); ++h) {
    const std::string& host = hosts[h].first;
    // A host whose probe stopped partway counts as not answering. The message gives the launcher's
    // exit status when it ended by itself, and the timeout when it was killed.
    if (!probes[h].answered) {
      dead[host] = "host " + host + " did not answer" +
                   (probes[h].launcherStatus >= 0
                        ? " (launcher exit status " + std::to_string(probes[h].launcherStatus) + ")"
                        : " within " + std::to_string(settings.timeout) + " s");
      printLine("-W- " + dead[host] + ": its pairs are left out");
      continue;
    }
    for (size_t k = 0; k < hosts[h].second.size(); ++k) {
      // An answered host reported one state per port it was asked about, so k stays in range.
      const std::string& state = probes[h].states[k];
      const auto& port = hosts[h].second[k];
      // An unknown state passes as active, but it is counted for the warning below.
      if (state == "unknown") ++unknown;
      if (portActive(state)) continue;
      std::string where = host + " " + (port.first.empty() ? "(first device)" : port.first) +
                          " port " + std::to_string(port.second);
      down[{host, port}] = where + " is " + state;
      printLine("-W- " + where + " is " + state + ", not ACTIVE: its pairs are left out");
    }
  }
  if (unknown)
    printLine("-W- no state file (/sys/class/infiniband/DEV/ports/N/state) for " +
              std::to_string(unknown) + " of the ports probed: run as if active");
  for (StageRun& s : stages)
    for (RunPair& p : s.pairs) {
      if (!p.leftOut.empty()) continue;
      for (const PairEnd* e : {&p.src, &p.dst}) {
        // For one end, a down port's reason overwrites a dead host's reason. The loop stops at the
        // first end that has a reason, so a failing source hides a failing destination.
        if (auto it = dead.find(e->host); it != dead.end()) p.leftOut = it->second;
        if (auto it = down.find({e->host, {e->device, e->ibPort}}); it != down.end())
          p.leftOut = it->second;
        if (!p.leftOut.empty()) break;
      }
    }
}

// linkdeal-check beside this program, else the one on PATH.
std::string checkProgram() {
  std::error_code ec;
  // On Linux this link names this program's own file. If it cannot be read, or no executable
  // linkdeal-check sits beside it, the bare name is used.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path beside = self.parent_path() / "linkdeal-check";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "linkdeal-check";
}

// Runs linkdeal-check --results on the results and prints its report;
// returns its exit status (2 when it could not be started).
int runCheck(const TestRunOptions& o) {
  Launch launch;
  launch.argv = {checkProgram(), "-l", o.lstFile, "-f", o.fdbsFile};
  if (!o.plftFile.empty()) launch.argv.insert(launch.argv.end(), {"-P", o.plftFile});
  // The LMC goes in as -m, and the pairs files come last as plain arguments.
  launch.argv.insert(launch.argv.end(), {"-m", std::to_string(o.lmc), "--results", o.resultsFile});
  launch.argv.insert(launch.argv.end(), o.pairsFiles.begin(), o.pairsFiles.end());
  // Its FILE:LINE messages go to this program's standard error.
  launch.sharedStderr = true;
  std::vector<Child> check(1);
  std::string err;
  if (!startChild(launch, &check[0], &err)) {
    printLine("-E- " + err);
    return kRunCannot;
  }
  // With no deadline, this waits as long as the check runs, printing each of its output lines.
  pumpChildren(
      check, Clock::time_point::max(), [](size_t, std::string_view line) { printLine(line); },
      nullptr);
  killChildren(check);
  return check[0].status;
}

}  // namespace

int runTests(const TestRunOptions& o) {
  // This runs before anything is read or written, so a clash never overwrites an input.
  if (std::string problem = outputProblem(o); !problem.empty()) return cannotRun(problem);
  RunSettings settings;
  std::string err;
  if (!parseLauncher(o.launcher, &settings.launcher, &err)) return cannotRun(err);
  if (!o.device.empty() && !usableName(o.device))
    return cannotRun("--device '" + o.device + "' is no device name");
  settings.test.duration = o.duration;
  settings.test.size = o.size;
  settings.test.basePort = o.basePort;
  // With the local launcher every host is this machine, so TCP ports must be unique across all
  // pairs, not per host.
  settings.test.oneMachine = settings.launcher.kind == LauncherKind::kLocal;
  settings.timeout = o.timeout;
  settings.logsDir = o.logsDir;

  // The fabric for the node descriptions, the map, and the plan.
  IBFabric fabric;
  if (!readLstFile(fabric, o.lstFile, &err)) return cannotRun(err);
  EndpointIndex endpoints(fabric);
  HostMap map;
  if (!o.mapFile.empty() && !readHostMap(o.mapFile, endpoints, &map, &err)) return cannotRun(err);
  PairPlan plan;
  for (const std::string& file : o.pairsFiles)
    if (!readPairsFile(file, endpoints, o.lmc, &plan, &err)) return cannotRun(err);

  // Every pair end on its host, device and port, with its commands.
  std::vector<StageRun> stages;
  for (const Stage& stage : plan.stages) {
    StageRun run;
    run.number = stage.number;
    run.pairs = placeStage(stage, map, o.device);
    // Ports count from basePort again in each stage, because stages run one after another.
    if (!prepareCommands(run.pairs, settings.test, &err)) return cannotRun(err);
    stages.push_back(std::move(run));
  }
  for (const StageRun& s : stages)
    for (const RunPair& p : s.pairs)
      if (!p.leftOut.empty()) printLine("-W- left out: " + p.leftOut);

  // A dry run stops after placement, before any host is probed, and reports success.
  if (!o.dryRunFile.empty()) {
    if (!writeOutput(o.dryRunFile, dryRunScript(settings, stages), &err)) return cannotRun(err);
    printLine("-I- Wrote the run of " + std::to_string(stages.size()) +
              " stages into: " + o.dryRunFile);
    return kRunAllMeasured;
  }

  // The hosts first: pairs on one that is dead, or on a port that is down, stay out.
  catchInterrupts();
  // Each started child holds open descriptors, and a large stage starts many children at once.
  raiseOpenFileLimit();
  bool ok;
  // The hosts of all stages are probed once, up front, not once per stage.
  leaveOutDead(settings, stages, &err, &ok);
  if (!ok) return cannotRun(err);

  // Progress lines go out only when standard error is a terminal.
  const bool progress = isatty(2);
  size_t measured = 0, failed = 0;
  for (size_t k = 0; k < stages.size(); ++k) {
    StageRun& s = stages[k];
    printLine("-I- Stage " + std::to_string(s.number) + ": " + std::to_string(s.pairs.size()) +
              (s.pairs.size() == 1 ? " pair" : " pairs"));
    // A failing stage ends the run at once, before any results file is written.
    if (!runStage(settings, &s, &err)) return cannotRun(err);
    size_t stageMeasured = 0;
    double first = 0, last = 0, ended = 0;
    for (size_t i = 0; i < s.pairs.size(); ++i) {
      const PairOutcome& out = s.outcomes[i];
      if (out.measured) ++stageMeasured;
      if (!out.measured)
        printLine("-W- Stage " + std::to_string(s.number) + " " + s.pairs[i].src.port->getName() +
                  " " + s.pairs[i].dst.port->getName() + " failed: " + out.reason);
      // A start of 0 means the client never started, so that pair stays out of the start spread.
      if (out.start > 0) {
        first = first == 0 ? out.start : std::min(first, out.start);
        last = std::max(last, out.start);
      }
      ended = std::max(ended, out.end);
    }
    measured += stageMeasured;
    failed += s.pairs.size() - stageMeasured;
    char spread[128] = "";
    // Example: clients started at 100.0 and 100.3 s and the last one ended at 110.5 s. This prints
    // "within 0.30 s" and "10.50 s after the first started".
    if (first > 0)
      std::snprintf(
          spread, sizeof spread,
          "; clients started within %.2f s, the last ended %.2f s after the first started",
          last - first, ended - first);
    printLine("-I- Stage " + std::to_string(s.number) + ": " + std::to_string(stageMeasured) +
              " measured, " + std::to_string(s.pairs.size() - stageMeasured) + " failed" + spread);
    if (progress) {
      std::fprintf(stderr, "linkdeal-run: stage %zu of %zu done: %zu measured, %zu failed\n", k + 1,
                   stages.size(), stageMeasured, s.pairs.size() - stageMeasured);
      std::fflush(stderr);
    }
  }

  // Results are written only after every stage has run.
  if (!writeOutput(o.resultsFile, resultsText(stages), &err)) return cannotRun(err);
  if (!o.jsonlFile.empty() && !writeOutput(o.jsonlFile, jsonLines(stages), &err))
    return cannotRun(err);
  printLine("-I- Wrote " + std::to_string(measured) + " results (" + std::to_string(failed) +
            " pairs failed) into: " + o.resultsFile);

  int status = failed ? kRunSomeFailed : kRunAllMeasured;
  if (o.thenCheck) {
    int check = runCheck(o);
    // The check's 1 (a stage that does not hold) and 3 (slow pairs) are
    // findings of the run; its 2 is a check that could not run.
    if (check != 0) status = check == 2 ? kRunCannot : std::max(status, kRunSomeFailed);
  }
  return status;
}
