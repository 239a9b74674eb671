/*
 * Writes a fabric's forwarding tables as a dump in one of two layouts. Layout 'A' writes a
 * routing-dump section for each filled table, with a row for every LID from 1 to the highest LID
 * and a hops column. Layout 'B' writes table 0 as an LFT-dump section with destination info, and
 * private tables still as routing-dump sections. writeFdbFile first checks every switch with
 * sectionTables, so it refuses a table that could not be read back before the DumpWriter is made.
 * It then builds the LID owners, the destination texts for 'B' and a MinHops graph, and writes
 * each switch's sections in node order.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "fabric/dumps/writers.h"

namespace {

// Who owns each LID. A host port owns its base LID and, with an LMC, the
// LIDs after it up to the next owned one (at most 128 in all): the file does
// not say the LMC, the LID layout does.
struct LidOwner {
  const IBNode* node = nullptr;  // a switch, or the host port's node
  const IBPort* port = nullptr;  // the host port; null for a switch
  int32_t attachedTo = -1;       // node index of the switch the LID sits on or behind
  uint8_t path = 0;              // 0 for a base LID, k for base + k
  uint8_t paths = 1;             // LIDs the owner holds
};

// Switches own their own LID and host ports own their base LID. Each unowned LID up to 127 after a
// host base then copies that owner, with path set to the offset. Example: base 0x10 and the next
// owned LID 0x14 give 0x11 to 0x13 paths 1 to 3, and all four LIDs get paths 4.
std::vector<LidOwner> lidOwners(const IBFabric& fabric, uint16_t maxLid) {
  std::vector<LidOwner> owners(size_t{maxLid} + 1);
  std::span<const IBNode> nodes = fabric.nodes();
  for (const IBNode& n : nodes) {
    if (n.isSwitch()) {
      if (n.lid == 0 || n.lid > maxLid) continue;
      LidOwner& o = owners[n.lid];
      o.node = &n;
      // The index comes from pointer difference, which holds because n is an element of the nodes
      // span.
      o.attachedTo = static_cast<int32_t>(&n - nodes.data());
      continue;
    }
    for (const IBPort* p : n.portTable) {
      if (!p || p->baseLid == 0 || p->baseLid > maxLid) continue;
      LidOwner& o = owners[p->baseLid];
      o.node = &n;
      o.port = p;
      // attachedTo stays -1 for a host port that is not linked to a switch; such a LID later gets
      // 0 hops.
      if (p->remote && p->remote->owner && p->remote->owner->isSwitch())
        o.attachedTo = static_cast<int32_t>(p->remote->owner - nodes.data());
    }
  }
  size_t base = 0;
  for (size_t lid = 1; lid <= maxLid; ++lid) {
    if (owners[lid].node) {
      // A switch LID ends any host's run, since base becomes 0.
      base = owners[lid].port ? lid : 0;
      continue;
    }
    // Capping offsets at 127 keeps an owner to 128 LIDs, so path and paths fit in uint8_t.
    if (base == 0 || lid - base >= 128) continue;
    owners[lid] = owners[base];
    owners[lid].path = static_cast<uint8_t>(lid - base);
    owners[base].paths = static_cast<uint8_t>(lid - base + 1);
  }
  // LIDs copied during a run hold the paths count from the time of the copy, so a second pass
  // gives them their base's final count.
  for (size_t lid = 1; lid <= maxLid; ++lid)
    if (owners[lid].path) owners[lid].paths = owners[lid - owners[lid].path].paths;
  return owners;
}

// Hops column: the fewest links from a switch to the LID's owner, as a subnet
// manager reports it. One breadth-first pass over the switches per section
// keeps this linear in the output instead of walking every route.
class MinHops {
 public:
  static constexpr uint8_t kFar = 255;

  // Builds a compact adjacency list of links between switches only: the neighbours of node i are
  // next_[start_[i]] up to start_[i+1]. Hosts get empty ranges.
  explicit MinHops(const IBFabric& fabric) : nodes_(fabric.nodes()) {
    start_.assign(nodes_.size() + 1, 0);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      start_[i + 1] = start_[i];
      if (!nodes_[i].isSwitch()) continue;
      for (const IBPort* p : nodes_[i].portTable) {
        if (!p || !p->remote || !p->remote->owner || !p->remote->owner->isSwitch()) continue;
        next_.push_back(static_cast<uint32_t>(p->remote->owner - nodes_.data()));
        ++start_[i + 1];
      }
    }
    dist_.resize(nodes_.size());
  }

  // Distances from switch sw to every node index; kFar where unreachable.
  const std::vector<uint8_t>& from(size_t sw) {
    // dist_ and queue_ are reused, so each call overwrites the vector that the previous call
    // returned.
    std::fill(dist_.begin(), dist_.end(), kFar);
    queue_.clear();
    dist_[sw] = 0;
    queue_.push_back(static_cast<uint32_t>(sw));
    for (size_t head = 0; head < queue_.size(); ++head) {
      uint32_t at = queue_[head];
      // Stops before a distance would reach kFar, so distances never wrap. Nodes further away stay
      // kFar, which the caller treats as unknown.
      if (dist_[at] + 1 >= kFar) break;
      for (uint32_t e = start_[at]; e < start_[at + 1]; ++e) {
        uint32_t to = next_[e];
        if (dist_[to] != kFar) continue;
        dist_[to] = static_cast<uint8_t>(dist_[at] + 1);
        queue_.push_back(to);
      }
    }
    return dist_;
  }

 private:
  std::span<const IBNode> nodes_;
  std::vector<uint32_t> start_, next_, queue_;
  std::vector<uint8_t> dist_;
};

// Tables above 0 exist only for switches whose ingress map uses them; a
// table that no port uses could not be read back.
bool tableInUse(const IBNode& n, size_t t) {
  // ingressTable holds a table number for each ingress port.
  for (uint8_t used : n.ingressTable)
    if (used == t) return true;
  return false;
}

bool hasEntries(const Lft& table) {
  for (uint8_t port : table.ports)
    if (port != kLftNoEntry) return true;
  return false;
}

// The tables of n worth a section, checked for what the reader would refuse.
bool sectionTables(const IBNode& n, const std::string& path, std::vector<uint8_t>* tables,
                   std::string* err) {
  tables->clear();
  // Table 0 always gets a section, even when it is empty.
  tables->push_back(0);
  for (size_t t = 0; t < n.lfts.size(); ++t) {
    const Lft& table = n.lfts[t];
    for (size_t i = 0; i < table.ports.size(); ++i) {
      const size_t lid = table.first + i;
      uint8_t port = table.ports[i];
      // A port above the switch's port count is refused, unless it is kLftNoEntry.
      if (port != kLftNoEntry && port > n.portCount) {
        *err = path + ": switch " + n.nodeName + ": table " + std::to_string(t) + " sends LID " +
               std::to_string(lid) + " to port " + std::to_string(port) + ", above its " +
               std::to_string(n.portCount) + " ports";
        return false;
      }
    }
    if (t == 0) continue;
    // A private table counts as filled when it was marked as read or holds any entry. Other
    // private tables get no section.
    bool filled = (n.filledTables >> t & 1) || hasEntries(table);
    if (!filled) continue;
    if (t >= kMaxLftTables || !tableInUse(n, t)) {
      *err = path + ": switch " + n.nodeName + ": table " + std::to_string(t) +
             " is used by none of its ports";
      return false;
    }
    tables->push_back(static_cast<uint8_t>(t));
  }
  return true;
}

void putAHeader(DumpWriter& out, const IBNode& n, uint8_t table) {
  char* o = out.reserve(80);
  o = putStr(o, "dump_ucast_routes: Switch 0x");
  o = putHex(o, n.nodeGuid, 16, false);
  if (table > 0) {
    o = putStr(o, " PLFT ");
    o = putDec(o, table, 1);
  }
  o = putStr(o, "\nLID    : Port : Hops : Optimal\n");
  out.commit(o);
}

// Routing-dump rows for every LID up to maxLid.
void putASection(DumpWriter& out, const std::vector<uint8_t>& dist,
                 const std::vector<LidOwner>& owners, const IBNode& n, uint8_t table,
                 uint16_t maxLid) {
  putAHeader(out, n, table);
  // Every LID from 1 to maxLid gets a row; those with no entry are written as UNREACHABLE.
  for (uint32_t lid = 1; lid <= maxLid; ++lid) {
    char* o = out.reserve(40);
    *o++ = '0';
    *o++ = 'x';
    o = putHex(o, lid, 4, true);
    uint8_t port = n.getLFTPortForLid(static_cast<uint16_t>(lid), table);
    if (port == kLftNoEntry) {
      o = putStr(o, " : UNREACHABLE\n");
    } else {
      const LidOwner& owner = owners[lid];
      unsigned hops = 0;
      // Hops is this switch's distance to the owner's switch, plus one for a host port. Example: a
      // host behind a switch two links away gives 3. It is 0 when the owner has no switch or that
      // switch cannot be reached.
      if (owner.attachedTo >= 0 && dist[size_t(owner.attachedTo)] != MinHops::kFar)
        hops = dist[size_t(owner.attachedTo)] + (owner.port ? 1 : 0);
      o = putStr(o, " : ");
      o = putDec(o, port, 3);
      o = putStr(o, "  : ");
      o = putDec(o, hops, 2);
      o = putStr(o, "   : yes\n");
    }
    out.commit(o);
  }
}

// Turns line breaks and NULs into blanks so a description cannot start a new line in the dump.
std::string printable(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return s;
}

// The "Destination Info" text of each LID, as the LFT dump shows it.
std::vector<std::string> destinationInfo(const std::vector<LidOwner>& owners) {
  std::vector<std::string> info(owners.size());
  for (size_t lid = 1; lid < owners.size(); ++lid) {
    const LidOwner& o = owners[lid];
    if (!o.node) {
      info[lid] = "(unknown)";
    } else if (!o.port) {
      const IBPort* p1 = o.node->getPort(1);
      // A switch is named by port 1's GUID, or by the node GUID when port 1 has none.
      uint64_t guid = p1 && p1->guid ? p1->guid : o.node->nodeGuid;
      info[lid] =
          "(Switch portguid " + guidText(guid) + ": '" + printable(o.node->description) + "')";
    } else if (o.path > 0) {
      // An LMC LID shows its position among the owner's LIDs. Example: base + 2 of an owner with
      // paths 4 gives "(path #3 out of 4: ...".
      info[lid] = "(path #" + std::to_string(o.path + 1) + " out of " + std::to_string(o.paths) +
                  ": portguid " + guidText(o.port->guid) + ")";
    } else {
      const char* kind = o.node->nodeType == IB_CA_NODE    ? "Channel Adapter"
                         : o.node->nodeType == IB_RTR_NODE ? "Router"
                                                           : "Unknown";
      info[lid] = std::string("(") + kind + " portguid " + guidText(o.port->guid) + ": '" +
                  printable(o.node->description) + "')";
    }
  }
  return info;
}

// Writes only table 0, with a row for each LID that has an entry, and then a count of those rows.
void putBSection(DumpWriter& out, const IBNode& n, const std::vector<std::string>& info,
                 uint16_t maxLid) {
  std::string desc = printable(n.description);
  char* o = out.reserve(120 + desc.size());
  o = putStr(o, "Unicast lids [0x0-0x");
  char hex[4];
  putHex(hex, maxLid, 4, false);
  int skip = 0;
  while (skip < 3 && hex[skip] == '0') ++skip;
  o = putStr(o, std::string_view(hex + skip, size_t(4 - skip)));
  o = putStr(o, "] of switch Lid ");
  o = putDec(o, n.lid, 1);
  o = putStr(o, " guid 0x");
  o = putHex(o, n.nodeGuid, 16, false);
  o = putStr(o, " (");
  o = putStr(o, desc);
  o = putStr(o, "):\n  Lid  Out   Destination\n       Port     Info \n");
  out.commit(o);
  uint32_t valid = 0;
  for (uint32_t lid = 1; lid <= maxLid; ++lid) {
    uint8_t port = n.getLFTPortForLid(static_cast<uint16_t>(lid), 0);
    if (port == kLftNoEntry) continue;
    ++valid;
    const std::string& text = info[lid];
    o = out.reserve(20 + text.size());
    *o++ = '0';
    *o++ = 'x';
    o = putHex(o, lid, 4, false);
    *o++ = ' ';
    o = putDec(o, port, 3);
    o = putStr(o, " : ");
    o = putStr(o, text);
    *o++ = '\n';
    out.commit(o);
  }
  o = out.reserve(40);
  o = putDec(o, valid, 1);
  o = putStr(o, " valid lids dumped \n");
  out.commit(o);
}

}  // namespace

// Takes the largest switch LID, port base LID and last real table entry. Trailing kLftNoEntry
// slots are ignored, so an empty tail does not raise the bound.
uint16_t highestLid(const IBFabric& fabric) {
  uint16_t top = 0;
  for (const IBNode& n : fabric.nodes()) {
    if (n.lid > top) top = n.lid;
    for (const IBPort* p : n.portTable)
      if (p && p->baseLid > top) top = p->baseLid;
    for (const Lft& table : n.lfts) {
      size_t last = table.ports.size();
      while (last > 0 && table.ports[last - 1] == kLftNoEntry) --last;
      if (last > 0 && table.first + last - 1 > top)
        top = static_cast<uint16_t>(table.first + last - 1);
    }
  }
  return top;
}

bool writeFdbFile(const IBFabric& fabric, const std::string& path, char layout, std::string* err) {
  if (layout != 'A' && layout != 'B') {
    *err = path + ": unknown forwarding-table layout '" + std::string(1, layout) + "' (A or B)";
    return false;
  }
  const uint16_t maxLid = highestLid(fabric);
  std::vector<uint8_t> tables;
  // Every switch is checked before the DumpWriter is made, so a refused table stops the write
  // before any output.
  for (const IBNode& n : fabric.nodes())
    if (n.isSwitch() && !sectionTables(n, path, &tables, err)) return false;

  std::vector<LidOwner> owners = lidOwners(fabric, maxLid);
  std::vector<std::string> info;
  if (layout == 'B') info = destinationInfo(owners);
  MinHops minHops(fabric);
  DumpWriter out(path);
  std::span<const IBNode> nodes = fabric.nodes();
  // Stops once the writer reports a failure; finish then returns it.
  for (size_t i = 0; i < nodes.size() && out.ok(); ++i) {
    const IBNode& n = nodes[i];
    if (!n.isSwitch()) continue;
    // Recomputes this switch's tables. The result is not checked again, because the first pass
    // already accepted every switch.
    sectionTables(n, path, &tables, err);
    const std::vector<uint8_t>* dist = nullptr;
    for (uint8_t t : tables) {
      // Only table 0 uses the LFT-dump layout; private tables are written as routing-dump sections
      // even in layout 'B'.
      if (layout == 'B' && t == 0) {
        putBSection(out, n, info, maxLid);
        continue;
      }
      // The breadth-first pass runs at most once per switch, and only when a routing-dump section
      // needs hops. All of the switch's tables then share its distances.
      if (!dist) dist = &minHops.from(i);
      putASection(out, *dist, owners, n, t, maxLid);
    }
  }
  return out.finish(err);
}
