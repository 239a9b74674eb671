#include "check/stage_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "fabric/routing/route_walk.h"
#include "testing/test_fabrics.h"

namespace {

// --any-lid against every choice tried one by one, on random fabrics with
// LMC 1 and 2 and stages of up to 12 pairs at a limit of 1 and 2: a stage
// holds exactly when some choice keeps the limit.
TEST(StageCheck, AnyLidHoldsExactlyWhenSomeChoiceDoes) {
  int holding = 0, failing = 0, searched = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    RandomFabricParams prm;
    prm.switches = 6;
    prm.hosts = 24;
    prm.extraLinks = 6;
    prm.portsPerSwitch = static_cast<unsigned>(portsForLinks(prm, 1));
    prm.lmc = static_cast<uint16_t>(1 + seed % 2);
    TestFabric t = makeRandomFabric(prm, seed);
    std::mt19937 rng(seed);
    std::vector<IBPort*> dsts = t.hosts;
    std::shuffle(dsts.begin(), dsts.end(), rng);
    Stage stage;
    stage.number = 1;
    const size_t size = 6 + seed % 7;
    for (size_t i = 0; i < t.hosts.size() && stage.pairs.size() < size; ++i)
      if (t.hosts[i] != dsts[i]) stage.pairs.push_back({t.hosts[i], dsts[i], 0});
    CheckLimits limits;
    limits.lmc = prm.lmc;
    limits.maxFlows = 1 + seed % 3 / 2;
    limits.anyLid = true;
    limits.repair = seed / 2 % 2 == 0;

    // Every choice: each pair's paths over its arriving LIDs, then loads.
    RouteWalker walker(*t.fabric);
    std::vector<std::vector<std::vector<const IBPort*>>> paths(stage.pairs.size());
    for (size_t i = 0; i < stage.pairs.size(); ++i)
      for (uint32_t k = 0; k < (1u << prm.lmc); ++k) {
        std::vector<const IBPort*> path;
        const PlanPair& p = stage.pairs[i];
        if (walker.walk(*p.src, static_cast<uint16_t>(p.dst->baseLid + k), &path).arrivedAt(*p.dst))
          paths[i].push_back(path);
      }
    std::map<const IBPort*, uint32_t> load;
    std::function<bool(size_t)> fits = [&](size_t i) {
      if (i == paths.size()) return true;
      if (paths[i].empty()) return false;
      for (const auto& path : paths[i]) {
        bool over = false;
        for (const IBPort* p : path) over |= ++load[p] > limits.maxFlows;
        const bool found = !over && fits(i + 1);
        for (const IBPort* p : path) --load[p];
        if (found) return true;
      }
      return false;
    };
    const bool exists = fits(0);

    StageChecker checker(*t.fabric);
    const StageCheck c = checker.check(stage, limits);
    ASSERT_NE(c.lidSearch, LidSearch::kStopped) << seed;
    EXPECT_EQ(c.holds(), exists) << "seed " << seed;
    (exists ? holding : failing) += 1;
    searched += c.lidSearch != LidSearch::kFirstFit;
  }
  // Both answers, and more than first fit, were tried.
  EXPECT_GT(holding, 30);
  EXPECT_GT(failing, 30);
  EXPECT_GT(searched, 30);
}

}  // namespace
