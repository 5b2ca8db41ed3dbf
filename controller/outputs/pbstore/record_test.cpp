/*
 * Pins down how meta records are decoded and how prefixes are split. The parseMeta tests build
 * records with EncodeMeta, cut them to a chosen length and compare the row with the known field
 * values. The SplitPrefix table works on plain strings, so separator cases are tested apart from
 * the binary layout.
 */
#include <gtest/gtest.h>

#include "controller/outputs/pbstore/record.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"

namespace torvane::outputs::pbstore {
namespace {

// A meta record: the prefix, then the first `tail` bytes of what follows it
// in a full record with bps 1.5, pps 2.5, bw 3.5, maxinpps 4.5, 10.0.0.7,
// count 0xFFFFFFFE and the payload "xyz".
std::vector<uint8_t> Meta(const std::string& prefix, size_t tail) {
  auto m = testmeta::EncodeMeta({prefix, 1.5, 2.5, 3.5, 4.5, {10, 0, 0, 7}, 0xFFFFFFFE, {'x', 'y', 'z'}});
  // A full tail is 43 bytes, 40 fixed and 3 of payload; a smaller value cuts the record there, and
  // a larger one would pad it with zeros.
  m.resize(2 + prefix.size() + tail);
  return m;
}

std::vector<uint8_t> Chopped(std::vector<uint8_t> v) {
  v.pop_back();
  return v;
}

TEST(ParseMeta, TheRecordsLengthDecidesWhatTheRowHolds) {
  // N is 18 here. The middle piece "port" belongs to no part and must not turn up in the row.
  const std::string prefix = "sw1_port_eth0-in_T";
  const size_t n = prefix.size();
  struct Case {
    const char* name;
    std::vector<uint8_t> meta;
    bool row, numbers;
    size_t payload;
  } cases[] = {
      {"empty", {}, false, false, 0},
      {"one byte", {3}, false, false, 0},
      {"length only, prefix missing", {uint8_t(n), 0}, false, false, 0},
      {"prefix one byte short", Chopped(Meta(prefix, 0)), false, false, 0},
      {"N+2: prefix only", Meta(prefix, 0), true, false, 0},
      {"N+41: still prefix only", Meta(prefix, 39), true, false, 0},
      {"N+42: every number, empty payload", Meta(prefix, 40), true, true, 0},
      {"N+45: payload of three", Meta(prefix, 43), true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = parseMeta(c.meta);
    ASSERT_EQ(row.has_value(), c.row);
    // A record that gives no row has nothing further to compare, and reading through the empty
    // optional would be undefined.
    if (!row) continue;
    EXPECT_EQ(row->Device, "sw1");
    EXPECT_EQ(row->Interface, "eth0");
    EXPECT_EQ(row->Direction, "in");
    EXPECT_EQ(row->Ts, "T");
    if (c.numbers) {
      EXPECT_EQ(row->Bps, 1.5);
      EXPECT_EQ(row->Pps, 2.5);
      EXPECT_EQ(row->Bw, 3.5);
      EXPECT_EQ(row->MaxInpps, 4.5);
      EXPECT_EQ(row->SrcIP, "10.0.0.7");
      EXPECT_EQ(row->PktCount, 0xFFFFFFFEu);
    } else {
      EXPECT_EQ(row->Bps, 0);
      EXPECT_EQ(row->MaxInpps, 0);
      EXPECT_EQ(row->SrcIP, "");
      EXPECT_EQ(row->PktCount, 0u);
    }
    EXPECT_EQ(row->Payload.size(), c.payload);
  }
  EXPECT_EQ(parseMeta(Meta(prefix, 43))->Payload, (std::vector<uint8_t>{'x', 'y', 'z'}));
}

// Reading the low byte alone would give N = 44 and take the numbers from the "a" bytes. Swapped
// bytes would give 11265, more than the 342 bytes of the record, and so no row.
TEST(ParseMeta, PrefixLengthIsLittleEndianSixteenBits) {
  const std::string prefix(300, 'a');  // N = 0x012C: both bytes matter
  auto row = parseMeta(Meta(prefix, 40));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Bps, 1.5);
  EXPECT_EQ(row->SrcIP, "10.0.0.7");
}

TEST(ParseMeta, PrefixBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split after \xFF because a hex escape would otherwise take in the "1". \xC3
  // opens a two-byte character that "-" does not continue, so it alone is replaced and the "-"
  // still separates the direction.
  auto row = parseMeta(Meta("sw\xFF" "1_x_\xE7\xAB\xAF\xC3-in_T\x80", 40));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Device, "sw\xEF\xBF\xBD" "1");
  EXPECT_EQ(row->Interface, "\xE7\xAB\xAF\xEF\xBF\xBD");  // a valid character stays
  EXPECT_EQ(row->Direction, "in");
  EXPECT_EQ(row->Ts, "T\xEF\xBF\xBD");
}

TEST(SplitPrefix, Parts) {
  struct Case {
    const char* prefix;
    const char *device, *interface, *direction, *ts;
  } cases[] = {
      {"sw1_port_eth0-in_T", "sw1", "eth0", "in", "T"},
      {"sw1_eth0-out_20240101", "sw1", "eth0", "out", "20240101"},
      {"eth0-in", "", "", "in", ""},  // no "_": only the direction
      {"sw1_a_b_ge-0/0/1-in_T", "sw1", "ge-0/0/1", "in", "T"},
      {"sw1_eth0_T", "sw1", "", "", "T"},  // no "-": no direction, so no interface
      {"sw1_x-in_", "sw1", "x", "in_", ""},  // an empty timestamp drops nothing
      {"plain", "", "", "", ""},
      {"", "", "", "", ""},
      {"_-_", "", "", "_", ""},
  };
  // In the last case, "_-_", the timestamp is empty and nothing is cut, so the direction is the
  // "_" after the dash and the interface is the empty text after the first "_".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto p = SplitPrefix(c.prefix);
    EXPECT_EQ(p.Device, c.device);
    EXPECT_EQ(p.Interface, c.interface);
    EXPECT_EQ(p.Direction, c.direction);
    EXPECT_EQ(p.Ts, c.ts);
  }
  EXPECT_EQ(restBeforeDirection("sw1_eth0-in_T", "T", "in"), "sw1_eth0");
  EXPECT_EQ(restBeforeDirection("sw1_eth0in_T", "T", "in"), "sw1_eth0in");  // "-" must precede the direction
}

}  // namespace
}  // namespace torvane::outputs::pbstore
