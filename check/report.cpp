/*
 * Renders a CheckReport as a plain text report or as an ordered JSON document. Both walk the
 * report in the same order: fabric counts, each stage's path and load check, degraded links, the
 * measured-results analysis when present, the follow-up stages when present, and finally the
 * overall verdict. Pairs are stored as stage and pair indices and are turned back into host ports
 * through the plan, so r.fabric and r.plan must be set. Each index must be in range for both
 * r.stages and r.plan->stages, which main fills one StageCheck per plan stage in the same order.
 * The helpers in the anonymous namespace format LIDs, numbers, rates and plurals the same way for
 * both outputs.
 */
#include "check/report.h"

#include <algorithm>
#include <cstdio>

namespace {

using Json = nlohmann::ordered_json;

// Any 16-bit LID fits the buffer: "0x" plus four hex digits plus the terminator is 7 bytes, for
// example 26 becomes "0x001a".
std::string lidText(uint16_t lid) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", lid);
  return text;
}

// Six significant digits, so 190 prints as "190" and 0.1234567 as "0.123457". The stage bounds on
// the slow-below line are compared in this printed form.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A width of 0 prints as "?x" and a speed of 0 as "unknown speed". A speed that linkSpeedName has
// no name for falls back to its per-lane rate from linkSpeedGbps.
std::string rateText(uint8_t width, uint32_t speed) {
  std::string text = width ? std::to_string(width) + "x" : "?x";
  text += " ";
  if (!speed) return text + "unknown speed";
  std::string_view name = linkSpeedName(speed);
  return text + (name.empty() ? linkSpeedGbps(speed) + " Gb/s per lane" : std::string(name));
}

// The same phrase goes to the text "LID choice:" line and to the JSON lid_choice field. The empty
// string after the switch only covers a value outside the four enumerators.
std::string lidChoiceText(LidSearch how) {
  switch (how) {
    case LidSearch::kFirstFit:
      return "first fit in file order";
    case LidSearch::kFound:
      return "found by search (first fit in file order overloads a port)";
    case LidSearch::kNoChoice:
      return "no choice keeps the limit (first fit shown)";
    case LidSearch::kStopped:
      return "search stopped after " + std::to_string(kLidSearchSteps) +
             " steps without an answer: another choice may keep the limit (first fit shown)";
  }
  return "";
}

// Count and noun together: plural(1, "stage", "stages") gives "1 stage", and 0 or 2 give "0
// stages" or "2 stages".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Stages with at least one measured pair.
size_t measuredStages(const SuspectReport& sr) {
  // Counts the stages behind the "median over N stages" figure. A stage with no measured pair does
  // not count.
  return static_cast<size_t>(std::count_if(sr.stages.begin(), sr.stages.end(),
                                           [](const StageThreshold& t) { return t.measured > 0; }));
}

struct FabricCounts {
  size_t switches = 0, hosts = 0, links = 0;
};

// Every node that is not a switch is counted as a host.
FabricCounts countFabric(const IBFabric& fabric) {
  FabricCounts c;
  for (const IBNode& n : fabric.nodes()) (n.isSwitch() ? c.switches : c.hosts) += 1;
  // Each cable is counted once. Both of its ports appear in ports(), but only the one at the lower
  // address adds 1. A port with no remote adds nothing, so 2 cables joining 4 ports give 2 links.
  for (const IBPort& p : fabric.ports()) c.links += p.remote && &p < p.remote;
  return c;
}

// s indexes r.plan->stages, which runs parallel to r.stages, so the same s serves both.
const PlanPair& pairOf(const CheckReport& r, size_t stage, size_t pair) {
  return r.plan->stages[stage].pairs[pair];
}

}  // namespace

