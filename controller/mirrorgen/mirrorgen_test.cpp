/*
 * Checks the link list parser, the table builders and the renderer. The render tests put CSV rows
 * under a shared header, parse them with `MustParse` and compare tables or rendered text with
 * golden strings or with the plain builders in `reference`. The reader tests call the parser's
 * text, file and stream entries, or `Atoi` directly, and look at single fields, error texts and
 * warnings. Two tests write a temporary file and remove it as soon as it has been read.
 */
#include "controller/mirrorgen/mirrorgen.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "controller/mirrorgen/csv_reader.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::mirrorgen {
namespace {

// The parser doesn't look at these names, only at how many there are: sixteen, which every row
// below the header must match.
const std::string kHeader =
    "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
    "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
    "link_port_tag,previous_link_id,next_link_id\n";

// A parse failure is recorded without ending the test, and the caller gets an empty list to carry
// on with.
std::vector<LinkRecord> MustParse(const std::string& text, quor::QuorLogger* log = nullptr) {
  auto r = ParseCSVText(text, log);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<LinkRecord>{};
}

// Several mirror nodes and devices: the identifier sort ("10" before "2"),
// duplicate ports, a device seen by two mirror nodes, removals with and
// without a direction, an ignored collect value and an unexpected direction.
const char* kLinks =
    "10,s,1,5,1500,sw-core,ge0/1,10,rx,probe-a,eth1,10.0.0.1,192.168.1.1,t,,\n"
    "2,s,1,0,0,sw-core,ge0/2,1,tx,probe-a,eth2,10.0.0.2,192.168.1.2,t,,\n"
    "9,s,1,0,128,sw-core,ge0/1,10,rx,probe-b,eth1,10.0.1.1,192.168.1.3,,,\n"
    "3,s,1,2,9000,fw-edge,p1,40,tx,probe-b,eth3,10.0.1.3,172.16.0.1,,,\n"
    "4,s,0,0,0,fw-edge,p9,1,rx,probe-a,,,,,,\n"
    "5,s,0,0,0,fw-edge,p9,1,,probe-a,,,,,,\n"
    "6,s,0,0,0,old-sw,x1,1,tx,probe-b,,,,,,\n"
    "7,s,2,0,0,sw-core,ge0/3,1,rx,probe-a,,,,,,\n"
    "8,s,1,0,0,weird,w1,1,RX,probe-c,eth9,,,,,\n"
    "11,s,1,0,64,tap-1,te1,25,rx,probe-b,eth4,,10.9.9.9,,,\n"
    "12,s,1,0,0,tap-1,te1,25,rx,probe-b,eth4,,10.9.9.9,,,\n"
    "13,s,0,0,0,gone,g1,1,rx,,,,,,,\n"
    "14,s,-1,0,0,old-sw,x2,1,tx,probe-b,,,,,,\n";

// The device as both mirror nodes that see it get it, with the links of both. Identifiers sort as
// text, "10", "2", "9", which gives the order of the lists. Bandwidth 10 becomes 10000000000;
// packet count 5 becomes 50000 and the later zeros leave it alone, while the snap size is that of
// the last link, 128.
const char* kSwCore =
    "      sw-core:\n"
    "        slaveconf:\n"
    "          internal: [\"ge0/1\"]\n"
    "          external: [\"ge0/2\"]\n"
    "          factor: 3\n"
    "          portstat_interval: 1\n"
    "        realips: [\"192.168.1.1\", \"192.168.1.2\", \"192.168.1.3\"]\n"
    "        realinterfaces: [\"ge0/1\", \"ge0/2\", \"ge0/1\"]\n"
    "        linkbandwidths: [10000000000, 1000000000, 10000000000]\n"
    "        receivers: [\"eth1\", \"eth2\", \"eth1\"]\n"
    "        bpsdirections: [\"rx\", \"tx\", \"rx\"]\n"
    "        mirror_nic_ip: [\"10.0.0.1\", \"10.0.0.2\", \"10.0.1.1\"]\n"
    "        maxpacketsperunit: 50000\n"
    "        maxsnapbytes: 128\n"
    "        maxpcapbuffer: 536870912\n";

// A node missing from a table is passed as null, so its section is left out of the text.
std::string RenderFor(const std::vector<LinkRecord>& links, const std::string& node) {
  auto configs = BuildConfigsByMirror(links);
  auto removals = BuildRemovalsByMirror(links);
  auto c = configs.find(node);
  auto r = removals.find(node);
  return RenderMirrorConfig(c == configs.end() ? nullptr : &c->second, r == removals.end() ? nullptr : &r->second);
}

TEST(MirrorRender, GoldenTextsPerMirrorNode) {
  auto links = MustParse(std::string(kHeader) + kLinks);
  ASSERT_EQ(links.size(), 13u);

  // Link 7 has a collect value of 2, so its port ge0/3 appears nowhere. Removals are listed one
  // per row, which is why p9 comes twice, and an empty direction is written as an empty string.
  EXPECT_EQ(RenderFor(links, "probe-a"), std::string("event:\n"
                                                     "  mirror:\n"
                                                     "    devices:\n") +
                                             kSwCore +
                                             "    removals:\n"
                                             "      fw-edge:\n"
                                             "        - port: \"p9\"\n"
                                             "          direction: \"rx\"\n"
                                             "        - port: \"p9\"\n"
                                             "          direction: \"\"\n");

  // Devices come out in byte order of their names, not in file order. For tap-1 the packet line is
  // missing since both counts are 0, and the snap line because link 12 sets the size back to 0
  // after link 11 gave 64. Link 14, with collect -1, adds no removal.
  EXPECT_EQ(RenderFor(links, "probe-b"), std::string("event:\n"
                                                     "  mirror:\n"
                                                     "    devices:\n"
                                                     "      fw-edge:\n"
                                                     "        slaveconf:\n"
                                                     "          internal: []\n"
                                                     "          external: [\"p1\"]\n"
                                                     "          factor: 3\n"
                                                     "          portstat_interval: 1\n"
                                                     "        realips: [\"172.16.0.1\"]\n"
                                                     "        realinterfaces: [\"p1\"]\n"
                                                     "        linkbandwidths: [40000000000]\n"
                                                     "        receivers: [\"eth3\"]\n"
                                                     "        bpsdirections: [\"tx\"]\n"
                                                     "        mirror_nic_ip: [\"10.0.1.3\"]\n"
                                                     "        maxpacketsperunit: 20000\n"
                                                     "        maxsnapbytes: 9000\n"
                                                     "        maxpcapbuffer: 536870912\n") +
                                             kSwCore +
                                             "      tap-1:\n"
                                             "        slaveconf:\n"
                                             "          internal: [\"te1\"]\n"
                                             "          external: []\n"
                                             "          factor: 3\n"
                                             "          portstat_interval: 1\n"
                                             "        realips: [\"10.9.9.9\", \"10.9.9.9\"]\n"
                                             "        realinterfaces: [\"te1\", \"te1\"]\n"
                                             "        linkbandwidths: [25000000000, 25000000000]\n"
                                             "        receivers: [\"eth4\", \"eth4\"]\n"
                                             "        bpsdirections: [\"rx\", \"rx\"]\n"
                                             "        mirror_nic_ip: [\"\", \"\"]\n"
                                             "        maxpcapbuffer: 536870912\n"
                                             "    removals:\n"
                                             "      old-sw:\n"
                                             "        - port: \"x1\"\n"
                                             "          direction: \"tx\"\n");

  // Only an upper-case direction: the device is not built and the node renders nothing.
  auto configs = BuildConfigsByMirror(links);
  // Grouping by node goes by the collect value and ignores the direction, so the node has an entry
  // with no device in it. Its presence is asserted first, because `operator[]` on the next line
  // would create a missing entry.
  ASSERT_TRUE(configs.count("probe-c"));
  EXPECT_TRUE(configs["probe-c"].empty());
  EXPECT_EQ(RenderFor(links, "probe-c"), "");
  // A removal row without a mirror node name is dropped.
  EXPECT_FALSE(BuildRemovalsByMirror(links).count(""));
  EXPECT_EQ(RenderMirrorConfig(nullptr, nullptr), "");
}

TEST(MirrorRender, SameTablesGiveSameText) {
  // Each call of `RenderFor` rebuilds the tables from the same records, so the check covers the
  // builders as well as the renderer.
  auto links = MustParse(std::string(kHeader) + kLinks);
  std::string first = RenderFor(links, "probe-b");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RenderFor(links, "probe-b"), first);
}

