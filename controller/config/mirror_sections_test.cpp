#include "controller/config/mirror_sections.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/kit/memory_logger.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::config {
namespace {

// Sixteen columns. The rows in the tests are padded with commas to the same count, except the one
// that is meant to fail.
const std::string kHeader =
    "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
    "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
    "link_port_tag,previous_link_id,next_link_id\n";

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/mirrorsecXXXXXX";
    // mkstemp writes the chosen name back into the template, which is why that is a local array
    // and not a pointer to a literal. The descriptor is closed at once because the content is
    // written through the path.
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// With an empty parent the network is a root, so it comes back from the root listing and not from
// the listing of another network.
quor::Network Net(std::string id, std::string parent = "") {
  quor::Network n;
  n.ID = std::move(id);
  n.ParentID = std::move(parent);
  return n;
}

// A node of the network, running this service unless told otherwise.
host::SeedNode NodeOf(std::string id, std::string name, std::string network, bool service = true) {
  host::SeedNode n;
  n.node.ID = std::move(id);
  n.node.Name = std::move(name);
  n.node.NetworkID = std::move(network);
  n.runs_torvane = service;
  // Set together with runs_torvane, so that a node without the service also has no service record
  // filled in here.
  if (service) n.node.ServiceInfo_ = quor::ServiceInfo{"torvane", "v27.3.104", "running"};
  return n;
}

host::Seed SeedOf(std::vector<quor::Network> networks, std::vector<host::SeedNode> nodes) {
  host::Seed seed;
  seed.networks = std::move(networks);
  seed.nodes = std::move(nodes);
  return seed;
}

// Built from kHeader during static initialization, which runs in the order of definition within
// one file, so it must stay below kHeader.
const std::string kLinks = kHeader +
                           "1,s,1,0,0,sw,p1,1,rx,probe-a,eth1,,,,,\n"
                           "2,s,1,0,0,sw,p2,1,tx,probe-b,eth1,,,,,\n"
                           "3,s,0,0,0,sw,p3,1,rx,Probe-C,,,,,,\n"
                           "4,s,1,0,0,odd,p4,1,RX,probe-d,eth1,,,,,\n"
                           "5,s,0,0,0,sw,p5,1,rx,probe-e,,,,,,\n";

TEST(MirrorSections, FindsMirrorNodesAcrossNetworks) {
  TempFile f(kLinks);
  testkit::StandIn kit(SeedOf({Net("r1"), Net("r2"), Net("s1", "r1")},
                              {NodeOf("n-a", "probe-a", "r1"), NodeOf("n-c", "probe-c", "s1"),
                               NodeOf("n-e", "probe-e", "s1", false), NodeOf("n-b", "probe-b", "r2"),
                               NodeOf("n-d", "probe-d", "r2")}));
  testkit::MemoryLogger log;

  auto r = MirrorSectionsByNodeID(kit.platform.get(), f.path(), &log);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Five rows name five hosts. Two of them give text, probe-d gives none, and the other two are
  // skipped with the warnings checked below.
  EXPECT_EQ(r->size(), 2u);  // probe-d renders empty
  ASSERT_TRUE(r->count("n-a"));
  ASSERT_TRUE(r->count("n-b"));
  // rfind with start position 0 can only match at the front, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(r->at("n-a").rfind("event:\n  mirror:\n    devices:\n      sw:\n", 0), 0u) << r->at("n-a");
  EXPECT_NE(r->at("n-b").find("external: [\"p2\"]"), std::string::npos);
  // The seeded node is named probe-c while the list says Probe-C, so this also fixes that host
  // names are matched with regard to letter case.
  EXPECT_EQ(log.At(quor::LogLevel::kWarn), (std::vector<std::string>{"mirror host Probe-C not found among nodes, skip",
                                                   "mirror host probe-e has no torvane service loaded, skip"}));
  // Root networks first, each one's nodes with its subnetworks, then its subnetworks, depth first.
  EXPECT_EQ(testkit::CallLines(*kit.platform),
            (std::vector<std::string>{"ListNetworks root - 0 200", "GetNodesOfNetwork r1 direct -",
                                      "ListNetworks - r1 0 200", "GetNodesOfNetwork s1 direct -",
                                      "ListNetworks - s1 0 200", "GetNodesOfNetwork r2 direct -",
                                      "ListNetworks - r2 0 200"}));
}

TEST(MirrorSections, NothingToRenderCostsNoPlatformCall) {
  testkit::StandIn kit;
  quor::QuorController* q = kit.platform.get();
  auto missing = MirrorSectionsByNodeID(q, "/nonexistent/dir/links.csv", nullptr);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  TempFile header_only(kHeader);
  auto h = MirrorSectionsByNodeID(q, header_only.path(), nullptr);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->empty());

  // A file without even a header is an error, unlike the header-only list above, which is an empty
  // table.
  TempFile empty("");
  auto e = MirrorSectionsByNodeID(q, empty.path(), nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "parse mirror csv: EOF");