std::string textReport(const CheckReport& r) {
  std::string out;
  // Every call ends its text with a newline, so line("") writes the blank line that separates
  // sections.
  auto line = [&](const std::string& text) {
    out += text;
    out += '\n';
  };
  FabricCounts fc = countFabric(*r.fabric);
  line("fabric: " + plural(fc.switches, "switch", "switches") + ", " +
       plural(fc.hosts, "host", "hosts") + ", " + plural(fc.links, "link", "links") + "; LMC " +
       std::to_string(r.limits.lmc) + "; at most " + plural(r.limits.maxFlows, "pair", "pairs") +
       " per switch egress port");

  for (size_t s = 0; s < r.stages.size(); ++s) {
    const StageCheck& st = r.stages[s];
    line("");
    line("stage " + std::to_string(st.number) + ": " + plural(st.pairs, "pair", "pairs") + ", " +
         plural(st.sources, "source", "sources") + ", " +
         plural(st.destinations, "destination", "destinations") + ": " +
         (st.holds() ? "holds" : "FAILS"));
    // One loop body renders repeated sources on the first pass and repeated destinations on the
    // second.
    for (bool sending : {true, false}) {
      const std::vector<HostTimes>& hosts = sending ? st.repeatedSources : st.repeatedDestinations;
      std::string text =
          sending ? "  hosts sending more than once:" : "  hosts receiving more than once:";
      if (hosts.empty()) text += " none";
      for (const HostTimes& h : hosts) {
        text += ' ';
        text += h.port->getName() + " (" + std::to_string(h.times) + " times)";
      }
      line(text);
    }
    line("  broken paths: " +
         (st.broken.empty() ? std::string("none") : std::to_string(st.broken.size())));
    // Each broken index selects both the pair in the plan and its route, whose dlid and why
    // explain the break.
    for (uint32_t i : st.broken) {
      const PlanPair& p = pairOf(r, s, i);
      line("    " + p.src->getName() + " " + p.dst->getName() + " " + lidText(st.routes[i].dlid) +
           ": " + st.routes[i].why);
    }
    std::string lengths = "  path lengths:";
    for (const auto& [links, pairs] : st.pathLengths) {
      lengths += ' ';
      lengths += plural(links, "link", "links") + ": " + plural(pairs, "pair", "pairs") + ";";
    }
    if (st.pathLengths.empty()) lengths += " none";
    // Drops the separator after the last entry. With no lengths, " none" was appended, so nothing
    // is dropped.
    if (lengths.back() == ';') lengths.pop_back();
    line(lengths);
    std::string loads = "  port loads:";
    for (const auto& [load, ports] : st.loadHistogram) {
      loads += ' ';
      loads += std::to_string(load) + ": " + plural(ports, "port", "ports") + ";";
    }
    // An empty histogram leaves the line as "  port loads:", since it ends in ':' and not ';'.
    if (loads.back() == ';') loads.pop_back();
    line(loads);
    line("  busiest ports (highest load " + std::to_string(st.maxLoad) + ", " +
         std::to_string(st.portsOverLimit) + " above " + std::to_string(r.limits.maxFlows) + "):");
    for (const PortLoad& pl : st.busiest) {
      // Four spaces, the load, two spaces, then the port's link name. The pairs loading the port
      // follow, indented further.
      line("    " + std::to_string(pl.load) + "  " + linkName(*pl.port));
      for (uint32_t i : pl.pairs) {
        const PlanPair& p = pairOf(r, s, i);
        line("        " + p.src->getName() + " " + p.dst->getName());
      }
    }
    // Only with --any-lid: the outcome of the LID search and the destination LID each pair ended
    // up with.
    if (r.limits.anyLid) {
      line("  LID choice: " + lidChoiceText(st.lidSearch));
      line("  pairs and their destination LIDs:");
      for (size_t i = 0; i < st.routes.size(); ++i) {
        const PlanPair& p = pairOf(r, s, i);
        line("    " + p.src->getName() + " " + p.dst->getName() + " " + lidText(st.routes[i].dlid));
      }
    }
  }

  line("");
  const DegradedReport& d = r.degraded;
  // With neither width nor speed recorded, this one line is the whole degraded-link section.
  if (!d.widthRecorded && !d.speedRecorded) {
    line("degraded links: the topology records no link width or speed");
  } else {
    std::string usual = "degraded links: " + std::to_string(d.links.size()) + " (usual:";
    for (int k = 0; k < 2; ++k) {
      const UsualRate& u = d.usual[k];
      if (u.links == 0) continue;
      usual += std::string(" ") + linkKindName(static_cast<LinkKind>(k)) + " " +
               rateText(u.width, u.speed) + ";";
    }
    // Turns the trailing ';' into the closing parenthesis. If no kind had any links, this replaces
    // the ':' instead, giving "(usual)".
    usual.back() = ')';
    if (!d.widthRecorded) usual += "; the topology records no link width";
    if (!d.speedRecorded) usual += "; the topology records no link speed";
    line(usual);
    for (const DegradedLink& l : d.links) {
      const UsualRate& u = d.usual[static_cast<int>(l.kind)];
      line("  " + l.a->getName() + " - " + l.b->getName() + " (" + linkKindName(l.kind) +
           "): " + rateText(l.width, l.speed) + ", usual " + rateText(u.width, u.speed));
    }
  }

  // r.suspects is set only when a results file was read, so this whole section depends on
  // --results.
  if (r.suspects) {
    const SuspectReport& sr = *r.suspects;
    line("");
    line("results: " + plural(sr.unmeasured, "pair", "pairs") + " without a value");
    // reach is a fraction, so 0.8 prints as "80%". A reach of 0 prints no line.
    if (sr.reach > 0)
      line("  pairs reach " + number(100 * sr.reach) + "% of what they should (median over " +
           plural(measuredStages(sr), "stage", "stages") + ")");
    if (!sr.warning.empty()) line("  warning: " + sr.warning);
    size_t measured = 0;
    for (const StageThreshold& t : sr.stages) measured += t.measured;
    // With no value there is no median and no bar to be slow below.
    if (measured == 0) line("  no pair was measured");
    for (size_t s = 0; s < sr.stages.size() && measured > 0; ++s) {
      const StageThreshold& t = sr.stages[s];
      if (t.measured == 0) {
        line("  stage " + std::to_string(r.stages[s].number) + ": no pair measured");
        continue;
      }
      std::string below = number(t.threshold);
      // The range is shown only when the two bounds differ as printed. For example, 95 and
      // 95.0000001 both print as "95", so only "95" appears.
      if (number(t.thresholdMax) != below) below += " to " + number(t.thresholdMax);
      line("  stage " + std::to_string(r.stages[s].number) + ": " + std::to_string(t.measured) +
           " measured, median " + number(t.median) + ", slow below " + below + ": " +
           std::to_string(t.slow) + " slow");
    }
    line("  slow pairs: " +
         (sr.slow.empty() ? std::string("none") : std::to_string(sr.slow.size())));
    for (const SlowPair& sp : sr.slow) {
      const PlanPair& p = pairOf(r, sp.ref.stage, sp.ref.pair);
      line("    stage " + std::to_string(r.stages[sp.ref.stage].number) + " " + p.src->getName() +
           " " + p.dst->getName() + " " + number(sp.value) + " (slow below " +
           number(sp.threshold) + ")");
    }
    // When mostSlow is set, the reader is pointed at the options that set the bar rather than at
    // links.
    if (sr.mostSlow)
      line("  most pairs are slow (" + std::to_string(sr.slow.size()) + " of " +
           std::to_string(measured) +
           "): that says more about the bar than about links, so no suspects are picked; "
           "check --host-rate, --unit or --slow-below");
    line("  suspects: " +
         (sr.suspects.empty() ? std::string("none") : std::to_string(sr.suspects.size())));
    for (size_t i = 0; i < sr.suspects.size(); ++i) {
      const Suspect& su = sr.suspects[i];
      std::string counts = plural(su.slowPairs, "slow pair", "slow pairs") + ", " +
                           plural(su.fastPairs, "fast pair", "fast pairs") + ", explains " +
                           std::to_string(su.explains);
      std::string head = "    " + std::to_string(i + 1) + ". ";
      // The cable form needs exactly two links. A suspect with more links is listed one by one,
      // with any complete cables named in the heading.
      if (su.cable && su.links.size() == 2) {
        line(head + "cable " + su.links[0]->getName() + " - " + su.links[1]->getName() +
             " (both directions): " + counts);
      } else if (su.links.size() == 1) {
        line(head + linkName(*su.link) + ": " + counts);
      } else {
        std::string cables;
        // Each cable is named once: from its lower-addressed direction, and only when both
        // directions are among the suspect's links.
        for (const IBPort* l : su.links)
          if (l < l->remote &&
              std::find(su.links.begin(), su.links.end(), l->remote) != su.links.end())
            cables += (cables.empty() ? ", with both directions of cable " : ", of cable ") +
                      l->getName() + " - " + l->remote->getName();
        line(head + "one of these " + std::to_string(su.links.size()) + " links" + cables + ": " +
             counts);
        for (const IBPort* l : su.links) line("         " + linkName(*l));
      }
      // Each group holds links of one link class. main only keeps groups of more than one link,
      // which no test on these routes tells apart.
      for (const std::vector<const IBPort*>& group : su.together) {
        // A cable's two directions named as the cable is no news here.
        std::string names;
        for (const IBPort* l : group) names += (names.empty() ? "" : "; ") + linkName(*l);
        line("       no test on these routes can separate " + names +
             ": every valid pair crosses all or none of them; the ports' error counters "
             "(perfquery) can" +
             (r.limits.lmc > 0 ? ", or pairs aimed at another LID of the destination" : ""));
      }
      // Separating the links needs more than one class among them. The note points either at the
      // follow-up file written this run or at the option that writes it.
      if (su.links.size() > 1 && su.splittable)
        line("       more tests would separate " +
             std::string(su.together.empty() ? "them" : "the rest") +
             (r.followUp ? ": the follow-up stages do" : ": --follow-up FILE writes them"));
      // hidden is set when splitClass found no split. The pairs that could separate the links pass
      // through slower links, which mask them.
      if (su.hidden)
        line("       the pairs that would separate " +
             std::string(su.together.empty() ? "them" : "the rest") +
             " cross slower links, which hide a fault of these; the ports' error counters "
             "(perfquery) can separate them");
      // separationKnown is false when the links span several classes and are more than
      // kMaxClassLinks.
      if (su.links.size() > 1 && !su.separationKnown)
        line("       too long a class to work out which tests would separate it");
    }
    std::string unexplained = "  slow pairs no suspect explains:";
    size_t count = 0;
    // A slow pair counts here only when no suspect explains it.
    for (const SlowPair& sp : sr.slow) count += !sp.explained;
    line(unexplained + (count ? " " + std::to_string(count) : std::string(" none")));
    for (const SlowPair& sp : sr.slow) {
      if (sp.explained) continue;
      const PlanPair& p = pairOf(r, sp.ref.stage, sp.ref.pair);
      line("    stage " + std::to_string(r.stages[sp.ref.stage].number) + " " + p.src->getName() +
           " " + p.dst->getName() + " " + number(sp.value));
    }
  }
  if (r.followUp) {
    const FollowUp& f = *r.followUp;
    size_t pairs = 0;
    for (const Stage& st : f.stages) pairs += st.pairs.size();
    std::string numbers;
    // The follow-up range reads "(5)" for one stage and "(5 to 7)" for three stages numbered from
    // 5. With no stages, the range is left out.
    if (!f.stages.empty())
      numbers = " (" + std::to_string(f.stages.front().number) +
                (f.stages.size() > 1 ? " to " + std::to_string(f.stages.back().number) : "") + ")";
    line("");
    line("follow-up: " + plural(pairs, "pair", "pairs") + " in " +
         plural(f.stages.size(), "stage", "stages") + numbers + " into " + f.file +
         (pairs ? ": run them, add their results and check again with this file too"
                : ": no test on these routes splits the suspects further"));
  }

  line("");
  size_t failing = 0;
  // The verdict counts failing stages. One failure among three gives "check: FAILS (1 of 3
  // stages)", and all passing gives for example "check: holds (1 stage)".
  for (const StageCheck& st : r.stages) failing += !st.holds();
  line(failing == 0 ? "check: holds (" + plural(r.stages.size(), "stage", "stages") + ")"
                    : "check: FAILS (" + std::to_string(failing) + " of " +
                          plural(r.stages.size(), "stage", "stages") + ")");
  return out;
}

