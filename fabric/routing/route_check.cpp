// Host-to-host route check over the forwarding tables.
//
// A packet's next hop depends only on the switch it is in, the table its
// ingress port selects and the destination LID. So per destination, each
// (switch, table) state has one outcome, whichever source reached it: the
// check remembers that outcome and costs about states x destinations rather
// than sources x destinations x path length.
//
// Tables are indexed by LID, so the check first visits the destinations in
// LID order, 64 LIDs at a time: one pass over each state's 64 table bytes
// says where it sends each, and which states deliver which of the 64 is
// propagated back from the hops that deliver, as bits. Only the destinations
// found broken are visited again, in host order, for the lines.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fabric/routing/route_check.h"

#include "fabric/fabric.h"
#include "fabric/routing/forwarding_states.h"
#include "fabric/routing/route_walk.h"

namespace {

constexpr size_t kShownLines = 20;
constexpr uint32_t kNoState = UINT32_MAX;

enum Status : uint8_t { kInProgress, kComplete, kBroken };

class RouteChecker {
 public:
  RouteChecker(IBFabric& fabric, unsigned threads)
      : fabric_(fabric), states_(fabric), threads_(threads) {
    size_t states = states_.size();
    epoch_.assign(states, 0);
    status_.assign(states, kInProgress);
    failedAt_.assign(states, kNoState);
    std::vector<bool> entryListed(states);
    sourcesAt_.assign(states, 0);

    for (IBPort& port : fabric.ports()) {
      if (port.owner->isSwitch() || !port.remote || port.baseLid == 0) continue;
      hosts_.push_back(&port);
      uint32_t entry = kNoState;
      if (port.remote->owner->isSwitch()) entry = states_.stateFor(*port.remote);
      hostEntry_.push_back(entry);
      if (entry == kNoState) {
        ++cabledToHost_;
      } else {
        ++sourcesAt_[entry];
        if (!entryListed[entry]) {
          entryListed[entry] = true;
          entries_.push_back(entry);
        }
      }
    }
  }

  // Counts the missing routes. While wantLines() says so, also calls
  // broken(source, destination, reason text, where it stopped) for each, destinations in host
  // order; after that a destination's broken routes are only counted, by
  // entry state, so a fabric where nothing is routed costs no more than one
  // where everything is.
  template <typename WantLines, typename OnBroken>
  size_t run(WantLines&& wantLines, OnBroken&& broken) {
    // Pass 1, in LID order: which destinations have broken routes, and how
    // many; one at a time only those the blocks leave over.
    std::vector<size_t> brokenTo(hosts_.size(), 0);
    std::vector<bool> anyBroken(hosts_.size(), false);
    std::vector<uint32_t> byLid;
    checkInBlocks(brokenTo, anyBroken, byLid);
    std::stable_sort(byLid.begin(), byLid.end(), [&](uint32_t a, uint32_t b) {
      return hosts_[a]->baseLid < hosts_[b]->baseLid;
    });
    // Entry states in state order here: whether a route breaks does not
    // depend on the order, only which state a loop is reported at does.
    std::vector<uint32_t> entriesInOrder = entries_;
    std::sort(entriesInOrder.begin(), entriesInOrder.end());
    for (uint32_t d : byLid) {
      if (!evaluateAll(*hosts_[d], entriesInOrder)) continue;
      anyBroken[d] = true;
      brokenTo[d] = countBroken(d, [&](uint32_t e) { return status_[e] == kBroken; });
    }

    // Pass 2, in host order: the lines, then only the counts.
    size_t total = 0;
    for (size_t d = 0; d < hosts_.size(); ++d) {
      if (!anyBroken[d]) continue;
      if (!wantLines()) {
        total += brokenTo[d];
        continue;
      }
      const IBPort* dst = hosts_[d];
      evaluateAll(*dst, entries_);
      for (size_t s = 0; s < hosts_.size(); ++s) {
        if (s == d) continue;
        const IBPort* src = hosts_[s];
        uint32_t entry = hostEntry_[s];
        if (entry == kNoState) {
          if (src->remote != dst) {
            RouteWalk cabled;
            cabled.end = RouteEnd::kArrived;
            cabled.arrived = src->remote;
            broken(*src, *dst, describeRouteWalk(cabled, *src, *dst), cabled);
            ++total;
          }
        } else if (status_[entry] == kBroken) {
          const uint32_t at = failedAt_[entry];
          const RouteWalk end = routeEndAt(states_.node(at), states_.table(at), dst->baseLid);
          broken(*src, *dst, describeRouteWalk(end, *src, *dst), end);
          ++total;
        }
      }
    }
    return total;
  }

