#include "check/stage_check.h"

#include <algorithm>
#include <random>
#include <span>

StageChecker::StageChecker(const IBFabric& fabric)
    : firstPort_(fabric.ports().data()),
      walker_(fabric),
      load_(fabric.ports().size(), 0),
      sends_(fabric.ports().size(), 0),
      receives_(fabric.ports().size(), 0),
      touched_(fabric.ports().size(), 0),
      demand_(fabric.ports().size(), 0),
      lastPair_(fabric.ports().size(), 0) {
  for (const IBPort& port : fabric.ports())
    cabledSwitchPorts_ += port.owner->isSwitch() && port.remote;
}

std::string linkName(const IBPort& egress) {
  std::string name = egress.getName();
  if (egress.remote) name += " -> " + egress.remote->getName();
  return name;
}

namespace {

// Term i of Luby's sequence 1, 1, 2, 1, 1, 2, 4, 1, ...: how long each run
// of a search with restarts may go on.
uint64_t lubyTerm(uint64_t i) {
  uint64_t size = 1, power = 0;
  while (size < i + 1) {
    ++power;
    size = 2 * size + 1;
  }
  while (size - 1 != i) {
    size = (size - 1) / 2;
    --power;
    i %= size;
  }
  return uint64_t{1} << power;
}

// The most pairs a port of path would carry with one more pair.
uint32_t peakWith(const std::vector<const IBPort*>& path, const std::vector<uint32_t>& load,
                  const IBPort* first) {
  uint32_t peak = 0;
  for (const IBPort* p : path) peak = std::max(peak, load[static_cast<size_t>(p - first)] + 1);
  return peak;
}

}  // namespace

// The pairs whose LID is free, each with the LIDs whose path arrives, and per
// LID the ports of its path that some other choice could overload. Only
// those ports constrain the choice: a path over uncontested ports always
// fits.
struct StageChecker::Choices {
  std::vector<uint32_t> pair;         // per free pair: its index in the stage
  std::vector<uint32_t> firstOption;  // per free pair: its options [first, next first)
  std::vector<uint16_t> optionLid;
  std::vector<uint32_t> firstPort;  // per option: its contested ports [first, next first)
  std::vector<uint32_t> ports;      // port indices
};