TEST(MirrorRender, RemovalsOnlyAndQuotesUnescaped) {
  // A collect value of 0 makes the row a removal, so the devices section is absent, heading
  // included.
  auto links = MustParse(std::string(kHeader) + "1,s,0,0,0,sw,\"p\"\"1\",1,rx,probe,,,,,,\n");
  EXPECT_EQ(RenderFor(links, "probe"),
            "event:\n  mirror:\n    removals:\n      sw:\n        - port: \"p\"1\"\n          direction: \"rx\"\n");
}

TEST(MirrorRender, DeviceConfigGathersLinksOfEveryMirrorNode) {
  // Link 1 names no mirror node and still counts, since this builder goes by device alone; link 3
  // has no device name and is dropped.
  auto devices = BuildDeviceConfigs(MustParse(std::string(kHeader) +
                                              "1,s,1,0,7,d,a,1,tx,,n,,,,,\n"
                                              "2,s,1,0,0,d,b,1,tx,m,n,,,,,\n"
                                              "3,s,1,0,0,,c,1,tx,m,n,,,,,\n"));
  ASSERT_EQ(devices.size(), 1u);
  const DeviceConfig& d = devices["d"];
  EXPECT_EQ(d.SlaveConf_.External, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.MaxSnapBytes, 0);  // the last link's value, 0 included
  EXPECT_EQ(d.MaxPcapBuffer, kMaxPcapBuffer);
}

