/*
 * Tests the forwarding-table dump reader by writing dump text to test files, reading it into an
 * IBFabric with readFdbFile, and checking the per-switch tables, the error text or the warnings.
 * Two row layouts are covered, alone and mixed: routing-dump rows ("LID : Port : ...") under
 * "dump_ucast_routes" headers, and LFT-dump rows ("LID port info") under "Unicast lids" headers.
 * Dumps are also read as folders of files and in parallel pieces. The helper load must read the
 * topology, then the PLFT text, then the FDB text, because a "PLFT n" section needs an ingress
 * port mapped to table n. The round-trip and parallel tests compare what is read against known
 * truth or against a single-thread read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fabric/dumps/readers.h"
#include "fabric/fabric.h"
#include "fabric/routing/route_check.h"
#include "testing/generated_fabric.h"
#include "testing/reader_test_fabric.h"
#include "testing/test_files.h"

namespace {

// Loads the topology, then the PLFT text (when given), then the FDB text.
void load(Loaded* l, const std::string& fdb, const std::string& plft = "") {
  // Returns early when the topology did not load, so the FDB read is never attempted.
  if (!loadTopology(l)) return;
  std::string err;
  if (!plft.empty()) {
    // The PLFT text must be read before the FDB text: a "PLFT n" header is refused unless some
    // ingress port of that switch maps to table n, as the "plft table without private map" case
    // shows.
    ASSERT_TRUE(readPlftFile(l->fabric, writeTestFile("fabric.plft", plft), &err)) << err;
  }
  // Errors are stored in l->err instead of failing the test here, so the bad-input test can check
  // the message.
  l->ok = readFdbFile(l->fabric, writeTestFile("fabric.fdbs", fdb), &l->err);
}

// One expected entry: the port that table number "table" of switch sw gives for lid. Where there
// is no row or the row is UNREACHABLE, the expected port is kLftNoEntry.
struct Entry {
  IBNode* sw;
  uint16_t lid;
  uint8_t table;
  uint8_t port;
};

void expectEntries(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    EXPECT_EQ(e.sw->getLFTPortForLid(e.lid, e.table), e.port)
        << e.sw->nodeName << " lid " << e.lid << " table " << int{e.table};
  }
}

// Checks what the routing-dump layout tolerates: CRLF endings, a column-title line, trailing
// blanks, free text after the hops column, "HOPS UNKNOWN", a blank line inside the section,
// mixed-case hex LIDs, and a last row with only the port column and no newline.
TEST(FdbReader, RoutingDumpLayout) {
  Loaded l;
  load(&l,
       "# routes\r\n"
       "dump_ucast_routes: Switch 0x00000000000000A1\r\n"
       "LID    : Port : Hops : Optimal\r\n"
       "0x0001 : 000  : 00   : yes\r\n"
       "0x0002 : UNREACHABLE\r\n"
       "0x0003 : 002  : 01   : yes   \r\n"
       "0x0010 : 001  : 04   : No 2 hop path possible via port 13!\r\n"
       "0x00a0 : 036  : HOPS UNKNOWN\r\n"
       "0x00a1 : 255  : 00   : yes\r\n"
       "\n"
       "0x00Ab : 36");  // no final newline, mixed-case hex, no tail
  ASSERT_TRUE(l.ok) << l.err;
  // An UNREACHABLE row, a LID with no row at all (4 and 0xac) and a row with port 255 (0xa1) all
  // read back as kLftNoEntry.
  expectEntries({{l.sw1, 1, 0, 0},
                 {l.sw1, 2, 0, kLftNoEntry},
                 {l.sw1, 3, 0, 2},
                 {l.sw1, 4, 0, kLftNoEntry},
                 {l.sw1, 0x10, 0, 1},
                 {l.sw1, 0xa0, 0, 36},
                 {l.sw1, 0xa1, 0, kLftNoEntry},
                 {l.sw1, 0xab, 0, 36},
                 {l.sw1, 0xac, 0, kLftNoEntry}});
  // filledTables is a bit mask of the tables that had a section. Only table 0 was read here, so
  // the mask is 1.
  EXPECT_EQ(l.sw1->filledTables, 1);
  // From the first LID with an entry to the last.
  EXPECT_EQ(l.sw1->lft(0).first, 1u);
  // end() is one past the last LID with an entry. The last is 0xab, so end() is 0xac; LID 1 with
  // port 0 counts as an entry, so the span starts at 1.
  EXPECT_EQ(l.sw1->lft(0).end(), 0xacu);
  // sw2 had no section, so it has no filled table and its table 0 holds nothing.
  EXPECT_EQ(l.sw2->filledTables, 0);
  EXPECT_TRUE(l.sw2->lft(0).empty());
}

// One file holds an LFT-dump section for sw2 and then two routing-dump sections for sw1. The
// second of these is for private table 1, which the PLFT text gives to sw1.
TEST(FdbReader, LftDumpLayoutAndMixedSections) {
  Loaded n;
  // The text after an LFT row's port is destination info, whether it starts with " : " or "#". The
  // "valid lids dumped" line is passed over, even though its count of 3 does not match the four
  // rows.
  load(&n,
       "Unicast lids [0x0-0x14] of switch DR path slid 0; dlid 0; 0,2 guid 0xa2 (sw2):\n"
       "  Lid  Out   Destination\n"
       "       Port     Info \n"
       "0x0001 002 : (Switch portguid 0x00000000000000a1: 'sw1')\n"
       "0x0002 000 : (Switch portguid 0x00000000000000a2: 'sw2')\n"
       "0x0010 002 # Channel Adapter portguid 0x00000000000000b2: 'h1'\n"
       "0x0011 001 : (path #2 out of 4: Channel Adapter portguid 0xb2: 'h1')\n"
       "3 valid lids dumped \n"
       "dump_ucast_routes: Switch 0x00000000000000a1\n"
       "0x0010 : 001  : 01   : yes\n"
       "dump_ucast_routes: Switch 0x00000000000000a1 PLFT 1\n"
       "0x0010 : 003  : 01   : yes\n",
       "Switch 0xa1\n2 : 1\n");
  ASSERT_TRUE(n.ok) << n.err;
  // Table 2 of sw1 never had a section, so it gives no entry.
  expectEntries({{n.sw2, 1, 0, 2},
                 {n.sw2, 2, 0, 0},
                 {n.sw2, 0x10, 0, 2},
                 {n.sw2, 0x11, 0, 1},
                 {n.sw1, 0x10, 0, 1},
                 {n.sw1, 0x10, 1, 3},
                 {n.sw1, 0x10, 2, kLftNoEntry}});
  // sw1 has bits 0 and 1 set, one for each of its sections; sw2 has only bit 0.
  EXPECT_EQ(n.sw1->filledTables, 0b11);
  EXPECT_EQ(n.sw2->filledTables, 0b1);
}

// One malformed dump: name labels a failure, text is the whole file, and expected must occur in
// the error.
struct BadCase {
  const char* name;
  std::string text;
  const char* expected;  // substring of the message
};

// Each case is read into a fresh Loaded. Messages start with "fabric.fdbs:N:", where N is the
// 1-based line at fault. Faults of the whole file, such as an empty file or one with no section,
// give just "fabric.fdbs:".
TEST(FdbReader, RejectsBadLinesNamingFileAndLine) {
  // a1 is a routing-dump header for sw1, which has 36 ports. b2 is an LFT-dump header for sw2,
  // which has 8 ports. Rows placed after each one test that layout's row syntax and port limit.
  const std::string a1 = "dump_ucast_routes: Switch 0x00000000000000a1\n";
  const std::string b2 = "Unicast lids [0-3] of switch Lid 2 guid 0x00000000000000a2 (sw2):\n";
  // Duplicate checks compare LID values, not spellings, so 0x0001 and then 0x01 clash. A second
  // header for the same switch and table is refused even across layouts ("PLFT 0" after a "Unicast
  // lids" header for the same switch). The last case shows that a file ending inside a row is
  // reported as such.
  const BadCase cases[] = {
      {"row before header", "# x\n0x0001 : 001\n", "fabric.fdbs:2: row before any switch header"},
      {"unknown switch", "Switch 0x77\n", "fabric.fdbs:1: no node with GUID 0x0000000000000077"},
      {"host is not a switch", "Switch 0xb1\n",
       "fabric.fdbs:1: node 0x00000000000000b1 (h1) is not a switch"},
      {"unknown switch, layout B", "Unicast lids [0-3] guid 0x78 x\n",
       "fabric.fdbs:1: no node with GUID 0x0000000000000078"},
      {"no guid in layout B header", "Unicast lids [0-3] of switch Lid 2\n",
       "fabric.fdbs:1: no ' guid 0x<GUID>' in the 'Unicast lids' header"},
      {"guid too large", "Switch 0x10000000000000000\n",
       "fabric.fdbs:1: switch GUID too large for 64 bits"},
      {"text after guid", "Switch 0xa1 extra\n",
       "fabric.fdbs:1: unexpected text after the switch GUID"},
      {"lid twice", a1 + "0x0001 : 001\n0x01 : 002\n",
       "fabric.fdbs:3: LID 0x01 listed twice in this section"},
      {"unreachable twice", a1 + "0x0001 : UNREACHABLE\n0x0001 : UNREACHABLE\n",
       "fabric.fdbs:3: LID 0x0001 listed twice"},
      {"second section", a1 + "0x0001 : 001\n" + a1,
       "fabric.fdbs:3: second section for switch 0x00000000000000a1 (sw1) table 0"},
      {"second section across layouts", b2 + "Switch 0xa2 PLFT 0\n",
       "fabric.fdbs:2: second section for switch 0x00000000000000a2"},
      {"port above count", b2 + "0x0001 009 : x\n",
       "fabric.fdbs:2: egress port 009 is above the switch's 8 ports"},
      {"port above 255", a1 + "0x0001 : 256\n",
       "fabric.fdbs:2: egress port 256 is above the switch's 36 ports"},
      {"lid too large", a1 + "0x10000 : 001\n",
       "fabric.fdbs:2: LID 0x10000 is too large for 16 bits"},
      {"lid without digits", a1 + "0xg : 001\n", "fabric.fdbs:2: LID: hexadecimal number expected"},
      {"layout B row in layout A", a1 + "0x0001 001 : x\n",
       "fabric.fdbs:2: expected ' : ' after the LID"},
      {"layout A row in layout B", b2 + "0x0001 : 001\n",
       "fabric.fdbs:2: expected the egress port (decimal)"},
      {"neither port nor unreachable", a1 + "0x0001 : UNREACHABLEX\n",
       "fabric.fdbs:2: expected an egress port or UNREACHABLE"},
      {"row without port", a1 + "0x0001\n", "fabric.fdbs:2: expected ' : ' after the LID"},
      {"hex port", a1 + "0x0001 : 0x01\n",
       "fabric.fdbs:2: egress port '0x01': a decimal number followed by a blank expected"},
      {"port with a fraction", b2 + "0x0001 1.9 : x\n", "fabric.fdbs:2: egress port '1.9'"},
      {"port run into text", b2 + "0x0001 002abc\n", "fabric.fdbs:2: egress port '002abc'"},
      {"two ports in the port column", a1 + "0x0001 : 001 002 : 01 : yes\n",
       "fabric.fdbs:2: egress port '001'"},
      {"huge LID echoed in part", a1 + "0x" + std::string(5000, 'f') + " : 001\n",
       "fabric.fdbs:2: LID 0xffff"},
      {"plft table without private map", "Switch 0xa1 PLFT 1\n",
       "fabric.fdbs:1: switch 0x00000000000000a1 (sw1) has no ingress port mapped to table 1"},
      {"plft table above 15", "Switch 0xa1 PLFT 16\n",
       "fabric.fdbs:1: table number 16 is above 15"},
      {"plft without number", "Switch 0xa1 PLFT x\n",
       "fabric.fdbs:1: table number expected after 'PLFT '"},
      {"unrecognised", a1 + "0x0001 : 001\nhello\n", "fabric.fdbs:3: unrecognised line"},
      {"no section", "# only\n\n12 lids dumped\n", "fabric.fdbs: no switch section found"},
      {"empty", "", "fabric.fdbs: the file is empty"},
      {"truncated", a1 + "0x0001 : 001\n0x00",
       "fabric.fdbs:3: expected ' : ' after the LID (the file ends inside"},
  };
  for (const BadCase& c : cases) {
    Loaded l;
    load(&l, c.text);
    EXPECT_FALSE(l.ok) << c.name;
    // A substring match lets expected stop before the parts of a message that the test does not
    // fix.
    EXPECT_NE(l.err.find(c.expected), std::string::npos) << c.name << ": " << l.err;
    EXPECT_LT(l.err.size(), 400u) << c.name;  // echoed fields are cut short
    EXPECT_TRUE(l.sw1->lfts.empty() && l.sw2->lfts.empty()) << c.name;  // none half read
  }
}

// A table read that failed part way: the diagnostic's "iberror:" line is a
// warning, the rows around it are read, and the route check reports the LID
// that the failed read left out.
TEST(FdbReader, IberrorLinesAreWarningsAndTheRouteCheckSeesTheGap) {
  // Two hosts hang off sw1, which has 8 ports: h1 with LID 0x10 on port 1, and h2 with LID 0x11 on
  // port 2.
  const std::string topology =
      "{ CA Ports:01 SystemGUID:b1 NodeGUID:b1 PortGUID:b1 VenID:0 DevID:0 Rev:0 {h1} LID:0010 "
      "PN:01 } { SW Ports:08 SystemGUID:a1 NodeGUID:a1 PortGUID:a1 VenID:0 DevID:0 Rev:0 {sw1} "
      "LID:0001 PN:01 }\n"
      "{ CA Ports:01 SystemGUID:b2 NodeGUID:b2 PortGUID:b2 VenID:0 DevID:0 Rev:0 {h2} LID:0011 "
      "PN:01 } { SW Ports:08 SystemGUID:a1 NodeGUID:a1 PortGUID:a1 VenID:0 DevID:0 Rev:0 {sw1} "
      "LID:0001 PN:02 }\n";
  IBFabric fabric;
  std::string err;
  ASSERT_TRUE(readLstFile(fabric, writeTestFile("fabric.lst", topology), &err)) << err;
  // The iberror line sits between two rows of one section. The rows on both sides are still read,
  // and h2's LID 0x11 gets no row.
  std::string fdb = writeTestFile(
      "fabric.fdbs",
      "Unicast lids [0x0-0x11] of switch Lid 1 guid 0xa1 (sw1):\n"
      "0x0010 001 : (Channel Adapter portguid 0xb1: 'h1')\n"
      "/usr/sbin/ibroute: iberror: failed: dump tables: linear forwarding table get failed\n"
      "0x0001 000 : (Switch portguid 0xa1: 'sw1')\n");
  std::vector<std::string> warnings;
  ASSERT_TRUE(readFdbFile(fabric, fdb, &err, &warnings)) << err;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(fdb + ":3: warning: ", 0), 0u) << warnings[0];
  EXPECT_EQ(fabric.getNode("sw1")->getLFTPortForLid(1, 0), 0);
  EXPECT_EQ(fabric.getNode("sw1")->getLFTPortForLid(0x11, 0), kLftNoEntry);
  testing::internal::CaptureStderr();
  // sw1 has no entry for h2's LID, so the route check returns non-zero and names h2/P1 on stderr.
  EXPECT_NE(SubnMgtVerifyAllCaToCaRoutes(fabric, nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("h2/P1"), std::string::npos);
}

// A table is kept from its first LID with an entry to its last, with the
// "Unicast lids" header's upper bound; a route missing only the LID at that
// bound, a multiple of 64 (what dump_fts and ibroute of infiniband-diags 44.0
// leave out), gets a hint after its line.
TEST(FdbReader, TablesKeepTheirSpanAndTheHeaderBoundHintsAtALostLid) {
  // h2 has LID 0x40 (64), which every case leaves without an entry on sw1.
  const std::string topology =
      "{ CA Ports:01 SystemGUID:b1 NodeGUID:b1 PortGUID:b1 VenID:0 DevID:0 Rev:0 {h1} LID:0010 "
      "PN:01 } { SW Ports:08 SystemGUID:a1 NodeGUID:a1 PortGUID:a1 VenID:0 DevID:0 Rev:0 {sw1} "
      "LID:0001 PN:01 }\n"
      "{ CA Ports:01 SystemGUID:b2 NodeGUID:b2 PortGUID:b2 VenID:0 DevID:0 Rev:0 {h2} LID:0040 "
      "PN:01 } { SW Ports:08 SystemGUID:a1 NodeGUID:a1 PortGUID:a1 VenID:0 DevID:0 Rev:0 {sw1} "
      "LID:0001 PN:02 }\n";
  struct Case {
    std::string header;  // of a section listing LIDs 0x10 and 0x3f but not 0x40
    bool hint;
  } cases[] = {
      {"Unicast lids [0x0-0x40] of switch Lid 1 guid 0xa1 (sw1):", true},
      {"Unicast lids [0x0-0x3f] of switch Lid 1 guid 0xa1 (sw1):", false},
      {"Unicast lids [0x0] of switch Lid 1 guid 0xa1 (sw1):", false},  // bound unread
      {"dump_ucast_routes: Switch 0xa1", false},
  };
  for (const Case& c : cases) {
    IBFabric fabric;
    std::string err;
    ASSERT_TRUE(readLstFile(fabric, writeTestFile("fabric.lst", topology), &err)) << err;
    // Routing-dump rows list LIDs 1 and 0x40 as UNREACHABLE, while LFT rows simply leave 0x40 out.
    // In both cases the entries run from 0x10 to 0x3f.
    const bool routes = c.header.starts_with("dump");
    const std::string rows = routes ? "0x0001 : UNREACHABLE\n0x0010 : 001 : 01 : yes\n"
                                      "0x003f : 002 : 01 : yes\n0x0040 : UNREACHABLE\n"
                                    : "0x0010 001 : h1\n0x003f 002 : none\n";
    ASSERT_TRUE(readFdbFile(fabric, writeTestFile("fabric.fdbs", c.header + "\n" + rows), &err))
        << err;
    const LftView lft = fabric.getNode("sw1")->lft(0);
    // The table spans 0x10 to 0x3f, so it holds 0x3f - 0x10 + 1 = 0x30 slots. The UNREACHABLE rows
    // before and after that span do not widen it.
    EXPECT_EQ(lft.first, 0x10u) << c.header;
    EXPECT_EQ(lft.size, 0x30u) << c.header;
    testing::internal::CaptureStderr();
    // Exactly one route is missing: from h1 to h2.
    EXPECT_EQ(SubnMgtVerifyAllCaToCaRoutes(fabric, nullptr), 1);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string line =
        "-E- Missing route from h1/P1 to h2/P1 lid 64: stopped at sw1 table 0: no forwarding "
        "entry\n";
    const std::string hint = line + "-I- Hint: lid 64 (0x40) is the upper bound";
    // With the hint, the hint follows the error line at once. Without it, the next output line is
    // another "-E-" line, so no hint line slipped in between.
    EXPECT_EQ(out.rfind(c.hint ? hint : line + "-E-", 0) == 0, c.hint) << out;
    EXPECT_EQ(out.find(line), 0u) << out;
    if (c.hint) {
      EXPECT_NE(out.find("dump_fts and ibroute of infiniband-diags 44.0"), std::string::npos);
      EXPECT_NE(out.find("opensm-lfts.dump and the dump_ucast_routes output"), std::string::npos);
    } else {
      EXPECT_EQ(out.find("Hint"), std::string::npos) << out;
    }
  }
}

// A folder is read file by file in name order as one dump; each file ends its
// section, and errors and warnings name the inner file and line.
TEST(FdbReader, FolderOfDumpsReadsInNameOrder) {
  // Each section has one row for LID 0x10: sw1 in the routing-dump layout and sw2 in the LFT-dump
  // layout.
  const std::string sw1 = "dump_ucast_routes: Switch 0xa1\n0x0010 : 001\n";
  const std::string sw2 = "Unicast lids [0-3] of switch Lid 2 guid 0xa2 (sw2):\n0x0010 002\n";
  // Makes a fresh test folder holding the given files plus a subfolder, which the reader must
  // skip.
  auto folder = [](const std::string& tag,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = makeTestDir(tag);
    for (const auto& [name, text] : files) {
      FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    std::filesystem::create_directory(dir + "/sub");  // not a file: passed over
    return dir;
  };
  {
    Loaded l;
    ASSERT_TRUE(loadTopology(&l));
    std::string dir = folder("good", {{"b", sw2}, {"a", sw1 + "x iberror: failed\n"}, {"c", ""}});
    std::vector<std::string> warnings;
    ASSERT_TRUE(readFdbFile(l.fabric, dir, &l.err, &warnings)) << l.err;
    expectEntries({{l.sw1, 0x10, 0, 1}, {l.sw2, 0x10, 0, 2}});
    ASSERT_EQ(warnings.size(), 1u);
    // The warning names the inner file and its line, not the folder.
    EXPECT_EQ(warnings[0].rfind(dir + "/a:3: warning: ", 0), 0u) << warnings[0];
  }
  const BadCase cases[] = {
      {"second section in a later file", sw1, "/b:1: second section for switch"},
      {"a section ends with its file", "0x0011 : 001\n", "/b:1: row before any switch header"},
      {"error in the later file", sw2 + "0x0012 099\n", "/b:3: egress port 099 is above"},
  };
  for (const BadCase& c : cases) {
    Loaded l;
    ASSERT_TRUE(loadTopology(&l));
    std::string dir = folder(c.name, {{"a", sw1}, {"b", c.text}});
    EXPECT_FALSE(readFdbFile(l.fabric, dir, &l.err)) << c.name;
    EXPECT_NE(l.err.find(dir + c.expected), std::string::npos) << c.name << ": " << l.err;
  }
  Loaded l;
  ASSERT_TRUE(loadTopology(&l));
  // This folder holds only the subfolder "sub", which is not a file.
  std::string empty = folder("empty", {});
  EXPECT_FALSE(readFdbFile(l.fabric, empty, &l.err));
  EXPECT_EQ(l.err, empty + ": the folder holds no file");
}

// Random tables written in both layouts (random spacing, case, tails and
// section order) must read back exactly.
TEST(FdbReader, RandomTablesRoundTripInBothLayouts) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    // truth[s][lid]: -1 no row, -2 UNREACHABLE, else the port.
    std::vector<std::vector<int>> truth(2, std::vector<int>(300, -1));
    const int portCounts[2] = {36, 8};
    for (int s = 0; s < 2; ++s) {
      for (int lid = 0; lid < 300; ++lid) {
        // Out of 10 picks, 3 leave no row, 1 gives UNREACHABLE, 1 gives port 255, and 5 give a
        // port from 0 up to the switch's port count inclusive.
        int pick = static_cast<int>(rng() % 10);
        if (pick < 3) continue;
        if (pick == 3) {
          truth[s][lid] = -2;
        } else if (pick == 4) {
          truth[s][lid] = 255;
        } else {
          truth[s][lid] = static_cast<int>(rng() % (portCounts[s] + 1));
        }
      }
    }
    std::string text;
    // The second GUID is uppercase, to check that GUID matching ignores case.
    const char* guids[2] = {"a1", "A2"};
    for (int k = 0; k < 2; ++k) {
      // The section order alternates between rounds, and each section draws its own layout.
      int s = (round + k) % 2;
      bool layoutA = (rng() % 2) == 0;
      if (layoutA) {
        text += std::string("dump_ucast_routes: Switch 0x") + guids[s] +
                "\nLID    : Port : Hops : Optimal\n";
      } else {
        // The LFT-dump header spells sw2's GUID with leading zeros and in uppercase.
        text +=
            std::string("Unicast lids [0-300] of switch Lid 1 guid 0x00") + guids[s] + " (x):\n";
      }
      std::vector<int> order(300);
      for (int i = 0; i < 300; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (int lid : order) {
        int v = truth[s][lid];
        // The LFT-dump layout has no UNREACHABLE rows, so those LIDs are left out. That reads back
        // the same as no row.
        if (v == -1 || (v == -2 && !layoutA)) continue;
        char row[96];
        // Each row draws its LID format: zero-padded lowercase or unpadded uppercase hex.
        const char* fmt = rng() % 2 ? "0x%04x" : "0x%X";
        int n = std::snprintf(row, sizeof row, fmt, lid);
        if (v == -2) {
          std::snprintf(row + n, sizeof row - n, " : UNREACHABLE\n");
        } else if (layoutA) {
          std::snprintf(row + n, sizeof row - n, " : %03d  : 02   : yes\n", v);
        } else {
          // One or three blanks separate the LID from the port.
          std::snprintf(row + n, sizeof row - n, "%s%d : (Switch portguid 0x1: 'x')\n",
                        rng() % 2 ? " " : "   ", v);
        }
        text += row;
      }
      // The count in the trailer is arbitrary; the reader does not check it against the rows.
      if (!layoutA) text += "7 valid lids dumped\n";
    }
    Loaded l;
    load(&l, text);
    ASSERT_TRUE(l.ok) << "round " << round << ": " << l.err;
    IBNode* sws[2] = {l.sw1, l.sw2};
    for (int s = 0; s < 2; ++s) {
      for (int lid = 0; lid < 300; ++lid) {
        int v = truth[s][lid] < 0 ? kLftNoEntry : truth[s][lid];
        ASSERT_EQ(sws[s]->getLFTPortForLid(static_cast<uint16_t>(lid), 0), v)
            << "round " << round << " switch " << s << " lid " << lid;
      }
    }
  }
}

}  // namespace

// What loading a generated fabric's dump gave.
struct Outcome {
  // pieces is left out of operator== because it changes with the piece size, while everything else
  // must match between reads.
  bool ok = false;
  std::string err;
  std::vector<std::string> warnings;
  std::vector<std::vector<Lft>> lfts;  // per node
  std::vector<uint16_t> filled;
  size_t pieces = 0;

  bool operator==(const Outcome& o) const {
    return ok == o.ok && err == o.err && warnings == o.warnings && lfts == o.lfts &&
           filled == o.filled;
  }
};

// Loads the generated topology and PLFT from dir, then reads fdb with the given thread count and
// piece size. The shared fields of each node are copied in node order so two reads can be
// compared.
Outcome loadWith(const std::string& dir, const std::string& fdb, unsigned threads,
                 uint64_t pieceBytes) {
  IBFabric fabric;
  Outcome out;
  std::string err;
  EXPECT_TRUE(readLstFile(fabric, dir + "/fabric.lst", &err)) << err;
  EXPECT_TRUE(readPlftFile(fabric, dir + "/fabric.plft", &err)) << err;
  // The options are the thread count, the piece size in bytes and where to store the number of
  // pieces used.
  out.ok = readFdbFile(fabric, fdb, &out.err, &out.warnings, {threads, pieceBytes, &out.pieces});
  for (const IBNode& n : fabric.nodes()) {
    out.lfts.push_back(n.lfts);
    out.filled.push_back(n.filledTables);
  }
  return out;
}

// Reading in pieces on several threads gives what one thread gives: the
// tables, and for damaged dumps the first error and the warnings before it,
// with the same lines. Pieces of a few KB make hundreds of cuts.
TEST(FdbReader, PiecesOnManyThreadsReadAsOneThread) {
  // Generates a fabric with LMC 1 and private tables, so both layouts carry multi-LID owners and
  // PLFT sections.
  GenOptions options;
  options.radix = 32;
  options.lmc = 1;
  options.privateTables = true;
  IBFabric generated = generatedFabric(options);
  std::string err;
  std::mt19937 rng(2024);
  for (char layout : {'A', 'B'}) {
    std::string dir = makeTestDir(std::string(1, layout));
    ASSERT_TRUE(writeFabricFiles(generated, dir, layout, &err)) << err;
    std::string text = readTestFile(dir + "/fabric.fdbs");
    // Damage: a warning line, a repeated section header, a bad row, a NUL,
    // a bare carriage return, an unrecognised line, a cut last line.
    const std::string header = text.substr(0, text.find('\n') + 1);
    const std::string damage[] = {"x: iberror: failed\n", header,           "0x0002 : 099\n",
                                  "0x00\0001 2\n",        "0x0001\r 001\n", "hello\n"};
    for (int round = 0; round < 16; ++round) {
      std::string bad = text;
      // Odd rounds: warnings only; even rounds: errors and a warning.
      for (int k = round == 0 ? 0 : 2 + static_cast<int>(rng() % 3); k > 0; --k) {
        // Inserts just after a newline found from a random offset. When none is found, npos + 1
        // wraps to 0 and the damage goes at the end instead.
        size_t at = bad.find('\n', rng() % bad.size()) + 1;
        if (at == 0) at = bad.size();
        // Odd rounds, and the last insert of every round, use the iberror line, so odd rounds
        // carry warnings only. Even rounds draw any piece of damage.
        const std::string& d = damage[round % 2 || k == 1 ? 0 : rng() % std::size(damage)];
        bad.insert(at, d);
      }
      // Every fifth round drops the last character, so the final line has no newline.
      if (round % 5 == 4) bad.pop_back();
      std::string fdb = writeTestFile(std::string(1, layout) + std::to_string(round), bad);
      // One thread with pieceBytes 0 reads the whole file as one piece.
      Outcome one = loadWith(dir, fdb, 1, 0);
      EXPECT_EQ(one.pieces, 1u);
      if (round == 0) {
        EXPECT_TRUE(one.ok) << one.err;
      }
      for (unsigned threads : {2u, 3u, 7u}) {
        Outcome many = loadWith(dir, fdb, threads, 4096);
        // 4096-byte pieces must cut the dump into more than 20 pieces.
        EXPECT_GT(many.pieces, 20u);
        EXPECT_TRUE(many == one) << layout << " round " << round << " threads " << threads << ": "
                                 << many.err << " / " << one.err;
      }
      if (round % 2 == 1) {
        // The same dump as a folder of two files, cut at a section header.
        size_t cut = bad.find(layout == 'A' ? "\ndump_ucast" : "\nUnicast", bad.size() / 2) + 1;
        std::string folder = makeTestDir(std::string(1, layout) + "dir" + std::to_string(round));
        writeTestFile(std::string(1, layout) + "dir" + std::to_string(round) + "/1",
                      bad.substr(0, cut));
        writeTestFile(std::string(1, layout) + "dir" + std::to_string(round) + "/2",
                      bad.substr(cut));
        Outcome many = loadWith(dir, folder, 3, 4096);
        EXPECT_GT(many.pieces, 20u);
        EXPECT_TRUE(many == loadWith(dir, folder, 1, 0)) << layout << " folder, round " << round;
      }
    }
  }
}