LidSearch StageChecker::chooseLids(const Stage& stage, const CheckLimits& limits,
                                   std::vector<uint16_t>* lidOf) {
  const uint32_t lids = uint32_t{1} << limits.lmc;
  lidOf->assign(stage.pairs.size(), 0);
  std::vector<const IBPort*> touched;
  auto addLoad = [&](const std::vector<const IBPort*>& path) {
    for (const IBPort* p : path)
      if (load_[index(p)]++ == 0) touched.push_back(p);
  };
  auto clearLoads = [&] {
    for (const IBPort* p : touched) load_[index(p)] = 0;
    touched.clear();
  };

  // First fit in file order: each free pair takes the first LID whose path
  // keeps every port within the limit given the pairs before it, else the
  // arriving LID with the lowest peak, else its base LID.
  bool over = false;
  for (size_t i = 0; i < stage.pairs.size(); ++i) {
    const PlanPair& pair = stage.pairs[i];
    uint16_t base = pair.dst->baseLid;
    if (pair.lid == 0 && base == 0) continue;
    if (pair.lid != 0) {
      if (walker_.walk(*pair.src, pair.lid, &path_).arrivedAt(*pair.dst)) addLoad(path_);
      continue;
    }
    (*lidOf)[i] = base;
    uint32_t bestPeak = UINT32_MAX;
    for (uint32_t k = 0; k < lids && base + k <= 0xffff; ++k) {
      uint16_t lid = static_cast<uint16_t>(base + k);
      if (!walker_.walk(*pair.src, lid, &path_).arrivedAt(*pair.dst)) continue;
      uint32_t peak = peakWith(path_, load_, firstPort_);
      if (peak < bestPeak) {
        bestPeak = peak;
        (*lidOf)[i] = lid;
        bestPath_.swap(path_);
      }
      if (peak <= limits.maxFlows) break;
    }
    if (bestPeak == UINT32_MAX) continue;
    over |= bestPeak > limits.maxFlows;
    addLoad(bestPath_);
  }
  clearLoads();
  if (!over) return LidSearch::kFirstFit;

  // First fit overloads a port: search every choice. Fixed LIDs load the
  // ports first (load_); demand_ counts the free pairs that could cross each
  // port, each pair once.
  Choices c;
  std::vector<uint32_t> pathPorts;  // options' whole paths, before the cut
  std::vector<uint32_t> pathFirst;
  std::vector<uint32_t> demandTouched;
  for (size_t i = 0; i < stage.pairs.size(); ++i) {
    const PlanPair& pair = stage.pairs[i];
    if (pair.lid != 0) {
      if (walker_.walk(*pair.src, pair.lid, &path_).arrivedAt(*pair.dst)) addLoad(path_);
      continue;
    }
    uint16_t base = pair.dst->baseLid;
    if (base == 0) continue;
    uint32_t before = static_cast<uint32_t>(c.optionLid.size());
    for (uint32_t k = 0; k < lids && base + k <= 0xffff; ++k) {
      uint16_t lid = static_cast<uint16_t>(base + k);
      if (!walker_.walk(*pair.src, lid, &path_).arrivedAt(*pair.dst)) continue;
      c.optionLid.push_back(lid);
      pathFirst.push_back(static_cast<uint32_t>(pathPorts.size()));
      for (const IBPort* p : path_) {
        uint32_t at = static_cast<uint32_t>(index(p));
        pathPorts.push_back(at);
        if (lastPair_[at] != i + 1) {
          lastPair_[at] = static_cast<uint32_t>(i + 1);
          if (demand_[at]++ == 0) demandTouched.push_back(at);
        }
      }
    }
    if (c.optionLid.size() == before) continue;  // no LID arrives: a broken path either way
    c.pair.push_back(static_cast<uint32_t>(i));
    c.firstOption.push_back(before);
  }
  c.firstOption.push_back(static_cast<uint32_t>(c.optionLid.size()));
  pathFirst.push_back(static_cast<uint32_t>(pathPorts.size()));
  auto contested = [&](uint32_t at) { return load_[at] + demand_[at] > limits.maxFlows; };
  for (size_t o = 0; o < c.optionLid.size(); ++o) {
    c.firstPort.push_back(static_cast<uint32_t>(c.ports.size()));
    for (uint32_t k = pathFirst[o]; k < pathFirst[o + 1]; ++k)
      if (contested(pathPorts[k])) c.ports.push_back(pathPorts[k]);
  }
  c.firstPort.push_back(static_cast<uint32_t>(c.ports.size()));
  for (uint32_t at : demandTouched) demand_[at] = 0;
  for (uint32_t at : demandTouched) lastPair_[at] = 0;

  std::vector<uint32_t> chosen;  // per free pair: its option
  LidSearch result = searchChoices(c, limits.maxFlows, limits.repair, &chosen);
  clearLoads();
  if (result != LidSearch::kFound) return result;
  for (size_t k = 0; k < c.pair.size(); ++k) (*lidOf)[c.pair[k]] = c.optionLid[chosen[k]];
  return result;
}

