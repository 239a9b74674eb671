/*
 * Keeps, for every 16-bit LID, the group and the port that own it, and tracks the present LIDs
 * three ways: a flat per-LID group table, a dense unordered list with each LID's position for O(1)
 * removal, and a bitmap for ascending walks. buildLidGroupMap fills a map from the port groups
 * through set, and take later removes a port chosen as a destination, erasing only the LIDs it
 * still owns. A process-wide counter gives each map a new stamp at creation and on every set.
 * lidRangeWarnings and clearSwitchPortCounters work on the groups and the fabric, not on a map.
 */
#include "search/lid_map.h"

#include <algorithm>
#include <cstdio>

// Shared by all maps, so stamps from different maps do not collide; it is pre-incremented on each
// use, so the first stamp handed out is 1.
static uint64_t nextStamp = 0;

// Every per-LID table is sized for the whole 2^16 LID space up front, so any uint16_t LID indexes
// it directly; the bitmap needs 65536 / 64 = 1024 words.
LidGroupMap::LidGroupMap()
    : groupOfLid_(size_t{1} << 16, kAbsent),
      posOfLid_(size_t{1} << 16, 0),
      ownerOfLid_(size_t{1} << 16, nullptr),
      presentBits_((size_t{1} << 16) / 64, 0),
      stamp_(++nextStamp) {}

int32_t LidGroupMap::internGroup(const std::string& name) {
  // try_emplace inserts only when the name is new, taking the next index; a repeated name returns
  // its existing index and adds nothing.
  auto [it, added] = groupIndex_.try_emplace(name, static_cast<int32_t>(groupNames_.size()));
  if (added) {
    groupNames_.push_back(name);
    groupSizes_.push_back(0);
  }
  return it->second;
}

int32_t LidGroupMap::findGroup(std::string_view name) const {
  auto it = groupIndex_.find(name);
  return it == groupIndex_.end() ? kAbsent : it->second;
}

void LidGroupMap::set(uint16_t lid, int32_t group, const IBPort* owner) {
  ownerOfLid_[lid] = owner;
  // A null owner leaves the free-port table alone; a port given several LIDs is written once per
  // LID, and the last group written stays.
  if (owner) freePorts_[owner] = group;
  const int32_t old = groupOfLid_[lid];
  // A new LID is appended to the dense list and gets its bit. An overwritten LID keeps its slot
  // and only moves from its old group's count to the new one.
  if (old == kAbsent) {
    posOfLid_[lid] = static_cast<uint32_t>(freeLids_.size());
    freeLids_.push_back(lid);
    presentBits_[lid >> 6] |= uint64_t{1} << (lid & 63);
  } else {
    --groupSizes_[static_cast<size_t>(old)];
  }
  groupOfLid_[lid] = group;
  ++groupSizes_[static_cast<size_t>(group)];
  // The stamp changes even when the LID keeps the same group.
  stamp_ = ++nextStamp;
}

void LidGroupMap::erase(uint16_t lid) {
  if (groupOfLid_[lid] == kAbsent) return;
  // Swap-remove keeps the list dense: the last listed LID moves into the erased slot and its
  // position is updated. For example, with list [5, 9, 12], erasing 5 moves 12 to slot 0 and
  // leaves [12, 9].
  uint32_t pos = posOfLid_[lid];
  uint16_t last = freeLids_.back();
  freeLids_[pos] = last;
  posOfLid_[last] = pos;
  freeLids_.pop_back();
  --groupSizes_[static_cast<size_t>(groupOfLid_[lid])];
  groupOfLid_[lid] = kAbsent;
  presentBits_[lid >> 6] &= ~(uint64_t{1} << (lid & 63));
}

void LidGroupMap::take(const IBPort& port, uint32_t lidCount) {
  freePorts_.erase(&port);
  for (uint32_t k = 0; k < lidCount; ++k) {
    const uint16_t lid = static_cast<uint16_t>(port.baseLid + k);
    // A LID of this range that a later set gave to another port stays in the map.
    if (ownerOfLid_[lid] == &port) erase(lid);
  }
}

std::vector<std::pair<uint16_t, std::string>> LidGroupMap::ordered() const {
  std::vector<std::pair<uint16_t, std::string>> out;
  out.reserve(freeLids_.size());
  // All 65536 LIDs are scanned instead of sorting the unordered list, which yields ascending order
  // directly.
  for (uint32_t lid = 0; lid < groupOfLid_.size(); ++lid) {
    if (groupOfLid_[lid] != kAbsent) {
      out.emplace_back(static_cast<uint16_t>(lid), groupNames_[groupOfLid_[lid]]);
    }
  }
  return out;
}

int clearSwitchPortCounters(IBFabric& fabric) {
  for (auto& [name, node] : fabric.nodeMap) {
    if (!node->isSwitch()) continue;
    for (unsigned n = 1; n <= node->portCount; ++n) {
      // Ports are numbered 1 to portCount; a null port is skipped.
      if (IBPort* port = node->getPort(n)) port->flowCount = 0;
    }
  }
  return 0;
}

