/*
 * Turns a stage's planned pairs into runnable pairs and then into ib_write_bw command lines.
 * placeStage resolves both ends of each pair to a host, device and port, and records why a pair
 * with an unplaced end is left out. prepareCommands must run after it: it skips the left-out
 * pairs, gives each remaining server its own TCP port, and builds matching server and client
 * argument lists that share that port.
 */
#include "testrun/stage_pairs.h"

#include <functional>
#include <unordered_map>

#include "fabric/guid_index.h"

std::vector<RunPair> placeStage(const Stage& stage, const HostMap& map,
                                const std::string& defaultDevice) {
  std::vector<RunPair> pairs;
  pairs.reserve(stage.pairs.size());
  for (const PlanPair& p : stage.pairs) {
    RunPair r;
    r.src = resolvePairEnd(p.src, map, defaultDevice);
    r.dst = resolvePairEnd(p.dst, map, defaultDevice);
    r.dlid = p.lid;
    // Only one problem is kept: when the source has no host its problem is recorded, even if the
    // destination failed too.
    if (r.src.host.empty())
      r.leftOut = r.src.problem;
    else if (r.dst.host.empty())
      r.leftOut = r.dst.problem;
    pairs.push_back(std::move(r));
  }
  return pairs;
}

namespace {

// The options server and client share, as ib_write_bw wants them equal.
std::vector<std::string> commonArgs(const PairEnd& end, unsigned tcpPort,
                                    const TestSettings& settings) {
  std::vector<std::string> args = {"ib_write_bw"};
  if (!end.device.empty()) {
    args.push_back("-d");
    args.push_back(end.device);
  }
  args.insert(args.end(), {"-i", std::to_string(end.ibPort), "-p", std::to_string(tcpPort), "-D",
                           std::to_string(settings.duration), "-F", "--report_gbits"});
  if (settings.size) {
    args.push_back("-s");
    args.push_back(std::to_string(settings.size));
  }
  return args;
}

}  // namespace

bool prepareCommands(std::vector<RunPair>& pairs, const TestSettings& settings, std::string* err) {
  // Host names come from descriptions: keyed hashing, as for node names.
  std::unordered_map<std::string, unsigned, NameHash, std::equal_to<>> serversOnHost;
  unsigned onMachine = 0;
  for (RunPair& p : pairs) {
    if (!p.leftOut.empty()) continue;
    // Offsets count per destination host, since servers on different hosts may share a port. With
    // one machine, a single counter spans all pairs. Example: with basePort 20000, two servers on
    // host A get 20000 and 20001, and the first on host B gets 20000.
    unsigned offset = settings.oneMachine ? onMachine++ : serversOnHost[p.dst.host]++;
    // Example: with basePort 65530, offsets 0 to 5 fit, but a seventh server on one host would
    // need 65536 and the whole stage is refused.
    if (settings.basePort + offset > 65535) {
      *err = "too many servers on " + (settings.oneMachine ? "this machine" : p.dst.host) +
             " for TCP ports from " + std::to_string(settings.basePort) + " (see --base-port)";
      return false;
    }
    p.tcpPort = settings.basePort + offset;
    p.server = commonArgs(p.dst, p.tcpPort, settings);
    p.client = commonArgs(p.src, p.tcpPort, settings);
    // A dlid of 0 adds no --dlid option.
    if (p.dlid) {
      p.client.push_back("--dlid");
      p.client.push_back(std::to_string(p.dlid));
    }
    // The server's host is the client's last argument, after every option; when every host is this
    // machine it is localhost.
    p.client.push_back(settings.oneMachine ? "localhost" : p.dst.host);
  }
  return true;
}