 private:
  // Broken routes towards hosts_[d], given which entry states' routes to it
  // break: the sources of every broken entry state, and the sources cabled to
  // a host other than the destination.
  template <typename Broken>
  size_t countBroken(size_t d, Broken&& broken) const {
    size_t count = 0;
    for (uint32_t e : entries_)
      if (broken(e)) count += sourcesAt_[e];
    if (hostEntry_[d] != kNoState) {
      count -= broken(hostEntry_[d]);  // the destination is no source of its own
      return count + cabledToHost_;
    }
    const IBPort* peer = hosts_[d]->remote;  // cabled straight to the destination: complete
    bool peerIsSource = !peer->owner->isSwitch() && peer->baseLid != 0;
    return count + cabledToHost_ - 1 - peerIsSource;
  }

  bool known(uint32_t state) const { return epoch_[state] == epoch_now_; }

  // Outcomes of hop() besides a next state.
  static constexpr uint32_t kArrived = UINT32_MAX - 1;
  static constexpr uint32_t kDeadEnd = UINT32_MAX - 2;

  uint32_t portIndex(const IBPort& p) const {
    return static_cast<uint32_t>(&p - fabric_.ports().data());
  }

  // The state after one hop from state towards lid, whose owner is the host
  // port with index dst; kArrived there, kDeadEnd at a dead end or another
  // host.
  uint32_t hop(uint32_t state, uint16_t lid, uint32_t dst) const {
    const uint32_t to = states_.hop(state, lid);
    if (to == ForwardingStates::kDeadEnd) return kDeadEnd;
    if (to & ForwardingStates::kHostBit)
      return (to & ~ForwardingStates::kHostBit) == dst ? kArrived : kDeadEnd;
    return to;
  }

  // Pass 1 for 64 LIDs at a time. Bit k of delivers[s] says that the route
  // from state s delivers LID base + k to the one host whose base LID it is:
  // set where the hop itself arrives, then carried back along the hops until
  // nothing changes (a loop never gains a bit). Hosts sharing a base LID, and
  // blocks that take too many sweeps (routes through long chains of
  // switches), are left in rest for the one-at-a-time walk. Blocks are
  // independent: they are shared out among threads, and their findings taken
  // in block order, so the outcome is the one of a single thread.
  void checkInBlocks(std::vector<size_t>& brokenTo, std::vector<bool>& anyBroken,
                     std::vector<uint32_t>& rest) {
    hostOfLid_.assign(size_t{1} << 16, kNone);
    for (uint32_t d = 0; d < hosts_.size(); ++d) {
      int32_t& h = hostOfLid_[hosts_[d]->baseLid];
      h = h == kNone ? static_cast<int32_t>(d) : kShared;
    }
    for (uint32_t d = 0; d < hosts_.size(); ++d)
      if (hostOfLid_[hosts_[d]->baseLid] == kShared) rest.push_back(d);

    const uint32_t numBlocks = static_cast<uint32_t>(hostOfLid_.size() / 64);
    std::vector<BlockFindings> found(numBlocks);
    std::atomic<uint32_t> nextBlock{0};
    auto work = [&] {
      BlockScratch scratch(static_cast<uint32_t>(states_.size()));
      for (uint32_t b; (b = nextBlock.fetch_add(1)) < numBlocks;)
        checkBlock(b * 64, scratch, found[b]);
    };
    // Small fabrics are not worth a thread.
    const unsigned threads = states_.size() * hosts_.size() < (size_t{1} << 20)
                                 ? 1
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();

    for (const BlockFindings& f : found) {
      rest.insert(rest.end(), f.unsettled.begin(), f.unsettled.end());
      for (const auto& [d, count] : f.broken) {
        anyBroken[d] = true;
        brokenTo[d] = count;
      }
    }
  }

  static constexpr int32_t kNone = -1, kShared = -2;

  struct BlockFindings {
    std::vector<uint32_t> unsettled;                  // hosts left for the walk
    std::vector<std::pair<uint32_t, size_t>> broken;  // host, routes to it broken
  };
  struct Edge {
    uint32_t next;  // the state the LIDs go on to
    uint64_t lids;
  };
  struct BlockScratch {
    explicit BlockScratch(uint32_t numStates) : delivers(numStates), firstEdge(numStates + 1) {}
    std::vector<uint64_t> delivers;
    std::vector<uint32_t> firstEdge;
    std::vector<Edge> edges;
    std::array<uint64_t, 256> byPort{};
    std::array<uint8_t, 64> touched;
  };