TEST(MirrorRender, HugeNumbersWrapWithoutFault) {
  // The bandwidth works out to (2^63 - 1) * 10^9 modulo 2^64, which read as a signed number is
  // -1000000000. The expected value is computed unsigned because the signed product would
  // overflow, which is undefined.
  auto devices = BuildDeviceConfigs(MustParse(std::string(kHeader) +
                                              "1,s,1,99999999999999999999,0,d,a,9223372036854775807,rx,m,,,,,,\n"));
  // Saturated to the int64 maximum, then multiplied with two's-complement wrap-around.
  EXPECT_EQ(devices["d"].LinkBandwidths[0],
            static_cast<int64_t>(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) * 1000000000u));
}

// Every mirror node's text, as the reconcile pass renders them.
std::map<std::string, std::string> RenderAll(const ConfigsByMirror& configs, const RemovalsByMirror& removals) {
  // Nodes with a device table come first, each with its removals if it has any. The second pass
  // takes only the nodes left over; without the `count` test it would replace full texts with ones
  // that hold removals alone.
  std::map<std::string, std::string> out;
  for (const auto& [node, t] : configs) {
    auto r = removals.find(node);
    out[node] = RenderMirrorConfig(&t, r == removals.end() ? nullptr : &r->second);
  }
  for (const auto& [node, r] : removals)
    if (!configs.count(node)) out[node] = RenderMirrorConfig(nullptr, &r);
  return out;
}