// Every choice of the free pairs: pairs with an option over no contested
// port take it and stay out; the rest are repaired (see repairChoices), then
// searched exactly (see learnChoices). load_ holds the fixed pairs' loads and
// is the same on return.
LidSearch StageChecker::searchChoices(const Choices& c, uint32_t maxFlows, bool repair,
                                      std::vector<uint32_t>* chosen) {
  const uint32_t pairs = static_cast<uint32_t>(c.pair.size());
  const uint32_t options = static_cast<uint32_t>(c.optionLid.size());
  chosen->assign(pairs, 0);
  std::vector<uint32_t> left;  // pairs still to choose for
  for (uint32_t k = 0; k < pairs; ++k) {
    bool settled = false;
    for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o) {
      if (!settled && c.firstPort[o] == c.firstPort[o + 1]) {
        (*chosen)[k] = o;
        settled = true;
      }
    }
    if (!settled) left.push_back(k);
  }
  if (repair && repairChoices(c, maxFlows, left, chosen)) return LidSearch::kFound;

  // The options crossing each contested port: crossing[portAt[port] ...].
  std::vector<uint32_t> contestedPorts;
  for (uint32_t o = 0; o < options; ++o)
    for (uint32_t k = c.firstPort[o]; k < c.firstPort[o + 1]; ++k)
      if (demand_[c.ports[k]]++ == 0) contestedPorts.push_back(c.ports[k]);
  // demand_ now counts options per port; turn it into offsets (+1, 0: none).
  std::vector<uint32_t> crossing(c.ports.size());
  std::vector<uint32_t> begin(contestedPorts.size() + 1, 0);
  for (size_t i = 0; i < contestedPorts.size(); ++i) {
    begin[i + 1] = begin[i] + demand_[contestedPorts[i]];
    demand_[contestedPorts[i]] = static_cast<uint32_t>(i + 1);
  }
  {
    std::vector<uint32_t> at(begin.begin(), begin.end() - 1);
    for (uint32_t o = 0; o < options; ++o)
      for (uint32_t k = c.firstPort[o]; k < c.firstPort[o + 1]; ++k)
        crossing[at[demand_[c.ports[k]] - 1]++] = o;
  }
  auto crossers = [&](uint32_t port) {
    uint32_t i = demand_[port] - 1;
    return std::span<const uint32_t>(crossing.data() + begin[i], begin[i + 1] - begin[i]);
  };
  const LidSearch result = learnChoices(c, maxFlows, left, crossers, chosen);
  for (uint32_t port : contestedPorts) demand_[port] = 0;
  return result;
}