  void checkBlock(uint32_t base, BlockScratch& w, BlockFindings& found) const {
    constexpr int kMaxSweeps = 32;
    uint64_t targets = 0;
    for (uint32_t k = 0; k < 64; ++k) targets |= uint64_t{hostOfLid_[base + k] >= 0} << k;
    if (targets == 0) return;
    const uint32_t numStates = static_cast<uint32_t>(states_.size());
    w.edges.clear();
    for (uint32_t s = 0; s < numStates; ++s) {
      w.firstEdge[s] = static_cast<uint32_t>(w.edges.size());
      unsigned numTouched = 0;
      for (uint64_t left = targets; left; left &= left - 1) {
        const int k = __builtin_ctzll(left);
        const uint8_t port = states_.egress(s, static_cast<uint16_t>(base + k));
        if (w.byPort[port] == 0) w.touched[numTouched++] = port;
        w.byPort[port] |= uint64_t{1} << k;
      }
      uint64_t arrived = 0;
      for (unsigned i = 0; i < numTouched; ++i) {
        const uint8_t port = w.touched[i];
        const uint64_t lids = w.byPort[port];
        w.byPort[port] = 0;
        const uint32_t to = states_.lead(s, port);
        if (to == ForwardingStates::kDeadEnd) continue;
        if (!(to & ForwardingStates::kHostBit)) {
          w.edges.push_back({to, lids});
          continue;
        }
        for (uint64_t left = lids; left; left &= left - 1) {
          const int k = __builtin_ctzll(left);
          const IBPort& dst = *hosts_[static_cast<size_t>(hostOfLid_[base + k])];
          if ((to & ~ForwardingStates::kHostBit) == portIndex(dst)) arrived |= uint64_t{1} << k;
        }
      }
      w.delivers[s] = arrived;
    }
    w.firstEdge[numStates] = static_cast<uint32_t>(w.edges.size());

    bool settled = false;
    for (int sweep = 0; sweep < kMaxSweeps && !settled; ++sweep) {
      settled = true;
      for (uint32_t s = 0; s < numStates; ++s) {
        uint64_t bits = w.delivers[s];
        for (uint32_t e = w.firstEdge[s]; e < w.firstEdge[s + 1]; ++e)
          bits |= w.edges[e].lids & w.delivers[w.edges[e].next];
        if (bits != w.delivers[s]) {
          w.delivers[s] = bits;
          settled = false;
        }
      }
    }
    if (!settled) {
      for (uint64_t left = targets; left; left &= left - 1)
        found.unsettled.push_back(static_cast<uint32_t>(hostOfLid_[base + __builtin_ctzll(left)]));
      return;
    }

    uint64_t everyEntry = ~uint64_t{0};
    for (uint32_t e : entries_) everyEntry &= w.delivers[e];
    for (uint64_t left = targets; left; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      const uint32_t d = static_cast<uint32_t>(hostOfLid_[base + k]);
      if (cabledToHost_ == 0 && ((everyEntry >> k) & 1)) continue;
      found.broken.emplace_back(
          d, countBroken(d, [&](uint32_t e) { return !((w.delivers[e] >> k) & 1); }));
    }
  }

  // Evaluates the entry states for dst afresh; true when some route to dst
  // is broken (a source cabled to another host always is).
  bool evaluateAll(const IBPort& dst, const std::vector<uint32_t>& entries) {
    ++epoch_now_;
    bool anyBroken = cabledToHost_ > 0;
    for (uint32_t e : entries) anyBroken |= evaluate(e, dst) == kBroken;
    return anyBroken;
  }

  // The outcome of a packet for dst in the given state. Walks with an explicit
  // stack: routes through thousands of switches must not exhaust the call
  // stack, and states still on the stack mark a loop.
  Status evaluate(uint32_t start, const IBPort& dst) {
    if (known(start)) return static_cast<Status>(status_[start]);
    const uint16_t lid = dst.baseLid;
    const uint32_t dstIndex = portIndex(dst);
    stack_.clear();
    stack_.push_back(start);
    epoch_[start] = epoch_now_;
    status_[start] = kInProgress;
    while (!stack_.empty()) {
      uint32_t state = stack_.back();
      uint32_t next = hop(state, lid, dstIndex);
      if (next < kDeadEnd && !known(next)) {
        epoch_[next] = epoch_now_;
        status_[next] = kInProgress;
        stack_.push_back(next);
        continue;
      }
      if (next == kDeadEnd) {  // routeEndAt says why
        status_[state] = kBroken;
        failedAt_[state] = state;
      } else if (next == kArrived) {
        status_[state] = kComplete;
      } else if (status_[next] == kInProgress) {
        status_[state] = kBroken;
        failedAt_[state] = state;
      } else {
        status_[state] = status_[next];
        failedAt_[state] = failedAt_[next];
      }
      stack_.pop_back();
    }
    return static_cast<Status>(status_[start]);
  }