// The builders' steps written out plainly: a reference for the indexed builders.
namespace reference {

void AppendUnique(std::vector<std::string>& list, const std::string& s) {
  // A linear search that keeps names in the order in which they first appear.
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Takes the list by value because it sorts it. The sort must be stable: rows with the same device
// and identifier have to stay in file order, since the last one decides the snap size and their
// order shows in the parallel lists.
DeviceTable Devices(std::vector<LinkRecord> links) {
  std::stable_sort(links.begin(), links.end(), [](const LinkRecord& a, const LinkRecord& b) {
    if (a.LinkDevName != b.LinkDevName) return a.LinkDevName < b.LinkDevName;
    return a.LinkID < b.LinkID;
  });
  DeviceTable table;
  for (const auto& l : links) {
    if (l.LinkCollect != 1 || l.LinkDevName.empty() || (l.LinkPortDir != "rx" && l.LinkPortDir != "tx")) continue;
    DeviceConfig& d = table[l.LinkDevName];
    // A count of 0 keeps the value of an earlier link, unlike the snap size, which each link
    // overwrites: counts 5, 0, 0 end as 50000, while snap sizes 1500, 0, 128 end as 128.
    if (l.MaxPacketCount > 0) d.MaxPacketsPerUnit = l.MaxPacketCount * 10000;
    d.MaxSnapBytes = l.MaxSnapBytes;
    AppendUnique(l.LinkPortDir == "rx" ? d.SlaveConf_.Internal : d.SlaveConf_.External, l.LinkPortName);
    // From here on each list gets one entry per link, repeats included, so that index i means the
    // same link in all six. Only the two port lists above drop duplicates.
    d.RealInterfaces.push_back(l.LinkPortName);
    d.BpsDirections.push_back(l.LinkPortDir);
    d.RealIPs.push_back(l.MirrorSrcIP);
    d.Receivers.push_back(l.MirrorNicName);
    d.LinkBandwidths.push_back(l.LinkPortBW * 1000000000);
    d.MirrorNicIPs.push_back(l.MirrorNicIP);
  }
  return table;
}

// Devices are built once from all links, so a node that mirrors a single port of a device still
// gets every link of that device. The groups only decide which node is given which device.
std::map<std::string, std::string> Texts(const std::vector<LinkRecord>& links) {
  DeviceTable devices = Devices(links);
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& l : links)
    if (l.LinkCollect == 1 && !l.LinkDevName.empty() && !l.MirrorNodeName.empty())
      AppendUnique(groups[l.MirrorNodeName], l.LinkDevName);
  ConfigsByMirror configs;
  for (const auto& [node, names] : groups) {
    // Created before any device is looked up, so a node whose devices were all left out for their
    // direction keeps an empty table and, like probe-c above, an empty text.
    DeviceTable& t = configs[node];
    for (const auto& n : names)
      if (devices.count(n)) t[n] = devices[n];
  }
  RemovalsByMirror removals;
  for (const auto& l : links)
    if (l.LinkCollect == 0 && !l.LinkDevName.empty() && !l.LinkPortName.empty() && !l.MirrorNodeName.empty())
      removals[l.MirrorNodeName][l.LinkDevName].push_back({l.LinkDevName, l.LinkPortName, l.LinkPortDir});
  return RenderAll(configs, removals);
}

}  // namespace reference

// A crowded random link list (few device, port and node names; identifiers
// that collide and sort as text; devices with dozens of links and ports; all
// collect values and directions) gives the reference's texts on every path.
TEST(MirrorRender, MatchesTheReferenceOnRandomLinkLists) {
  // With a fixed seed, a failing round comes back on the next run of the same build.
  std::mt19937 rng(20261221);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* dirs[] = {"rx", "tx", "RX", ""};
  for (int round = 0; round < 20; ++round) {
    std::string text = kHeader;
    int rows = 50 + pick(1200);
    for (int i = 0; i < rows; ++i) {
      // Odd rounds crowd the rows onto 3 devices, even ones spread them over 12.
      int dev = pick(round % 2 ? 3 : 12);
      // Collect is 1 for about half the rows outright and otherwise -1 to 2 in equal shares, so
      // some 5 in 8 rows are collected and 1 in 8 is a removal. About one device name in 20 and
      // one node name in 15 is empty. The source column carries the row number, so two links in
      // the wrong order show up in `realips`.
      text += std::to_string(pick(60)) + ",s," + std::to_string(pick(6) < 3 ? 1 : pick(4) - 1) + "," + std::to_string(pick(3)) + "," +
              std::to_string(pick(3) * 500) + "," + (pick(20) ? "dev" + std::to_string(dev) : "") + ",p" +
              std::to_string(pick(40)) + "," + std::to_string(pick(100)) + "," + dirs[pick(4)] + "," +
              (pick(15) ? "node" + std::to_string(pick(4)) : "") + ",nic" + std::to_string(pick(3)) + ",ip" +
              std::to_string(pick(9)) + ",src" + std::to_string(i) + ",,,\n";
    }
    auto links = MustParse(text);
    auto want = reference::Texts(links);
    // The texts leave out devices that no mirror node claims, so the number of devices is compared
    // on its own.
    EXPECT_EQ(BuildDeviceConfigs(links).size(), reference::Devices(links).size());

    EXPECT_EQ(RenderAll(BuildConfigsByMirror(links), BuildRemovalsByMirror(links)), want) << "round " << round;

    char path[] = "/tmp/linkrandXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // The unnamed stream is closed at the end of this statement, so the data is in the file before
    // it is read back.
    std::ofstream(path) << text;
    auto tables = ReadMirrorTables(path);
    std::remove(path);
    ASSERT_TRUE(tables.ok());
    // `links` counts the rows read, including those that end up in neither table, such as rows
    // with collect 2.
    EXPECT_EQ(tables->links, links.size());
    EXPECT_EQ(RenderAll(tables->configs, tables->removals), want) << "round " << round;
  }
}