// A search over every choice that learns from its dead ends (as SAT solvers
// do), so that a choice made early and wrong is not tried again under every
// later one, and pairs far apart do not multiply each other's tries. Each
// option is a yes/no variable: a pair takes exactly one of
// its options, and a port carries at most its room (the limit less the fixed
// pairs' load). Both rules are applied as choices are made; a dead end is
// traced back to the choices that caused it and a rule forbidding them
// together is learnt (first unique implication point), the search jumps back
// to where that rule applies, and it restarts now and then, keeping what it
// learnt; the next choice is the option most involved in recent dead ends.
// Exact: it ends with a choice that keeps the limit, or with a dead end that
// depends on no choice (none exists), or at kLidSearchSteps units of work
// (an assignment, a reason looked up, a rule or option looked at).
template <class Crossers>
LidSearch StageChecker::learnChoices(const Choices& c, uint32_t maxFlows,
                                     const std::vector<uint32_t>& searched,
                                     const Crossers& crossers, std::vector<uint32_t>* chosen) {
  const uint32_t pairs = static_cast<uint32_t>(c.pair.size());
  const uint32_t vars = static_cast<uint32_t>(c.optionLid.size());
  std::vector<uint32_t> owner(vars);
  for (uint32_t k = 0; k < pairs; ++k)
    for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o) owner[o] = k;
  std::vector<uint8_t> active(pairs, 0);
  for (uint32_t k : searched) active[k] = 1;

  // Literals: 2v is "option v taken", 2v + 1 "option v not taken".
  constexpr int8_t kUnset = -1;
  std::vector<int8_t> value(vars, kUnset);  // 1: taken, 0: not
  std::vector<uint32_t> level(vars, 0), trailAt(vars, 0);
  enum Why : uint8_t { kDecided, kPort, kSamePair, kLastOfPair, kLearnt };
  struct Reason {
    Why why = kDecided;
    uint32_t at = 0;  // kPort: the port; kSamePair: the option taken; kLearnt: the rule
  };
  std::vector<Reason> reason(vars);
  std::vector<uint32_t> trail;
  std::vector<uint32_t> trailLevelStart;  // trail size where each level began
  std::vector<uint32_t> taken(load_.size(), 0), notTaken(pairs, 0);
  std::vector<std::vector<uint32_t>> rules;  // learnt, literals; [0] and [1] watched
  std::vector<std::vector<uint32_t>> watches(2 * size_t{vars});  // by literal: rules
  std::vector<double> activity(vars, 0);
  double bumpBy = 1;
  uint64_t steps = 0;
  auto room = [&](uint32_t port) { return load_[port] >= maxFlows ? 0 : maxFlows - load_[port]; };
  auto falseLit = [&](uint32_t v) { return 2 * v + (value[v] == 1); };  // v's literal now false

  // The options whose assignments force v by reason r, all assigned before
  // trail position before.
  std::vector<uint32_t> because;
  auto explain = [&](uint32_t v, const Reason& r, uint32_t before) {
    because.clear();
    switch (r.why) {
      case kDecided:
        break;
      case kPort:
        for (uint32_t o : crossers(r.at))
          if (o != v && value[o] == 1 && trailAt[o] < before) because.push_back(o);
        break;
      case kSamePair:
        because.push_back(r.at);
        break;
      case kLastOfPair:
        for (uint32_t o = c.firstOption[owner[v]]; o < c.firstOption[owner[v] + 1]; ++o)
          if (o != v) because.push_back(o);
        break;
      case kLearnt:
        for (uint32_t lit : rules[r.at])
          if (lit / 2 != v) because.push_back(lit / 2);
        break;
    }
    steps += because.size() + 1;
  };

  // Assigns v (1 or 0) for reason r; false on a conflict, with the options
  // of the broken rule in conflict.
  std::vector<uint32_t> conflict;
  auto assign = [&](uint32_t v, int8_t val, Reason r) {
    ++steps;
    if (value[v] == val) return true;
    if (value[v] != kUnset) {
      explain(v, r, static_cast<uint32_t>(trail.size()));
      conflict = because;
      conflict.push_back(v);
      return false;
    }
    value[v] = val;
    level[v] = static_cast<uint32_t>(trailLevelStart.size());
    reason[v] = r;
    trailAt[v] = static_cast<uint32_t>(trail.size());
    trail.push_back(v);
    return true;
  };

  // Applies the consequences of every trail entry from head on: false on a
  // conflict.
  size_t head = 0;
  auto propagate = [&]() {
    while (head < trail.size()) {
      const uint32_t v = trail[head++];
      const uint32_t k = owner[v];
      // The counts first, all of them, so that a jump back undoes exactly
      // what was counted.
      if (value[v] == 1) {
        for (uint32_t q = c.firstPort[v]; q < c.firstPort[v + 1]; ++q) ++taken[c.ports[q]];
        for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o)
          if (o != v && !assign(o, 0, {kSamePair, v})) return false;
        for (uint32_t q = c.firstPort[v]; q < c.firstPort[v + 1]; ++q) {
          const uint32_t port = c.ports[q];
          if (taken[port] < room(port)) continue;
          if (taken[port] > room(port)) {
            conflict.clear();
            for (uint32_t o : crossers(port))
              if (value[o] == 1) conflict.push_back(o);
            return false;
          }
          for (uint32_t o : crossers(port))
            if (value[o] != 1 && !assign(o, 0, {kPort, port})) return false;
        }
      } else {
        const uint32_t first = c.firstOption[k], end = c.firstOption[k + 1];
        if (++notTaken[k] + 1 == end - first) {
          for (uint32_t o = first; o < end; ++o)
            if (value[o] != 0 && !assign(o, 1, {kLastOfPair, 0})) return false;
        } else if (notTaken[k] == end - first) {
          conflict.assign(1, v);
          for (uint32_t o = first; o < end; ++o)
            if (o != v) conflict.push_back(o);
          return false;
        }
      }
      // The learnt rules watching the literal that just became false.
      const uint32_t lit = falseLit(v);
      std::vector<uint32_t>& list = watches[lit];
      for (size_t w = 0; w < list.size();) {
        const uint32_t id = list[w];
        std::vector<uint32_t>& rule = rules[id];
        ++steps;
        if (rule[0] == lit) std::swap(rule[0], rule[1]);
        auto isTrue = [&](uint32_t l) { return value[l / 2] == int8_t(1 - (l & 1)); };
        auto isFalse = [&](uint32_t l) { return value[l / 2] == int8_t(l & 1); };
        if (isTrue(rule[0])) {
          ++w;
          continue;
        }
        bool moved = false;
        for (size_t i = 2; i < rule.size(); ++i) {
          if (!isFalse(rule[i])) {
            std::swap(rule[1], rule[i]);
            watches[rule[1]].push_back(id);
            list[w] = list.back();
            list.pop_back();
            moved = true;
            break;
          }
        }
        steps += rule.size();
        if (moved) continue;
        ++w;
        if (isFalse(rule[0])) {
          conflict.clear();
          for (uint32_t l : rule) conflict.push_back(l / 2);
          return false;
        }
        if (!assign(rule[0] / 2, int8_t(1 - (rule[0] & 1)), {kLearnt, id})) return false;
      }
    }
    return true;
  };

  auto backjump = [&](uint32_t to) {
    if (trailLevelStart.size() <= to) return;
    const uint32_t keep = trailLevelStart[to];
    for (size_t t = trail.size(); t-- > keep;) {
      const uint32_t v = trail[t];
      if (t < head) {  // its consequences were applied
        if (value[v] == 1) {
          for (uint32_t q = c.firstPort[v]; q < c.firstPort[v + 1]; ++q) --taken[c.ports[q]];
        } else {
          --notTaken[owner[v]];
        }
      }
      value[v] = kUnset;
    }
    trail.resize(keep);
    head = std::min<size_t>(head, keep);
    trailLevelStart.resize(to);
  };

  // The rule learnt from the conflict: the options of the current level
  // traced back to the first one all of them pass through; returns the level
  // to jump back to and leaves the rule in learnt (asserting literal first).
  std::vector<uint8_t> seen(vars, 0);
  std::vector<uint32_t> learnt;
  auto analyse = [&]() {
    const uint32_t now = static_cast<uint32_t>(trailLevelStart.size());
    learnt.assign(1, 0);
    uint32_t open = 0;
    auto visit = [&](const std::vector<uint32_t>& options) {
      for (uint32_t o : options) {
        if (seen[o] || level[o] == 0) continue;
        seen[o] = 1;
        activity[o] += bumpBy;
        if (level[o] == now) {
          ++open;
        } else {
          learnt.push_back(falseLit(o));
        }
      }
    };
    visit(conflict);
    size_t t = trail.size();
    uint32_t uip = 0;
    for (;;) {
      while (!seen[trail[--t]]) {
      }
      uip = trail[t];
      seen[uip] = 0;
      if (--open == 0) break;
      explain(uip, reason[uip], trailAt[uip]);
      visit(because);
    }
    learnt[0] = falseLit(uip);
    uint32_t back = 0;
    size_t second = 1;
    for (size_t i = 1; i < learnt.size(); ++i) {
      seen[learnt[i] / 2] = 0;
      if (level[learnt[i] / 2] > back) {
        back = level[learnt[i] / 2];
        second = i;
      }
    }
    if (learnt.size() > 1) std::swap(learnt[1], learnt[second]);
    bumpBy /= 0.95;
    if (bumpBy > 1e100) {
      for (double& a : activity) a *= 1e-100;
      bumpBy *= 1e-100;
    }
    return back;
  };

  // Level 0: the options of pairs outside the search are not taken (their
  // chosen option crosses no contested port), nor any over a full port.
  bool fine = true;
  for (uint32_t k = 0; k < pairs && fine; ++k)
    if (!active[k])
      for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o)
        if (c.firstPort[o] != c.firstPort[o + 1]) {
          value[o] = 0;
          trail.push_back(o);
        }
  head = trail.size();  // outside the search: no pair rule applies to them
  for (uint32_t k : searched)
    for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1] && fine; ++o)
      for (uint32_t q = c.firstPort[o]; q < c.firstPort[o + 1] && fine; ++q)
        if (room(c.ports[q]) == 0) fine = assign(o, 0, {kPort, c.ports[q]});
  if (!fine || !propagate()) return LidSearch::kNoChoice;

  uint64_t conflicts = 0, runs = 0, runLimit = 100;
  for (;;) {
    if (steps > kLidSearchSteps) return LidSearch::kStopped;
    if (!propagate()) {
      if (trailLevelStart.empty()) return LidSearch::kNoChoice;
      ++conflicts;
      const uint32_t back = analyse();
      backjump(back);
      if (learnt.size() == 1) {
        assign(learnt[0] / 2, int8_t(1 - (learnt[0] & 1)), {kDecided, 0});
        continue;
      }
      const uint32_t id = static_cast<uint32_t>(rules.size());
      rules.push_back(learnt);
      watches[learnt[0]].push_back(id);
      watches[learnt[1]].push_back(id);
      assign(learnt[0] / 2, int8_t(1 - (learnt[0] & 1)), {kLearnt, id});
      continue;
    }
    if (conflicts >= runLimit) {
      conflicts = 0;
      runLimit = 100 * lubyTerm(++runs);
      backjump(0);
      continue;
    }
    // The next choice: the most active option not yet decided, taken.
    uint32_t best = UINT32_MAX;
    for (uint32_t k : searched) {
      const uint32_t first = c.firstOption[k], end = c.firstOption[k + 1];
      steps += end - first;
      if (std::any_of(value.begin() + first, value.begin() + end, [](int8_t x) { return x == 1; }))
        continue;
      for (uint32_t o = first; o < end; ++o)
        if (value[o] == kUnset && (best == UINT32_MAX || activity[o] > activity[best])) best = o;
    }
    if (best == UINT32_MAX) break;  // every pair has its option
    trailLevelStart.push_back(static_cast<uint32_t>(trail.size()));
    assign(best, 1, {kDecided, 0});
  }
  for (uint32_t k : searched)
    for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o)
      if (value[o] == 1) (*chosen)[k] = o;
  return LidSearch::kFound;
}