  IBFabric& fabric_;
  ForwardingStates states_;

  // Per-state outcome for the current destination; valid where epoch_ matches.
  uint32_t epoch_now_ = 0;
  std::vector<uint32_t> epoch_;
  std::vector<uint8_t> status_;
  std::vector<uint32_t> failedAt_;  // the dead-end state a broken state leads to
  std::vector<uint32_t> stack_;

  std::vector<const IBPort*> hosts_;
  std::vector<uint32_t> hostEntry_;  // state a host's packets start in, or kNoState
  size_t cabledToHost_ = 0;
  std::vector<uint32_t> entries_;   // distinct entry states
  std::vector<size_t> sourcesAt_;   // hosts whose packets start in each state
  std::vector<int32_t> hostOfLid_;  // host index by base LID, kNone or kShared
  unsigned threads_;                // for the first pass; 0: by the fabric's size
};

// infiniband-diags 44.0's dump_fts and ibroute leave out the LID equal to the
// upper bound of their "Unicast lids [0x..-0xN]" header when it is a multiple
// of 64: a route that stops for want of that entry may be missing from the
// dump only. The hint says so, or is empty.
std::string dumpBoundHint(const RouteWalk& w, uint16_t lid) {
  if (w.end != RouteEnd::kNoEntry || w.table >= w.node->lfts.size()) return {};
  const uint16_t top = w.node->lfts[w.table].headerTop;
  if (top == 0 || lid != top || lid % 64 != 0) return {};
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%x", unsigned{lid});
  return "-I- Hint: lid " + std::to_string(lid) + " (" + hex +
         ") is the upper bound of the 'Unicast lids' header of " + w.node->nodeName +
         " in the forwarding-table dump; dump_fts and ibroute of infiniband-diags 44.0 leave"
         " that LID out when it is a multiple of 64. The subnet manager's opensm-lfts.dump"
         " and the dump_ucast_routes output do not: dump the tables in one of those forms.\n";
}

}  // namespace

int SubnMgtVerifyAllCaToCaRoutes(IBFabric& fabric, const char* reportFile) {
  return verifyCaToCaRoutes(fabric, reportFile, 0);
}

int verifyCaToCaRoutes(IBFabric& fabric, const char* reportFile, unsigned threads) {
  FILE* report = nullptr;
  if (reportFile) {
    report = std::fopen(reportFile, "w");
    if (!report) {
      std::fprintf(stderr, "-E- Cannot write route report %s: %s\n", reportFile,
                   std::strerror(errno));
      std::fflush(stderr);
      return 1;
    }
  }

  size_t shown = 0;
  bool hinted = false;  // the dump-bound hint comes once, after the first line it fits
  RouteChecker checker(fabric, threads);
  size_t brokenCount = checker.run(
      [&] { return report || shown < kShownLines; },
      [&](const IBPort& src, const IBPort& dst, const std::string& why, const RouteWalk& end) {
        std::string line = "-E- Missing route from " + src.getName() + " to " + dst.getName() +
                           " lid " + std::to_string(dst.baseLid) + ": " + why + "\n";
        if (shown < kShownLines) {
          std::fputs(line.c_str(), stderr);
          ++shown;
        }
        if (report) std::fputs(line.c_str(), report);
        if (!hinted) {
          const std::string hint = dumpBoundHint(end, dst.baseLid);
          hinted = !hint.empty();
          std::fputs(hint.c_str(), stderr);
        }
      });
  if (brokenCount > kShownLines)
    std::fprintf(stderr, "-E- %zu more missing routes not shown\n", brokenCount - kShownLines);
  std::fflush(stderr);

  int result = brokenCount == 0 ? 0 : 1;
  if (report) {
    bool failed = std::ferror(report) != 0;
    failed |= std::fclose(report) != 0;
    if (failed) {
      std::fprintf(stderr, "-E- Cannot write route report %s: %s\n", reportFile,
                   std::strerror(errno));
      std::fflush(stderr);
      result = 1;
    }
  }
  return result;
}
