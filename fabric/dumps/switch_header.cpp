/*
 * Parses the switch header lines of the forwarding-table and private-table dumps into a
 * SwitchHeader, and resolves the GUID a header names to a switch of the fabric. Both header
 * parsers read the GUID through guidAt, which turns a hex-scan failure into a message. nodesByGuid
 * builds the GUID index that lookUpSwitch searches, and lookUpSwitch rejects both unknown GUIDs
 * and nodes that are not switches.
 */
#include "fabric/dumps/switch_header.h"

#include "fabric/fabric.h"
#include "fabric/text/scan.h"

static bool guidAt(const char** p, const char* end, uint64_t* guid, std::string* problem) {
  switch (scanHex(p, end, ~uint64_t{0}, guid)) {
    case NumScan::kNoDigits:
      *problem = "switch GUID expected after '0x'";
      return false;
    case NumScan::kTooLarge:
      *problem = "switch GUID too large for 64 bits";
      return false;
    case NumScan::kOk:
      return true;
  }
  // Reached only if scanHex returns a value other than the three handled ones.
  return false;
}

bool parseSwitchHeader(std::string_view line, bool allowPlft, SwitchHeader* h,
                       std::string* problem) {
  problem->clear();
  // rfind takes the last "Switch 0x", so text before the header may contain the same words.
  size_t at = line.rfind("Switch 0x");
  if (at == std::string_view::npos) return false;
  const char* p = line.data() + at + 9;
  const char* end = line.data() + line.size();
  if (!guidAt(&p, end, &h->guid, problem)) return false;
  // Reset here so that a plain header never keeps a table number from an earlier line.
  h->table = 0;
  if (p == end) return true;
  std::string_view rest(p, static_cast<size_t>(end - p));
  if (allowPlft && rest.substr(0, 6) == " PLFT ") {
    p += 6;
    uint64_t table;
    const char* digits = p;
    // The limit is 15, so "PLFT 16" yields kTooLarge, while "PLFT 3x" fails the p != end check
    // below.
    NumScan r = scanDec(&p, end, kMaxLftTables - 1, &table);
    if (r == NumScan::kNoDigits || p != end) {
      *problem = "table number expected after 'PLFT '";
      return false;
    }
    if (r == NumScan::kTooLarge) {
      *problem = "table number " + std::string(digits, static_cast<size_t>(end - digits)) +
                 " is above " + std::to_string(kMaxLftTables - 1);
      return false;
    }
    h->table = static_cast<int>(table);
    return true;
  }
  *problem = "unexpected text after the switch GUID";
  return false;
}

// N of "Unicast lids [0x..-0xN]", or 0 where the brackets do not read so.
static uint16_t unicastTop(std::string_view line) {
  const char* p = line.data() + 14;  // past "Unicast lids ["
  const char* end = line.data() + line.size();
  uint64_t low, top;
  // At least three bytes are required: "0x" and one digit.
  if (end - p < 3 || p[0] != '0' || p[1] != 'x') return 0;
  p += 2;
  if (scanHex(&p, end, 0xFFFF, &low) != NumScan::kOk) return 0;
  if (end - p < 3 || p[0] != '-' || p[1] != '0' || p[2] != 'x') return 0;
  p += 3;
  if (scanHex(&p, end, 0xFFFF, &top) != NumScan::kOk || p == end || *p != ']') return 0;
  return static_cast<uint16_t>(top);
}

bool parseUnicastHeader(std::string_view line, SwitchHeader* h, std::string* problem) {
  size_t at = line.find(" guid 0x");
  if (at == std::string_view::npos) {
    *problem = "no ' guid 0x<GUID>' in the 'Unicast lids' header";
    return false;
  }
  const char* p = line.data() + at + 8;
  const char* end = line.data() + line.size();
  if (!guidAt(&p, end, &h->guid, problem)) return false;
  // The GUID must end at a blank or at the end of the line, so "0x12zz" is rejected.
  if (p != end && !isBlank(*p)) {
    *problem = "switch GUID: hexadecimal number expected";
    return false;
  }
  h->table = 0;
  // A malformed bracket leaves lidTop 0 but does not fail the header.
  h->lidTop = unicastTop(line);
  return true;
}

GuidMap<IBNode*> nodesByGuid(IBFabric& fabric) {
  GuidMap<IBNode*> byGuid;
  byGuid.reserve(fabric.nodes().size());
  for (IBNode& n : fabric.nodes()) byGuid.emplace(n.nodeGuid, &n);
  return byGuid;
}

bool lookUpSwitch(const GuidMap<IBNode*>& byGuid, uint64_t guid, IBNode** sw,
                  std::string* problem) {
  auto it = byGuid.find(guid);
  if (it == byGuid.end()) {
    *problem = "no node with GUID " + guidText(guid) + " in the topology";
    return false;
  }
  if (!it->second->isSwitch()) {
    *problem = "node " + guidText(guid) + " (" + it->second->nodeName + ") is not a switch";
    return false;
  }
  *sw = it->second;
  return true;
}