// Thousands of devices and dozens of mirror nodes, their rows interleaved so
// that names come back after many others: the name index must find every
// device again, however often it has grown.
TEST(MirrorRender, ManyInterleavedDevicesMatchTheReference) {
  std::string text = kHeader;
  for (int i = 0; i < 12000; ++i) {
    // 7919 and 3001 share no factor, so each run of 3001 rows visits every device once, in jumps:
    // rows 0, 1 and 2 give devices 0, 1917 and 833.
    int dev = (i * 7919) % 3001;
    text += std::to_string(i) + ",s," + (i % 11 ? "1" : "0") + ",1,1514,d" + std::to_string(dev) + ",p" +
            std::to_string(i % 5) + ",1," + (i % 2 ? "tx" : "rx") + ",n" + std::to_string(dev % 37) + ",nic,ip,src" +
            std::to_string(i) + ",,,\n";
  }
  auto links = MustParse(text);
  auto want = reference::Texts(links);
  auto got = RenderAll(BuildConfigsByMirror(links), BuildRemovalsByMirror(links));
  // The node is the device number modulo 37, so all 37 nodes appear and each device belongs to
  // just one.
  EXPECT_EQ(got.size(), 37u);
  EXPECT_EQ(got, want);
  // A device's rows lie 3001 apart, and 3001 leaves 9 when divided by 11, so at most one of its
  // three or four rows is a removal and no device drops out.
  EXPECT_EQ(BuildDeviceConfigs(links).size(), 3001u);
}

TEST(LinkListReader, FieldsAreTrimmedAndNumbersLenient) {
  // The byte-order mark ahead of the header changes nothing, as the header's text is read but not
  // used.
  auto ok = ParseCSVText(std::string("\xEF\xBB\xBF") + kHeader +
                         "\" 1 \",s,1 ,+3,abc,\xEF\xBB\xBF  dev\t, \xC2\xA0port\xE3\x80\x80,-2,rx,m,n,i,s,t,p,x\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  // In the device column the mark goes first and then the blanks behind it. Around the port name,
  // a no-break space and an ideographic space count as white space too. `abc` reads as 0, not as
  // an error.
  const LinkRecord& r = (*ok)[0];
  EXPECT_EQ(r.LinkID, "1");
  EXPECT_EQ(r.LinkCollect, 1);
  EXPECT_EQ(r.MaxPacketCount, 3);
  EXPECT_EQ(r.MaxSnapBytes, 0);
  EXPECT_EQ(r.LinkDevName, "dev");
  EXPECT_EQ(r.LinkPortName, "port");
  EXPECT_EQ(r.LinkPortBW, -2);
  EXPECT_EQ(r.NextLinkID, "x");
}

// At the upper end ...807 is the maximum by value and ...808 by saturation, while the same digits
// with a minus sign still fit exactly. A lone sign, a fraction, an exponent or a hex prefix gives
// 0, since only decimal digits may follow the sign.
TEST(LinkListReader, Atoi) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+7", 7}, {"", 0}, {"-", 0}, {"1.5", 0}, {"1e3", 0}, {"0x10", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
      {" 12 ", 12}, {"1_000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.in), c.want) << c.in;
}

TEST(LinkListReader, WideRowsAndNarrowHeaders) {
  // The insertion point is just before the final line end, so the header gains a seventeenth
  // column; the row has to match it, and its last field is ignored.
  std::string wide_header = std::string(kHeader).insert(std::string(kHeader).size() - 1, ",extra");
  auto wide = ParseCSVText(wide_header + "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x,ignored\n");
  ASSERT_TRUE(wide.ok()) << wide.error().Text();
  EXPECT_EQ(wide->size(), 1u);
  EXPECT_EQ((*wide)[0].NextLinkID, "x");

  // All records are three wide, so the reader reports no error, but no row reaches the sixteen
  // columns a link needs.
  auto narrow = ParseCSVText("a,b,c\n1,2,3\n4,5,6\n");
  ASSERT_TRUE(narrow.ok());
  EXPECT_TRUE(narrow->empty());

  auto header_only = ParseCSVText(kHeader);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(header_only->empty());
}

TEST(LinkListReader, Errors) {
  std::string row = "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"only empty lines", "\n\r\n\n", "EOF"},
      {"short row", kHeader + row + "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p\n", "record on line 3: wrong number of fields"},
      {"long row", kHeader + row + row.substr(0, row.size() - 1) + ",y\n", "record on line 3: wrong number of fields"},
      {"bare quote", kHeader + "1,s,1,0,0,d\"v,p,1,rx,m,n,i,s,t,p,x\n",
       "parse error on line 2, column 12: bare \" in non-quoted-field"},
      {"blank before quote", kHeader + "1, \"s\",1,0,0,d,p,1,rx,m,n,i,s,t,p,x\n",
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"text after closing quote", kHeader + "\"1\"x,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x\n",
       "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"unterminated quote", kHeader + "\"abc\n def", "record on line 2; parse error on line 3, column 5: "
                                                     "extraneous or missing \" in quoted-field"},
      {"bare quote in header", "a\"b,c\n", "parse error on line 1, column 2: bare \" in non-quoted-field"},
  };
  for (const auto& c : cases) {
    auto r = ParseCSVText(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // `ForEachLink` returns the header's read error as it is, so a caller can recognise an empty
  // input with `Is` and need not compare texts.
  EXPECT_TRUE(ParseCSVText("").error().Is(ErrEOF()));
}

TEST(LinkListReader, DialectDetails) {
  // CRLF line ends, an empty line, a quoted field over two lines, a doubled quote.
  std::string text = std::string(kHeader) + "\r\n" + "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x\r\n" +
                     "2,\"a,b\",1,0,0,d,p,1,rx,m,n,i,s,\"t\"\"\",p,x\r\n";
  // The blank line after the header must not count as a record, or it would fail the width check.
  auto r = ParseCSVText(text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].LinkSign, "a,b");
  EXPECT_EQ((*r)[1].LinkPortTag, "t\"");
  EXPECT_EQ((*r)[1].NextLinkID, "x");  // no stray carriage return
  // The last line may lack its line end, and a final carriage return is dropped.
  auto last = ParseCSVText(std::string(kHeader) + "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x\r");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)[0].NextLinkID, "x");
}