// Repairs the choice before any exhaustive search: from each pair's first
// option, sweeps move every pair that crosses an overloaded port to the
// option with the least overload given the others (ties drawn from a fixed
// seed, so the answer is the same on every run). Loose stages, where first
// fit went wrong on a few ports, come right in a few sweeps. True with
// *chosen set when no port is left overloaded; load_ is restored.
bool StageChecker::repairChoices(const Choices& c, uint32_t maxFlows,
                                 const std::vector<uint32_t>& pairs,
                                 std::vector<uint32_t>* chosen) {
  if (pairs.empty()) return true;
  std::vector<uint32_t> pick(*chosen);
  for (uint32_t k : pairs) pick[k] = c.firstOption[k];
  auto add = [&](uint32_t o, int delta) {
    for (uint32_t k = c.firstPort[o]; k < c.firstPort[o + 1]; ++k)
      load_[c.ports[k]] = static_cast<uint32_t>(static_cast<int64_t>(load_[c.ports[k]]) + delta);
  };
  for (uint32_t k : pairs) add(pick[k], +1);
  // Overload an option adds to the ports it crosses, the pair's own load out.
  auto overload = [&](uint32_t o) {
    uint64_t over = 0;
    for (uint32_t k = c.firstPort[o]; k < c.firstPort[o + 1]; ++k)
      if (load_[c.ports[k]] + 1 > maxFlows) over += load_[c.ports[k]] + 1 - maxFlows;
    return over;
  };
  std::mt19937 random(12345);
  bool fits = false;
  constexpr int kSweeps = 2000;
  for (int sweep = 0; sweep < kSweeps && !fits; ++sweep) {
    fits = true;
    for (uint32_t k : pairs) {
      add(pick[k], -1);
      uint64_t now = overload(pick[k]);
      if (now > 0 && random() % 8 == 0) {
        // Now and then a random option, so that the sweeps do not cycle.
        fits = false;
        pick[k] = c.firstOption[k] + random() % (c.firstOption[k + 1] - c.firstOption[k]);
      } else if (now > 0) {
        fits = false;
        uint64_t best = now;
        uint32_t ties = 1;
        for (uint32_t o = c.firstOption[k]; o < c.firstOption[k + 1]; ++o) {
          if (o == pick[k]) continue;
          uint64_t over = overload(o);
          if (over < best) {
            best = over;
            pick[k] = o;
            ties = 1;
          } else if (over == best && random() % ++ties == 0) {
            pick[k] = o;
          }
        }
      }
      add(pick[k], +1);
    }
  }
  // A last sweep that moved pairs may have left the ports within the limit.
  if (!fits) {
    fits = true;
    for (uint32_t k : pairs) {
      add(pick[k], -1);
      fits = fits && overload(pick[k]) == 0;
      add(pick[k], +1);
    }
  }
  for (uint32_t k : pairs) add(pick[k], -1);
  if (fits) *chosen = std::move(pick);
  return fits;
}