// ordered_json keeps keys in insertion order, so the document lists fields in the order they are
// set here.
Json jsonReport(const CheckReport& r) {
  Json doc;
  FabricCounts fc = countFabric(*r.fabric);
  doc["fabric"] = {{"switches", fc.switches},
                   {"hosts", fc.hosts},
                   {"links", fc.links},
                   {"lmc", r.limits.lmc},
                   {"max_flows", r.limits.maxFlows}};
  // Each pair appears as its src and dst host port names. Callers add fields such as dlid, stage
  // or value to the returned object.
  auto pairJson = [&](size_t s, size_t i) {
    const PlanPair& p = pairOf(r, s, i);
    return Json{{"src", p.src->getName()}, {"dst", p.dst->getName()}};
  };

  Json stages = Json::array();
  for (size_t s = 0; s < r.stages.size(); ++s) {
    const StageCheck& st = r.stages[s];
    Json j;
    j["stage"] = st.number;
    j["holds"] = st.holds();
    j["pairs"] = st.pairs;
    j["sources"] = st.sources;
    j["destinations"] = st.destinations;
    for (bool sending : {true, false}) {
      Json hosts = Json::array();
      for (const HostTimes& h : sending ? st.repeatedSources : st.repeatedDestinations)
        hosts.push_back({{"port", h.port->getName()}, {"times", h.times}});
      j[sending ? "repeated_sources" : "repeated_destinations"] = std::move(hosts);
    }
    Json broken = Json::array();
    for (uint32_t i : st.broken) {
      Json b = pairJson(s, i);
      b["dlid"] = st.routes[i].dlid;
      b["why"] = st.routes[i].why;
      broken.push_back(std::move(b));
    }
    j["broken"] = std::move(broken);
    Json lengths = Json::array();
    for (const auto& [links, pairs] : st.pathLengths)
      lengths.push_back({{"links", links}, {"pairs", pairs}});
    j["path_lengths"] = std::move(lengths);
    Json loads = Json::array();
    for (const auto& [load, ports] : st.loadHistogram)
      loads.push_back({{"load", load}, {"ports", ports}});
    j["load_histogram"] = std::move(loads);
    j["max_load"] = st.maxLoad;
    j["ports_over_limit"] = st.portsOverLimit;
    Json busiest = Json::array();
    for (const PortLoad& pl : st.busiest) {
      Json pairs = Json::array();
      for (uint32_t i : pl.pairs) pairs.push_back(pairJson(s, i));
      busiest.push_back({{"port", pl.port->getName()},
                         {"remote", pl.port->remote->getName()},
                         {"load", pl.load},
                         {"pairs", std::move(pairs)}});
    }
    j["busiest"] = std::move(busiest);
    // Present only with --any-lid, as in the text report. Every pair is listed with its
    // destination LID, not just the broken ones.
    if (r.limits.anyLid) {
      Json pairs = Json::array();
      for (size_t i = 0; i < st.routes.size(); ++i) {
        Json p = pairJson(s, i);
        p["dlid"] = st.routes[i].dlid;
        pairs.push_back(std::move(p));
      }
      j["pairs_with_lids"] = std::move(pairs);
      j["lid_choice"] = lidChoiceText(st.lidSearch);
    }
    stages.push_back(std::move(j));
  }
  doc["stages"] = std::move(stages);

  const DegradedReport& d = r.degraded;
  Json usual = Json::array();
  // JSON lists the usual rate of all three link kinds that have links.
  for (int k = 0; k < 3; ++k) {
    const UsualRate& u = d.usual[k];
    if (u.links == 0) continue;
    usual.push_back({{"kind", linkKindName(static_cast<LinkKind>(k))},
                     {"links", u.links},
                     {"width", u.width},
                     {"speed", u.speed}});
  }
  Json degraded = Json::array();
  for (const DegradedLink& l : d.links)
    degraded.push_back({{"port", l.a->getName()},
                        {"remote", l.b->getName()},
                        {"kind", linkKindName(l.kind)},
                        {"width", l.width},
                        {"speed", l.speed}});
  doc["degraded"] = {{"width_recorded", d.widthRecorded},
                     {"speed_recorded", d.speedRecorded},
                     {"usual", std::move(usual)},
                     {"links", std::move(degraded)}};

  if (r.suspects) {
    const SuspectReport& sr = *r.suspects;
    Json thresholds = Json::array();
    for (size_t s = 0; s < sr.stages.size(); ++s) {
      const StageThreshold& t = sr.stages[s];
      // null, not 0, where no pair of the stage was measured.
      auto value = [&](double v) { return t.measured ? Json(v) : Json(nullptr); };
      thresholds.push_back({{"stage", r.stages[s].number},
                            {"measured", t.measured},
                            {"median", value(t.median)},
                            {"slow_below", value(t.threshold)},
                            {"slow_below_max", value(t.thresholdMax)},
                            {"slow", t.slow}});
    }
    Json slow = Json::array();
    for (const SlowPair& sp : sr.slow) {
      Json p = pairJson(sp.ref.stage, sp.ref.pair);
      p["stage"] = r.stages[sp.ref.stage].number;
      p["value"] = sp.value;
      p["slow_below"] = sp.threshold;
      p["explained"] = sp.explained;
      slow.push_back(std::move(p));
    }
    auto links = [](const std::vector<const IBPort*>& ports) {
      Json out = Json::array();
      for (const IBPort* t : ports)
        out.push_back({{"port", t->getName()}, {"remote", t->remote->getName()}});
      return out;
    };
    Json suspects = Json::array();
    for (const Suspect& su : sr.suspects) {
      Json together = Json::array();
      for (const std::vector<const IBPort*>& group : su.together) together.push_back(links(group));
      // null when the class is too long to work out, otherwise whether more tests would separate
      // the links.
      Json separable = nullptr;
      if (su.separationKnown) separable = su.splittable;
      suspects.push_back({{"port", su.link->getName()},
                          {"remote", su.link->remote->getName()},
                          {"slow_pairs", su.slowPairs},
                          {"fast_pairs", su.fastPairs},
                          {"explains", su.explains},
                          {"indistinguishable_from", links(su.twins)},
                          {"links", links(su.links)},
                          {"cable", su.cable},
                          {"separable", std::move(separable)},
                          {"hidden_by_slower_links", su.hidden},
                          {"inseparable", std::move(together)}});
    }
    // An empty warning becomes null, so a reader can test warning against null alone.
    doc["results"] = {{"unmeasured", sr.unmeasured},
                      {"reach", sr.reach},
                      {"warning", sr.warning.empty() ? Json(nullptr) : Json(sr.warning)},
                      {"most_slow", sr.mostSlow},
                      {"stages", std::move(thresholds)},
                      {"slow_pairs", std::move(slow)},
                      {"suspects", std::move(suspects)}};
  } else {
    // Without --results, results is null rather than an empty object.
    doc["results"] = nullptr;
  }
  if (r.followUp) {
    Json stages = Json::array();
    for (const Stage& st : r.followUp->stages)
      stages.push_back({{"stage", st.number}, {"pairs", st.pairs.size()}});
    // Each follow-up stage is given by its number and pair count. A reader stops its plan-check
    // loop when this stages array is empty.
    doc["follow_up"] = {{"file", r.followUp->file}, {"stages", std::move(stages)}};
  } else {
    doc["follow_up"] = nullptr;
  }
  // The document's overall verdict, set after every section.
  doc["holds"] = r.holds();
  return doc;
}