  TempFile bad(kHeader + "1,2\n");
  auto b = MirrorSectionsByNodeID(q, bad.path(), nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "parse mirror csv: record on line 2: wrong number of fields");
  // Checked last, so it covers all four lists above, including the two that fail.
  EXPECT_TRUE(kit.platform->Calls().empty());
}

TEST(MirrorSections, PlatformFailures) {
  // The list needs rows here: without any, no platform call is made and the failure set below
  // would not show.
  TempFile f(kLinks);
  auto none = MirrorSectionsByNodeID(nullptr, f.path(), nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "list nodes: config reader not initialized");

  testkit::StandIn kit;
  kit.platform->SetFailure("ListNetworks", quor::MakeError("networks unavailable"));
  auto r = MirrorSectionsByNodeID(kit.platform.get(), f.path(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "list nodes: networks unavailable");
}

TEST(ListAllNodes, FailingNetworkIsSkippedWithItsSubnetworks) {
  testkit::StandIn kit(SeedOf({Net("a"), Net("a1", "a"), Net("b"), Net("b1", "b")},
                              {NodeOf("1", "x", "a"), NodeOf("2", "y", "a1"), NodeOf("3", "z", "b1")}));
  // The failure depends on the first argument, the network identifier, so only network a fails.
  // Its subnetwork a1 would answer, but node 2 must still be missing from the result, while b1
  // below the working b gives node 3.
  kit.platform->SetFailureWhen(
      "GetNodesOfNetwork", [](const std::vector<std::string>& args) { return args.at(0) == "a"; },
      quor::MakeError("network a unreachable"));
  testkit::MemoryLogger log;
  auto r = ListAllNodes(kit.platform.get(), &log);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "3");
  EXPECT_EQ(log.At(quor::LogLevel::kWarn), (std::vector<std::string>{"get nodes of network a failed: network a unreachable"}));
}

TEST(ListAllNodes, SameNameLastListedWins) {
  TempFile f(kHeader + "1,s,1,0,0,sw,p1,1,rx,probe,eth1,,,,,\n");
  testkit::StandIn kit(SeedOf({Net("a"), Net("b")}, {NodeOf("first", "probe", "a"), NodeOf("second", "probe", "b")}));
  auto r = MirrorSectionsByNodeID(kit.platform.get(), f.path(), nullptr);
  ASSERT_TRUE(r.ok());
  // Both nodes are called probe, but the table is keyed by identifier. A size of 1 shows that the
  // earlier node gets no text at all, not a second copy.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->count("second"));
}

TEST(ListAllNodes, PagesOfRootNetworks) {
  std::vector<quor::Network> networks;
  // Gives n1000 to n1449. Starting at 1000 keeps the identifiers equally long, so their text order
  // is also their numeric order.
  for (int i = 0; i < 450; ++i) networks.push_back(Net("n" + std::to_string(1000 + i)));
  testkit::StandIn kit(SeedOf(std::move(networks), {}));
  auto r = ListAllNodes(kit.platform.get(), nullptr);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> pages;
  // Only the root listing is of interest here; other platform calls are left out of the
  // comparison.
  for (const auto& c : testkit::CallLines(*kit.platform))
    if (c.rfind("ListNetworks root", 0) == 0) pages.push_back(c);
  // 450 roots at 200 a page give offsets 0, 200 and 400. The last page holds 50, and no fourth
  // page is asked for.
  EXPECT_EQ(pages, (std::vector<std::string>{"ListNetworks root - 0 200", "ListNetworks root - 200 200",
                                             "ListNetworks root - 400 200"}));
}

TEST(ListAllNodes, CyclesAndRepeatedPagesEnd) {
  // Node 2 is listed in both networks.
  testkit::StandIn kit(SeedOf({}, {NodeOf("1", "x", "r"), NodeOf("2", "y", "r"), NodeOf("2", "y", "s"),
                                   NodeOf("3", "z", "s")}));
  // r's child is s and s's child is r again; every answer claims a large total
  // and ignores the offset, so the same page comes back forever.
  kit.platform->SetNetworkAnswer([](const quor::NetworkFilter& f, const quor::Page&) -> quor::Result<quor::NetworkPage> {
    quor::NetworkPage p;
    p.Total = 1000000;
    if (f.RootOnly || f.ParentID == "s") p.Networks = {Net("r")};
    else if (f.ParentID == "r") p.Networks = {Net("s", "r")};
    return p;
  });
  auto r = ListAllNodes(kit.platform.get(), nullptr);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> ids;
  for (const auto& n : *r) ids.push_back(n.ID);
  // Node 2 keeps its place from network r, before node 3 of network s.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // A loose bound, so that the exact number of calls may change. Going by the claimed total alone,
  // a single listing would take 1000000 / 200 = 5000 pages.
  EXPECT_LT(kit.platform->Calls().size(), 20u);
}

}  // namespace
}  // namespace torvane::config
