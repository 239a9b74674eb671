/*
 * Tests the check that every host port reaches every other along the forwarding tables, on
 * hand-built fabrics and on random ones. Small helpers declare nodes, cable ports, set base LIDs
 * and forwarding entries, and map switch ingress ports to tables. Each test then runs the check
 * through check(), which captures standard error, and compares the status, the exact error lines
 * and the report file. The table-driven test rebuilds one two-switch fabric per case and changes
 * it just enough to break one kind of route. Other tests cover line order, the twenty-line cap and
 * its count, rewriting the report, unwritable reports, and whether the thread count changes
 * anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fabric/fabric.h"
#include "fabric/routing/route_check.h"
#include "testing/test_fabrics.h"
#include "testing/test_files.h"

namespace {

// The status the check returned and everything it wrote to standard error during the call.
struct Result {
  int rc;
  std::string err;
};

// A thread count of 0 calls SubnMgtVerifyAllCaToCaRoutes; any other count calls verifyCaToCaRoutes
// with it. Capture starts before the call and is collected right after, so the returned text is
// exactly the check's own output.
Result check(IBFabric& fabric, const char* reportFile = nullptr, unsigned threads = 0) {
  testing::internal::CaptureStderr();
  int rc = threads ? verifyCaToCaRoutes(fabric, reportFile, threads)
                   : SubnMgtVerifyAllCaToCaRoutes(fabric, reportFile);
  return {rc, testing::internal::GetCapturedStderr()};
}

// A switch or channel adapter declaration with the given name and port count; the other fields
// stay empty or zero.
NodeDecl sw(const char* name, uint8_t ports) {
  return {IB_SW_NODE, name, "", 0, 0, ports, 0};
}
NodeDecl ca(const char* name, uint8_t ports) {
  return {IB_CA_NODE, name, "", 0, 0, ports, 0};
}

// Links port pa of node a to port pb of node b, looking both up by name and port number.
void cable(IBFabric& f, const char* a, unsigned pa, const char* b, unsigned pb) {
  IBFabric::link(f.getPort(a, pa), f.getPort(b, pb));
}

// Grows the ingress map to portCount + 1 entries so it can be indexed by port number, with new
// entries on table 0; only the named port changes. For sw1 (6 ports) the map has 7 entries.
void mapIngress(IBFabric& f, const char* name, unsigned port, uint8_t table) {
  IBNode* node = f.getNode(name);
  node->ingressTable.resize(size_t{node->portCount} + 1, 0);
  node->ingressTable[port] = table;
}

// Two switches joined twice; h1 and h2 on sw1, h3 on sw2, with complete
// tables. h1/P2 has a LID but no link and h0 a link but no LID: neither takes
// part, so any route towards them would show up as broken.
//
//   h1/P1 - sw1/P1   sw1/P3 - sw2/P3   sw2/P1 - h3/P1
//   h2/P1 - sw1/P2   sw1/P4 - sw2/P4
//   h0/P1 - sw1/P5   sw1/P6 unlinked
void buildTwoSwitches(IBFabric& f) {
  ASSERT_EQ(f.createNodes(
                {sw("sw1", 6), sw("sw2", 4), ca("h1", 2), ca("h2", 1), ca("h3", 1), ca("h0", 1)}),
            0);
  cable(f, "h1", 1, "sw1", 1);
  cable(f, "h2", 1, "sw1", 2);
  cable(f, "h0", 1, "sw1", 5);
  cable(f, "sw1", 3, "sw2", 3);
  cable(f, "sw1", 4, "sw2", 4);
  cable(f, "h3", 1, "sw2", 1);
  f.getPort("h1", 1)->baseLid = 1;
  f.getPort("h2", 1)->baseLid = 2;
  f.getPort("h3", 1)->baseLid = 3;
  // h1/P2 has a LID but no cable, so the check must skip it as both a source and a destination.
  f.getPort("h1", 2)->baseLid = 7;
  IBNode* s1 = f.getNode("sw1");
  IBNode* s2 = f.getNode("sw2");
  // Table 0 of sw1 sends LIDs 1 and 2 straight to h1 and h2 and LID 3 over P3 to sw2. sw2 sends 1
  // and 2 back over P3 and 3 to h3. The second trunk, P4, carries nothing until a case redirects
  // to it.
  s1->setLFTPortForLid(1, 1, 0);
  s1->setLFTPortForLid(2, 2, 0);
  s1->setLFTPortForLid(3, 3, 0);
  s2->setLFTPortForLid(1, 3, 0);
  s2->setLFTPortForLid(2, 3, 0);
  s2->setLFTPortForLid(3, 1, 0);
}

// One mutation of the two-switch fabric: its name, printed on failure, the change, and the
// expected status and exact standard error.
struct Case {
  const char* what;
  std::function<void(IBFabric&)> change;
  int rc;
  std::string err;
};

TEST(RouteCheck, TwoSwitches) {
  // Sets one forwarding entry, on table 0 unless a table is given.
  auto fwd = [](IBFabric& f, const char* name, uint16_t lid, uint8_t port, uint8_t table = 0) {
    f.getNode(name)->setLFTPortForLid(lid, port, table);
  };
  const std::vector<Case> cases = {
      {"complete", [](IBFabric&) {}, 0, ""},
      {"missing entry", [&](IBFabric& f) { fwd(f, "sw2", 1, kLftNoEntry); }, 1,
       "-E- Missing route from h3/P1 to h1/P1 lid 1: stopped at sw2 table 0: no forwarding "
       "entry\n"},
      {"egress port 0", [&](IBFabric& f) { fwd(f, "sw2", 2, 0); }, 1,
       "-E- Missing route from h3/P1 to h2/P1 lid 2: stopped at sw2 table 0: delivered to the "
       "switch itself\n"},
      {"egress port past the port count", [&](IBFabric& f) { fwd(f, "sw1", 3, 7); }, 1,
       "-E- Missing route from h1/P1 to h3/P1 lid 3: stopped at sw1 table 0: egress port 7 does "
       "not exist\n"
       "-E- Missing route from h2/P1 to h3/P1 lid 3: stopped at sw1 table 0: egress port 7 does "
       "not exist\n"},
      {"egress port without a link", [&](IBFabric& f) { fwd(f, "sw1", 3, 6); }, 1,
       "-E- Missing route from h1/P1 to h3/P1 lid 3: stopped at sw1/P6 table 0: port has no "
       "link\n"
       "-E- Missing route from h2/P1 to h3/P1 lid 3: stopped at sw1/P6 table 0: port has no "
       "link\n"},
      {"reaches another host", [&](IBFabric& f) { fwd(f, "sw1", 2, 5); }, 1,
       "-E- Missing route from h1/P1 to h2/P1 lid 2: stopped at sw1/P5 table 0: leads to h0/P1\n"
       "-E- Missing route from h3/P1 to h2/P1 lid 2: stopped at sw1/P5 table 0: leads to h0/P1\n"},
      {"loop between the switches", [&](IBFabric& f) { fwd(f, "sw2", 3, 4); }, 1,
       "-E- Missing route from h1/P1 to h3/P1 lid 3: stopped at sw2/P4 table 0: loop, enters "
       "sw1/P4 table 0 again\n"
       "-E- Missing route from h2/P1 to h3/P1 lid 3: stopped at sw2/P4 table 0: loop, enters "
       "sw1/P4 table 0 again\n"},
      {"each switch crossed twice through different tables",
       [&](IBFabric& f) {
         // sw1 t0 -P3-> sw2 t0 -P4-> sw1 t1 -P4-> sw2 t1 -P1-> h3; only the
         // ingress maps tell the second visits apart from a loop.
         mapIngress(f, "sw1", 4, 1);
         // Trace for LID 3 from h1: sw1 enters at P1 (table 0) and sends it out P3. sw2 enters at
         // P3 (table 0) and sends it out P4. sw1 enters at P4, now table 1, and sends it out P4.
         // sw2 enters at P4 (table 1) and sends it out P1 to h3.
         mapIngress(f, "sw2", 4, 1);
         fwd(f, "sw2", 3, 4, 0);
         fwd(f, "sw1", 3, 4, 1);
         fwd(f, "sw2", 3, 1, 1);
       },
       0, ""},
      {"broken only in the table the source's ingress selects",
       [&](IBFabric& f) {
         // Only h3's traffic enters sw2 through P1, so only h3 uses table 1. That table sends LID
         // 1 out P3 but has no entry for LID 2, so exactly h3 to h2 breaks.
         mapIngress(f, "sw2", 1, 1);
         fwd(f, "sw2", 1, 3, 1);
         fwd(f, "sw2", 2, kLftNoEntry, 1);
       },
       1,
       "-E- Missing route from h3/P1 to h2/P1 lid 2: stopped at sw2 table 1: no forwarding "
       "entry\n"},
      {"ingress map without the tables it names", [&](IBFabric& f) { mapIngress(f, "sw1", 3, 2); },
       1,
       "-E- Missing route from h3/P1 to h1/P1 lid 1: stopped at sw1 table 2: no forwarding "
       "entry\n"
       "-E- Missing route from h3/P1 to h2/P1 lid 2: stopped at sw1 table 2: no forwarding "
       "entry\n"},
  };
  // Each case starts from a freshly built fabric, so no change leaks into the next case.
  for (const Case& c : cases) {
    IBFabric f;
    buildTwoSwitches(f);
    c.change(f);
    Result r = check(f);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// a and b are cabled directly with no switch between them, so both routes count as complete.
TEST(RouteCheck, HostCabledToHost) {
  IBFabric f;
  ASSERT_EQ(f.createNodes({ca("a", 1), ca("b", 1)}), 0);
  cable(f, "a", 1, "b", 1);
  f.getPort("a", 1)->baseLid = 1;
  f.getPort("b", 1)->baseLid = 2;
  Result r = check(f);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");

  // A third host behind a switch is out of reach for both.
  IBFabric g;
  // Nodes are declared a, b, s, c, which sets the host order the lines follow. s sends LID 1 out
  // its unlinked P2 and has no entry for LID 2. a and b only reach each other, so their routes to
  // c stop at the peer host.
  ASSERT_EQ(g.createNodes({ca("a", 1), ca("b", 1), sw("s", 2), ca("c", 1)}), 0);
  cable(g, "a", 1, "b", 1);
  cable(g, "c", 1, "s", 1);
  g.getPort("a", 1)->baseLid = 1;
  g.getPort("b", 1)->baseLid = 2;
  g.getPort("c", 1)->baseLid = 3;
  g.getNode("s")->setLFTPortForLid(1, 2, 0);
  r = check(g);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err,
            "-E- Missing route from c/P1 to a/P1 lid 1: stopped at s/P2 table 0: port has no link\n"
            "-E- Missing route from c/P1 to b/P1 lid 2: stopped at s table 0: no forwarding entry\n"
            "-E- Missing route from a/P1 to c/P1 lid 3: stopped at a/P1: cabled to b/P1\n"
            "-E- Missing route from b/P1 to c/P1 lid 3: stopped at b/P1: cabled to a/P1\n");
}

// Every pair of the eight hosts is broken: 8 × 7 = 56 lines in the report. Standard error shows
// the first 20 lines plus a count of 56 − 20 = 36. Both outputs begin with the same 20 lines.
TEST(RouteCheck, StandardErrorShowsTwentyReportFileAll) {
  // Eight hosts on a switch with an empty table: 8 x 7 broken routes.
  IBFabric f;
  std::vector<NodeDecl> decls = {sw("s", 8)};
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back(std::string(1, 'h').append(std::to_string(i)));
  for (const std::string& n : names) decls.push_back(ca(n.c_str(), 1));
  ASSERT_EQ(f.createNodes(decls), 0);
  for (int i = 0; i < 8; ++i) {
    cable(f, names[i].c_str(), 1, "s", i + 1);
    f.getPort(names[i], 1)->baseLid = static_cast<uint16_t>(i + 1);
  }
  // Stale contents show that the check replaces the report rather than appending to it.
  std::string path = writeTestFile("routes.txt", "stale contents\n");
  Result r = check(f, path.c_str());
  EXPECT_EQ(r.rc, 1);
  std::vector<std::string> shown = splitLines(r.err);
  std::vector<std::string> all = splitLines(readTestFile(path));
  ASSERT_EQ(shown.size(), 21u);
  ASSERT_EQ(all.size(), 56u);
  EXPECT_EQ(shown[20], "-E- 36 more missing routes not shown");
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(shown[i], all[i]) << i;
  EXPECT_EQ(all[55],
            "-E- Missing route from h6/P1 to h7/P1 lid 8: stopped at s table 0: no forwarding "
            "entry");

  // Once complete, the report is emptied.
  for (int i = 0; i < 8; ++i)
    f.getNode("s")->setLFTPortForLid(static_cast<uint16_t>(i + 1), static_cast<uint8_t>(i + 1), 0);
  r = check(f, path.c_str());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readTestFile(path), "");
}

// Base LIDs are 40, 30, 20, 10 for h0 to h3. LID 40 goes out s/P5 to t, and t sends it back into
// s/P5, where table 0 was already used, so it is reported as a loop. Four hosts give 4 × 3 = 12
// lines: all[0] to all[2] are the routes into h0, and h2 to h3 comes last even though h3 has the
// lowest LID.
TEST(RouteCheck, LinesFollowHostOrderWhateverTheLids) {
  // LIDs handed out against the host order, and a loop between two switches
  // for h0's LID: the lines still go destination by destination in host
  // order, each destination's sources in host order.
  IBFabric f;
  std::vector<NodeDecl> decls = {sw("s", 6), sw("t", 2)};
  const char* names[] = {"h0", "h1", "h2", "h3"};
  for (const char* n : names) decls.push_back(ca(n, 1));
  ASSERT_EQ(f.createNodes(decls), 0);
  for (int i = 0; i < 4; ++i) {
    cable(f, names[i], 1, "s", i + 1);
    f.getPort(names[i], 1)->baseLid = static_cast<uint16_t>(40 - 10 * i);
  }
  cable(f, "s", 5, "t", 1);
  f.getNode("s")->setLFTPortForLid(40, 5, 0);
  f.getNode("t")->setLFTPortForLid(40, 1, 0);
  std::string path = writeTestFile("routes.txt", "");
  Result r = check(f, path.c_str());
  EXPECT_EQ(r.rc, 1);
  std::vector<std::string> all = splitLines(readTestFile(path));
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[0],
            "-E- Missing route from h1/P1 to h0/P1 lid 40: stopped at t/P1 table 0: loop, enters "
            "s/P5 table 0 again");
  EXPECT_EQ(all[3],
            "-E- Missing route from h0/P1 to h1/P1 lid 30: stopped at s table 0: no "
            "forwarding entry");
  EXPECT_EQ(all[11],
            "-E- Missing route from h2/P1 to h3/P1 lid 10: stopped at s table 0: no "
            "forwarding entry");
  // With fewer than 20 lines, standard error shows all of them, in the same order as the report.
  EXPECT_EQ(splitLines(r.err), all);
}

TEST(RouteCheck, UnwritableReportFails) {
  IBFabric f;
  buildTwoSwitches(f);
  // The folder does not exist, so the report cannot be opened. The status is 1 even though every
  // route of this fabric is complete.
  std::string path = testing::TempDir() + "/no-such-folder/routes.txt";
  Result r = check(f, path.c_str());
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("-E- Cannot write route report " + path), std::string::npos) << r.err;
}

}  // namespace

// The participating hosts are h1 to h6, a, b and c; d has no LID. Routes to the even LIDs have no
// entry (3 × 8 = 24). a, b and c cannot reach h1, h3 or h5 (9). Routes to a, b and c break from
// every host except a cabled peer (7 + 7 + 8). That makes 55 lines, so the count line should read
// 35.
TEST(RouteCheck, CountWithoutReportMatchesTheReport) {
  // Hosts behind a half-filled table, two hosts cabled to each other, and a
  // host cabled to one without a LID: past the twentieth line the broken
  // routes are only counted, and the count must match the full report.
  IBFabric f;
  std::vector<NodeDecl> decls = {sw("s", 6)};
  for (const char* n : {"h1", "h2", "h3", "h4", "h5", "h6", "a", "b", "c", "d"})
    decls.push_back(ca(n, 1));
  ASSERT_EQ(f.createNodes(decls), 0);
  for (int i = 1; i <= 6; ++i) {
    std::string name = std::string(1, 'h').append(std::to_string(i));
    cable(f, name.c_str(), 1, "s", i);
    f.getPort(name, 1)->baseLid = static_cast<uint16_t>(i);
    if (i % 2)
      f.getNode("s")->setLFTPortForLid(static_cast<uint16_t>(i), static_cast<uint8_t>(i), 0);
  }
  cable(f, "a", 1, "b", 1);
  cable(f, "c", 1, "d", 1);
  f.getPort("a", 1)->baseLid = 10;
  f.getPort("b", 1)->baseLid = 11;
  f.getPort("c", 1)->baseLid = 12;

  std::string path = writeTestFile("routes.txt", "");
  Result all = check(f, path.c_str());
  size_t total = splitLines(readTestFile(path)).size();
  ASSERT_GT(total, 40u);
  Result counted = check(f);
  EXPECT_EQ(counted.rc, 1);
  std::vector<std::string> shown = splitLines(counted.err);
  ASSERT_EQ(shown.size(), 21u);
  EXPECT_EQ(shown[20], "-E- " + std::to_string(total - 20) + " more missing routes not shown");
  // Standard error must be the same with or without a report file.
  EXPECT_EQ(splitLines(all.err), shown);
}

// The check counts broken routes LIDs at a time and writes each line one
// destination at a time: the count past the shown lines must match the
// lines. A chain longer than the propagation's sweeps, and two hosts with
// one base LID, take the one-at-a-time walk.
TEST(RouteCheck, CountMatchesTheLinesOnChainsAndSharedLids) {
  // A chain of 100 switches in which each P2 is cabled to the next switch's P1. a hangs off s1, b
  // off s100, and c and d off s20.
  IBFabric f;
  constexpr int kSwitches = 100;
  std::vector<NodeDecl> decls;
  std::vector<std::string> names;
  for (int i = 1; i <= kSwitches; ++i)
    names.push_back(std::string(1, 's').append(std::to_string(i)));
  for (const std::string& n : names) decls.push_back({IB_SW_NODE, n, "", 0, 0, 4, 0});
  for (const char* n : {"a", "b", "c", "d"}) decls.push_back(ca(n, 1));
  ASSERT_EQ(f.createNodes(decls), 0);
  for (int i = 1; i < kSwitches; ++i) cable(f, names[i - 1].c_str(), 2, names[i].c_str(), 1);
  cable(f, "a", 1, "s1", 3);
  cable(f, "b", 1, "s100", 3);
  cable(f, "c", 1, "s20", 3);
  cable(f, "d", 1, "s20", 4);
  const std::pair<const char*, int> hosts[] = {{"a", 1}, {"b", 100}, {"c", 20}};
  for (uint16_t lid = 1; lid <= 3; ++lid) {
    f.getPort(hosts[lid - 1].first, 1)->baseLid = lid;
    for (int i = 1; i <= kSwitches; ++i) {
      const int at = hosts[lid - 1].second;
      // Switches before the host's switch forward on P2, the host's own switch uses P3, and
      // switches past it use P1. For LID 3 (c on s20): s5 uses P2, s20 uses P3, s30 uses P1.
      const uint8_t port = i == at ? 3 : i < at ? 2 : 1;
      f.getNode(names[i - 1])->setLFTPortForLid(lid, port, 0);
    }
  }
  // Every route to LID 3 ends at c/P1, so each route to d leads to the wrong host: a, b and c to
  // d.
  f.getPort("d", 1)->baseLid = 3;                         // c's LID: d is never reached
  // s10 loses LID 2, which breaks only a to b; c starts past s10 on s20.
  f.getNode("s10")->setLFTPortForLid(2, kLftNoEntry, 0);  // a no longer reaches b

  std::string path = writeTestFile("routes.txt", "");
  Result all = check(f, path.c_str());
  EXPECT_EQ(all.rc, 1);
  std::vector<std::string> lines = splitLines(readTestFile(path));
  std::set<std::string> pairs;
  // Compares source and destination only, dropping everything from " lid " onwards.
  for (const std::string& line : lines) pairs.insert(line.substr(0, line.find(" lid ")));
  const std::set<std::string> want = {
      "-E- Missing route from a/P1 to b/P1", "-E- Missing route from a/P1 to d/P1",
      "-E- Missing route from b/P1 to d/P1", "-E- Missing route from c/P1 to d/P1"};
  EXPECT_EQ(pairs, want);
  // Equal sizes also rule out a pair reported twice.
  EXPECT_EQ(lines.size(), want.size());
}

// The first pass shares LID blocks out among threads: lines, counts and
// status must be those of one thread, on fabrics whose LIDs span blocks.
TEST(RouteCheck, ThreadsFindWhatOneThreadFinds) {
  // Six seeds with 7 to 12 switches and 400 hosts. One thread and three threads must agree on
  // status, standard error and report.
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    RandomFabricParams prm;
    prm.switches = 6 + seed;
    prm.hosts = 400;
    prm.portsPerSwitch = portsForLinks(prm, 2);
    prm.privateTables = seed % 2 == 0;
    prm.scrambledEntries = seed % 3 == 0 ? 0 : 40 * seed;
    TestFabric t = makeRandomFabric(prm, seed);
    std::string one = writeTestFile("one.txt", ""), many = writeTestFile("many.txt", "");
    Result a = check(*t.fabric, one.c_str(), 1);
    Result b = check(*t.fabric, many.c_str(), 3);
    EXPECT_EQ(a.rc, b.rc) << "seed " << seed;
    EXPECT_EQ(a.err, b.err) << "seed " << seed;
    EXPECT_EQ(readTestFile(one), readTestFile(many)) << "seed " << seed;
    // When scrambledEntries is nonzero (seeds other than 3 and 6) the check must fail. The other
    // seeds are compared between thread counts but not required to pass.
    if (seed % 3 != 0) {
      EXPECT_EQ(a.rc, 1) << "seed " << seed;
    }
  }
}

TEST(RouteCheck, CountMatchesTheLinesOnRandomFabrics) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    RandomFabricParams prm;
    prm.switches = 2 + seed % 7;
    prm.hosts = 30;
    prm.extraLinks = seed % 4;
    prm.portsPerSwitch = std::max(3u, portsForLinks(prm, 1)) + 2;
    prm.privateTables = seed % 2 == 0;
    prm.unlinkedHosts = seed % 3 == 0;
    prm.scrambledEntries = seed % 5 == 0 ? 0 : 2 * seed;
    TestFabric t = makeRandomFabric(prm, seed);
    std::string path = writeTestFile("routes.txt", "");
    Result all = check(*t.fabric, path.c_str());
    const size_t total = splitLines(readTestFile(path)).size();
    Result counted = check(*t.fabric);
    // Status 1 exactly when the report has lines. Standard error holds all of them if there are 20
    // or fewer, otherwise 20 lines plus a count of the rest.
    EXPECT_EQ(counted.rc, total == 0 ? 0 : 1) << "seed " << seed;
    std::vector<std::string> shown = splitLines(counted.err);
    if (total > 20) {
      ASSERT_EQ(shown.size(), 21u) << "seed " << seed;
      EXPECT_EQ(shown[20], "-E- " + std::to_string(total - 20) + " more missing routes not shown")
          << "seed " << seed;
    } else {
      EXPECT_EQ(shown.size(), total) << "seed " << seed;
    }
  }
}
