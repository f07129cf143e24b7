#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/time.h"
#include "types/ids.h"
#include "types/records.h"
#include "types/time_encoding.h"

namespace corvane::types {
namespace {

TimePoint T(std::string_view rfc3339) {
  Result<TimePoint> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : TimePoint{};
}

TimePoint WithOffset(int32_t offset_seconds) {
  TimePoint t = T("2026-03-05T14:07:09Z");
  t.utc = false;
  t.offset_seconds = offset_seconds;
  return t;
}

DataHash Fill(uint8_t b) { return *DataHashFromBytes(Bytes(64, b)); }

TEST(Ids, FromBytesAndHex) {
  std::string lower(128, 'a');
  std::string upper(128, 'A');
  EXPECT_EQ(DataHashFromHex(lower)->Hex(), lower);
  EXPECT_EQ(*DataHashFromHex(upper), *DataHashFromHex(lower));
  EXPECT_EQ(*DataHashFromBytes(Bytes(64, 0xaa)), *DataHashFromHex(lower));
  EXPECT_EQ(NodeIDFromHex(std::string(64, 'B'))->Hex(), std::string(64, 'b'));

  NodeID id = *NodeIDFromBytes(Bytes(32, 7));
  Bytes copy = id.Bytes();
  copy[0] = 9;
  EXPECT_EQ(id.Bytes(), Bytes(32, 7));

  struct Case {
    const char* what;
    Error got;
    std::string want;  // exact, or the beginning when it ends in ": "
  } cases[] = {
      {"126 hex", DataHashFromHex(std::string(126, 'a')).error(),
       "invalid DataHash length: got 63, want 64"},
      {"65 bytes", DataHashFromBytes(Bytes(65)).error(),
       "invalid DataHash length: got 65, want 64"},
      {"not hex", DataHashFromHex(std::string(126, 'a') + "zz").error(),
       "invalid hex for DataHash: "},
      {"odd", NodeIDFromHex(std::string(63, 'a')).error(), "invalid hex for NodeID: "},
      {"31 bytes", NodeIDFromBytes(Bytes(31)).error(), "invalid NodeID length: got 31, want 32"},
      {"64 hex of 32", NodeIDFromHex(std::string(62, 'a')).error(),
       "invalid NodeID length: got 31, want 32"},
  };
  for (const Case& c : cases) {
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(c.got.text().starts_with(c.want)) << c.what << ": " << c.got.text();
      EXPECT_GT(c.got.text().size(), c.want.size()) << c.what;  // the decoder's words follow
    } else {
      EXPECT_EQ(c.got.text(), c.want) << c.what;
    }
  }
  // The decoder's own message follows the prefix unchanged.
  EXPECT_EQ(NodeIDFromHex("abc").error().text(),
            "invalid hex for NodeID: invalid hex: odd length");
}

TEST(TimeEncoding, GoldenBytes) {
  struct Case {
    const char* what;
    TimePoint t;
    const char* hex;
  } cases[] = {
      // version | seconds since year 1 | nanoseconds | offset minutes [| offset seconds]
      {"epoch in UTC", T("1970-01-01T00:00:00Z"),
       "01"
       "0000000e7791f700"
       "00000000"
       "ffff"},
      {"epoch at +00:00", T("1970-01-01T00:00:00+00:00"),
       "01"
       "0000000e7791f700"
       "00000000"
       "0000"},
      {"year 1", kZeroTime,
       "01"
       "0000000000000000"
       "00000000"
       "ffff"},
      {"+01:00 with nanoseconds", T("2026-03-05T14:07:09.123456789+01:00"),
       "01"
       "0000000ee13b76fd"
       "075bcd15"
       "003c"},
      {"-05:00", T("2026-03-05T08:07:09.123456789-05:00"),
       "01"
       "0000000ee13b76fd"
       "075bcd15"
       "fed4"},
      {"+05:30", T("2026-03-05T18:37:09.123456789+05:30"),
       "01"
       "0000000ee13b76fd"
       "075bcd15"
       "014a"},
      // 14:07:09Z is 0ee13b76fd + 3600 seconds.
      {"-30 s: version 2", WithOffset(-30),
       "02"
       "0000000ee13b850d"
       "00000000"
       "0000"
       "e2"},
      {"+90 s: version 2", WithOffset(90),
       "02"
       "0000000ee13b850d"
       "00000000"
       "0001"
       "1e"},
      {"largest offset", WithOffset(32767 * 60),
       "01"
       "0000000ee13b850d"
       "00000000"
       "7fff"},
      {"smallest offset", WithOffset(-32768 * 60),
       "01"
       "0000000ee13b850d"
       "00000000"
       "8000"},
  };
  for (const Case& c : cases) {
    Result<Bytes> b = EncodeTime(c.t);
    ASSERT_TRUE(b.ok()) << c.what;
    EXPECT_EQ(HexEncode(*b), c.hex) << c.what;
  }
}

TEST(TimeEncoding, RefusedOffsets) {
  // Minus one minute would read as the UTC marker; the rest do not fit 16 bits of minutes.
  for (int32_t off : {-60, -61, -119, 32768 * 60, -32769 * 60}) {
    Bytes out = {0xaa};
    Status s = AppendTime(out, WithOffset(off));
    EXPECT_FALSE(s.ok()) << off;
    EXPECT_EQ(out, Bytes{0xaa}) << off;  // nothing appended
  }
  EXPECT_TRUE(EncodeTime(WithOffset(-59)).ok());
  EXPECT_TRUE(EncodeTime(WithOffset(-120)).ok());
}

TEST(Records, CollectionSignableBytes) {
  CollectionFingerprint c;
  c.checkpoint_id = *NodeIDFromBytes(Bytes(32, 0x11));
  c.collection_hash = Fill(0x33);
  c.network_time = T("2026-03-05T14:07:09.123456789+01:00");
  c.signature = Bytes(64, 0x99);  // never signed over
  EXPECT_EQ(c.SignableBytes().size(), 32u + 64u + 15u);

  c.fingerprints = {Fill(0x21), Fill(0x22)};
  std::string want = HexEncode(Bytes(32, 0x11)) + HexEncode(Bytes(64, 0x21)) +
                     HexEncode(Bytes(64, 0x22)) + HexEncode(Bytes(64, 0x33)) +
                     "01"
                     "0000000ee13b76fd"
                     "075bcd15"
                     "003c";
  EXPECT_EQ(HexEncode(c.SignableBytes()), want);

  // Z and +00:00 differ only in the two offset bytes at the end.
  c.network_time = T("2026-03-05T13:07:09Z");
  Bytes z = c.SignableBytes();
  c.network_time = T("2026-03-05T13:07:09+00:00");
  Bytes zero = c.SignableBytes();
  ASSERT_EQ(z.size(), zero.size());
  EXPECT_EQ(Bytes(z.begin(), z.end() - 2), Bytes(zero.begin(), zero.end() - 2));
  EXPECT_EQ(HexEncode(ByteView(z).last(2)), "ffff");
  EXPECT_EQ(HexEncode(ByteView(zero).last(2)), "0000");
}

TEST(Records, ConsensusAndMasterSignableBytes) {
  ConsensusFingerprint cf;
  cf.checkpoint_id = *NodeIDFromBytes(Bytes(32, 0x01));
  cf.collection_hashes = {Fill(0x02)};
  cf.consensus_hash = Fill(0x03);
  cf.network_time = T("1970-01-01T00:00:00Z");
  EXPECT_EQ(HexEncode(cf.SignableBytes()), HexEncode(Bytes(32, 0x01)) + HexEncode(Bytes(64, 0x02)) +
                                               HexEncode(Bytes(64, 0x03)) +
                                               "01"
                                               "0000000e7791f700"
                                               "00000000"
                                               "ffff");

  MasterHash m;
  m.hash = Fill(0x0a);
  m.previous_hash = Fill(0x0b);
  m.timeperiod_start = T("1970-01-01T00:00:00Z");
  m.timeperiod_end = T("1970-01-01T00:00:00+00:00");
  m.height = 0x0102030405060708;
  m.consensus_hashes = {Fill(0x0c)};  // bound through Hash, not signed
  EXPECT_EQ(HexEncode(m.SignableBytes()), HexEncode(Bytes(64, 0x0a)) + HexEncode(Bytes(64, 0x0b)) +
                                              "01"
                                              "0000000e7791f700"
                                              "00000000"
                                              "ffff" +
                                              "01"
                                              "0000000e7791f700"
                                              "00000000"
                                              "0000" +
                                              "0102030405060708");
  // A time that cannot be encoded leaves its bytes out.
  m.timeperiod_start = WithOffset(-60);
  EXPECT_EQ(m.SignableBytes().size(), 64u + 64u + 15u + 8u);
}

}  // namespace
}  // namespace corvane::types