StageCheck StageChecker::check(const Stage& stage, const CheckLimits& limits) {
  StageCheck out;
  out.number = stage.number;
  out.pairs = stage.pairs.size();
  out.routes.resize(stage.pairs.size());
  std::vector<uint16_t> lidOf;  // with --any-lid, the LID each pair is checked on
  if (limits.anyLid) out.lidSearch = chooseLids(stage, limits, &lidOf);

  for (size_t i = 0; i < stage.pairs.size(); ++i) {
    const PlanPair& pair = stage.pairs[i];
    PairRoute& route = out.routes[i];
    ++sends_[index(pair.src)];
    ++receives_[index(pair.dst)];
    uint16_t base = pair.dst->baseLid;
    if (base == 0 && pair.lid == 0) {
      route.why = pair.dst->getName() + " has no LID";
      out.broken.push_back(static_cast<uint32_t>(i));
      continue;
    }

    if (pair.src == pair.dst) {
      route.why = "source and destination are the same port: the traffic never leaves the adapter";
      out.broken.push_back(static_cast<uint32_t>(i));
      continue;
    }
    route.dlid = pair.lid ? pair.lid : lidOf.empty() ? base : lidOf[i];
    RouteWalk walk = walker_.walk(*pair.src, route.dlid, &path_);

    if (!walk.arrivedAt(*pair.dst)) {
      route.why = describeRouteWalk(walk, *pair.src, *pair.dst);
      out.broken.push_back(static_cast<uint32_t>(i));
      continue;
    }
    route.arrived = true;
    route.first = static_cast<uint32_t>(out.hops.size());
    route.count = static_cast<uint32_t>(path_.size());
    for (const IBPort* p : path_) {
      out.hops.push_back(p);
      ++load_[index(p)];
    }
    ++out.pathLengths[route.count + 1];
  }

  // Hosts sending or receiving more than once; the counters go back to 0.
  for (const PlanPair& pair : stage.pairs) {
    for (bool sending : {true, false}) {
      const IBPort* host = sending ? pair.src : pair.dst;
      uint32_t& times = (sending ? sends_ : receives_)[index(host)];
      if (times == 0) continue;
      (sending ? out.sources : out.destinations) += 1;
      if (times > 1)
        (sending ? out.repeatedSources : out.repeatedDestinations).push_back({host, times});
      times = 0;
    }
  }

  // Loads of the cabled switch ports, and the busiest of them. Only the ports
  // the paths cross are visited (load_ is all 0 between stages), so a stage
  // costs its paths and not the fabric's size.
  std::vector<const IBPort*> touched;
  for (const IBPort* p : out.hops)
    if (!touched_[index(p)]) {
      touched_[index(p)] = 1;
      touched.push_back(p);
    }
  std::vector<const IBPort*> loaded;
  for (const IBPort* p : touched) {
    touched_[index(p)] = 0;
    if (!p->owner->isSwitch() || !p->remote) continue;
    uint32_t load = load_[index(p)];
    ++out.loadHistogram[load];
    out.maxLoad = std::max(out.maxLoad, load);
    if (load > limits.maxFlows) ++out.portsOverLimit;
    loaded.push_back(p);
  }
  if (cabledSwitchPorts_ > loaded.size()) out.loadHistogram[0] = cabledSwitchPorts_ - loaded.size();
  size_t shown = limits.busiest == 0 ? loaded.size() : std::min(limits.busiest, loaded.size());
  std::partial_sort(loaded.begin(), loaded.begin() + static_cast<ptrdiff_t>(shown), loaded.end(),
                    [&](const IBPort* a, const IBPort* b) {
                      uint32_t la = load_[index(a)], lb = load_[index(b)];
                      return la != lb ? la > lb : a < b;
                    });
  loaded.resize(shown);
  // The pairs crossing each listed port: mark the listed ports by their
  // position in the list (load_ is no longer needed past this point).
  for (const IBPort* p : loaded) out.busiest.push_back({p, load_[index(p)], {}});
  for (const IBPort* p : touched) load_[index(p)] = 0;
  for (size_t k = 0; k < loaded.size(); ++k) load_[index(loaded[k])] = static_cast<uint32_t>(k + 1);
  for (size_t i = 0; i < out.routes.size(); ++i) {
    const PairRoute& r = out.routes[i];
    for (uint32_t h = r.first; h < r.first + r.count; ++h)
      if (uint32_t k = load_[index(out.hops[h])]; k != 0)
        out.busiest[k - 1].pairs.push_back(static_cast<uint32_t>(i));
  }
  for (const IBPort* p : loaded) load_[index(p)] = 0;
  return out;
}