TEST(LinkListReader, ControlCharactersSkipTheRowWithAWarning) {
  testkit::MemoryLogger log;
  std::string text = std::string(kHeader) + "1,s,1,0,0,d,p,1,rx,m,n,i,s,t,p,x\n" +
                     "2,s,1,0,0,\"evil\nname\",p,1,rx,m,n,i,s,t,p,x\n" +  // lines 3-4
                     "3,s,1,0,0,d,p\x01,1,rx,m,n,i,s,t,p,x\n" +           // line 5
                     "4,s,1,0,0,d,p\xE2\x80\xA8q,1,rx,m,n,i,s,t,p,x\n" +  // line 6, U+2028
                     "5,s,1,0,0,\"  d\n\",p,1,rx,m,n,i,s,t,p,x\n";         // trimmed: no control left
  auto r = ParseCSVText(text, &log);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].LinkID, "5");
  EXPECT_EQ((*r)[1].LinkDevName, "d");
  const auto lines = log.Entries();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& [level, line] : lines) EXPECT_EQ(level, quor::LogLevel::kWarn);
  EXPECT_NE(lines[0].text.find("line 3"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("line 5"), std::string::npos);
  EXPECT_NE(lines[2].text.find("line 6"), std::string::npos);
}

TEST(LinkListReader, FileAndStream) {
  auto missing = ParseCSV("/nonexistent/link_list.csv");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/link_list.csv: no such file or directory");

  // A directory can be opened for reading and fails only at the first `read`, so this reaches the
  // second error text.
  auto dir = ParseCSV("/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read /: is a directory");

  // A writable array, since `mkstemp` puts the chosen name over the X's. The descriptor is closed
  // at once because only the name is needed.
  char path[] = "/tmp/linklistXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream(path) << kHeader << kLinks;
  }
  auto file = ParseCSV(path);
  // Removed before the assertion, which on failure would leave the test and the file behind.
  std::remove(path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(file->size(), 13u);

  // The list is far smaller than one chunk, so the stream loader's first read already runs into
  // the end and must still keep what it got.
  std::istringstream in(std::string(kHeader) + kLinks);
  auto stream = ParseCSVFrom(in);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->size(), 13u);
}

}  // namespace
}  // namespace torvane::mirrorgen