bool buildLidGroupMap(const PortGroups& groups, uint16_t lmc, LidGroupMap& lidMap,
                      std::string* err) {
  const uint32_t count = lidsPerPort(lmc);
  for (const auto& [name, ports] : groups) {
    int32_t group = lidMap.internGroup(name);
    for (const IBPort* port : ports) {
      // When this fails, the groups and ports handled earlier stay in the map.
      if (port->baseLid == 0) {
        if (err) *err = "-E- Zero LID for DST port: " + port->getName();
        return false;
      }
      // LIDs wrap past 2^16 - 1 to 0.
      for (uint32_t k = 0; k < count; ++k) {
        // With LMC 2 (4 LIDs), base 0xfffe sets 0xfffe, 0xffff, 0x0000 and 0x0001.
        lidMap.set(static_cast<uint16_t>(port->baseLid + k), group, port);
      }
    }
  }
  return true;
}

namespace {

std::string lidText(uint32_t lid) {
  char text[8];
  // Masking to 16 bits prints a wrapped range end, so 0x10001 shows as 0x0001; the six characters
  // plus the terminator fit in 8 bytes.
  std::snprintf(text, sizeof text, "0x%04x", lid & 0xffff);
  return text;
}

std::string rangeText(const IBPort& port, uint32_t count) {
  if (count == 1) return "LID " + lidText(port.baseLid);
  // With base 0x0010 and count 4, this gives "LIDs 0x0010-0x0013".
  return "LIDs " + lidText(port.baseLid) + "-" + lidText(port.baseLid + count - 1);
}

// The lines of one kind of problem: the first few in full, then a count.
struct WarningKind {
  static constexpr size_t kShown = 20;
  explicit WarningKind(const char* summary) : rest(summary) {}
  const char* rest;  // the summary's text after the count
  std::vector<std::string> lines;
  size_t count = 0;
  void add(std::string line) {
    // count keeps rising past kShown so appendTo can report the rest: with 25 adds, 20 lines are
    // kept and the summary says "... and 5".
    if (count++ < kShown) lines.push_back("-W- " + line);
  }
  void appendTo(std::vector<std::string>& out) const {
    out.insert(out.end(), lines.begin(), lines.end());
    if (count > kShown) out.push_back("-W- ... and " + std::to_string(count - kShown) + rest);
  }
};

}  // namespace

std::vector<std::string> lidRangeWarnings(const PortGroups& groups, uint16_t lmc) {
  std::vector<const IBPort*> ports;
  for (const auto& [name, groupPorts] : groups) {
    for (const IBPort* port : groupPorts)
      if (port->baseLid != 0) ports.push_back(port);
  }
  // Port addresses follow the fabric's creation order: a stable tie-break.
  std::sort(ports.begin(), ports.end(), [](const IBPort* a, const IBPort* b) {
    // The same port listed in several groups ends up adjacent, which lets unique drop the copies.
    return a->baseLid != b->baseLid ? a->baseLid < b->baseLid : a < b;
  });
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

  const uint32_t count = lidsPerPort(lmc);
  WarningKind unaligned{" more base LIDs not a multiple of the range size"};
  WarningKind shared{" more ports sharing a base LID"};
  WarningKind overlapping{" more overlapping LID ranges"};
  for (const IBPort* port : ports) {
    // With LMC 2 the count is 4, so base 0x0006 leaves 6 % 4 = 2 and is reported.
    if (port->baseLid % count != 0) {
      unaligned.add("Base LID " + lidText(port->baseLid) + " of " + port->getName() +
                    " is not a multiple of " + std::to_string(count) + " (LMC " +
                    std::to_string(lmc) + ")");
    }
  }
  // In base-LID order each port is held against the next one; bStart is the
  // next one's base, above 0xffff for a range that wraps onto the first.
  auto compare = [&](const IBPort& a, const IBPort& b, uint32_t bStart) {
    if (a.baseLid == b.baseLid) {
      shared.add(a.getName() + " and " + b.getName() + " share the base LID " + lidText(a.baseLid));
    } else if (bStart < a.baseLid + count) {
      overlapping.add(rangeText(a, count) + " of " + a.getName() + " overlap " +
                      rangeText(b, count) + " of " + b.getName());
    }
  };
  for (size_t i = 0; i + 1 < ports.size(); ++i)
    compare(*ports[i], *ports[i + 1], ports[i + 1]->baseLid);
  // The last port is held against the first, lifted by 2^16. With count 4, a last base of 0xfffe
  // and a first base of 0x0001 overlap, because 0x10001 < 0x10002. This is skipped when all ports
  // share one base, since the loop above already reported that.
  if (ports.size() > 1 && ports.front()->baseLid != ports.back()->baseLid)
    compare(*ports.back(), *ports.front(), ports.front()->baseLid + (uint32_t{1} << 16));

  // Output is grouped by kind: unaligned, then shared, then overlapping.
  std::vector<std::string> out;
  unaligned.appendTo(out);
  shared.appendTo(out);
  overlapping.appendTo(out);
  return out;
}
