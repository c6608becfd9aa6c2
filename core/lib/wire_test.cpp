/*
 * Checks the message encoding against hand-built bytes. One test pins exact layouts, one
 * round-trips every message alternative against its predicted length, and one feeds cut or invalid
 * frames and compares the exact error text. Frame writes fields little-endian in the order the
 * encoder uses, so a bad frame can stop at any field or byte. Sizes follow from fixed widths: a
 * u32 tag, a u64 length before each string or byte run, a 24-byte stamp, 32-byte digests, and a
 * one-byte presence tag before an optional mode.
 */
#include "lib/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// g++ 12 warns when a designated initializer leaves members to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillet::wire {
namespace {

// Builds raw frames field by field, little-endian.
struct Frame {
  // Accumulated frame bytes; every builder call appends to the end and returns the same Frame, so
  // calls chain.
  std::vector<uint8_t> data;

  Frame& u8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  Frame& u32(uint32_t v) { return le(v, 4); }
  Frame& u64(uint64_t v) { return le(v, 8); }
  Frame& raw(std::string_view bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Frame& zeros(size_t n) {
    data.resize(data.size() + n);
    return *this;
  }
  // A length-prefixed string: the byte count as a u64, then the bytes with no terminator, so
  // text("ab") adds 10 bytes.
  Frame& text(std::string_view bytes) { return u64(bytes.size()).raw(bytes); }
  // A version stamp as the encoder lays it out: millis 7 in eight bytes, then 16 zero device
  // bytes, 24 bytes in all.
  Frame& stamp() { return u64(7).zeros(16); }

 private:
  // Emits the low `width` bytes of v, least significant first; for example, u32(0x1a4) gives a4 01
  // 00 00.
  Frame& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// A serialization error fails the current test but still returns an empty buffer, so the caller
// can go on comparing.
std::vector<uint8_t> encode(const WireMessage& message) {
  auto encoded = serialize_message(message);
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(std::vector<uint8_t>{});
}

// A stamp whose device bytes all equal `fill`, so different cases carry stamps that compare
// unequal.
VersionStamp stamp(uint64_t millis, uint8_t fill) {
  VersionStamp out{.millis = millis};
  out.device.bytes.fill(fill);
  return out;
}

// Deterministic bytes that vary with position, so data that is shifted or reordered by a round
// trip compares unequal.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// 32 consecutive byte values starting at `first`; digest(5) runs 5..36 and digest(200) runs
// 200..231.
Sha256 digest(uint8_t first) {
  Sha256 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(WireEncodingTest, WorkedLayouts) {
  // Tag 9 as a u32, id length 2 as a u64, the bytes "a1", then status Superseded as a u32 with
  // value 2: 4 + 8 + 2 + 4 = 18 bytes.
  EXPECT_EQ(encode(DeliveryResult{.id = "a1", .status = DeliveryStatus::Superseded}),
            (std::vector<uint8_t>{0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x61, 0x31, 0x02, 0x00, 0x00, 0x00}));

  // One entry inside a TransferStart with an empty id: the entry follows the 44 header bytes.
  const std::vector<uint8_t> with_mode = encode(
      TransferStart{.entries = {{.path = "a", .kind = EntryKind::File, .size = 5, .mode = 0644}}});
  // The entry is path length 8 + "a" 1 + kind 4 + size 8 + presence byte 1 + mode 4 = 26; 0644
  // octal is 420, written as a4 01 00 00.
  ASSERT_EQ(with_mode.size(), 44u + 26u);
  EXPECT_EQ(std::vector<uint8_t>(with_mode.begin() + 44, with_mode.end()),
            (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61,
                                  0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x01, 0xa4, 0x01, 0x00, 0x00}));
  // The header: tag 1, empty id, stamp, entry count.
  const std::vector<uint8_t> header = Frame{}.u32(1).u64(0).u64(0).zeros(16).u64(1).data;
  // 44 = tag 4 + id length 8 + stamp 24 + entry count 8; the default stamp encodes as all zeros.
  EXPECT_EQ(std::vector<uint8_t>(with_mode.begin(), with_mode.begin() + 44), header);

  const std::vector<uint8_t> without_mode = encode(TransferStart{
      .entries = {{.path = "ab", .kind = EntryKind::Directory, .size = 0, .mode = {}}}});
  // Without a mode the entry drops the four mode bytes and keeps only the presence byte 0, so it
  // is 21 fixed bytes plus the 2-byte path.
  ASSERT_EQ(without_mode.size(), 44u + 21u + 2u);
  EXPECT_EQ(without_mode.back(), 0x00);
}

// Each variant, with the size its formula gives, survives encoding, and trailing bytes after it
// are ignored.
TEST(WireEncodingTest, RoundTripsEveryVariant) {
  // Each of these entries is 28 bytes, so 21,846 of them push the encoding past 611,000 bytes.
  std::vector<TransferEntry> many(21'846, TransferEntry{.path = "d/x", .size = 1, .mode = 0600});
  // The first path is not valid UTF-8 yet must round-trip, because entry paths go unchecked while
  // ids and text are validated. With no mode, this entry is 23 bytes, 5 fewer than the others.
  many.front() = {.path = std::string("\xff\xfe", 2), .kind = EntryKind::Directory};
  // 44 header bytes and 28 per entry, less the first entry's missing mode (4) and its
  // one-byte-shorter path (1); the id "big" adds 3 in the case below.
  const size_t many_size = 44 + 21'846 * (21 + 3 + 4) - 4 - 1;

  struct Case {
    const char* name;
    WireMessage message;
    size_t size;
  };
  // Expected sizes are fixed bytes plus variable fields. A chunk has 4 + 8 + 4 + 8 + 8 = 32 fixed
  // bytes before its id and data, and an image start with a one-byte id is 4 + 8 + 1 + 24 + 8 + 4
  // + 4 + 8 = 61.
  const std::vector<Case> cases = {
      {"clipboard",
       Clipboard{.id = "m1", .version = stamp(1'700'000'000'000, 3), .text = "h\xc3\xa9"},
       44 + 2 + 3},
      {"clipboard empty id", Clipboard{.id = "", .version = stamp(0, 0), .text = ""}, 44},
      {"transfer start empty", TransferStart{.id = "t", .version = stamp(9, 1)}, 45},
      {"transfer start mixed",
       TransferStart{.id = "t2",
                     .version = stamp(~0ull, 0xff),
                     .entries = {{.path = "dir", .kind = EntryKind::Directory, .mode = 0755},
                                 {.path = "dir/f", .size = 1ull << 40, .mode = {}}}},
       44 + 2 + (21 + 3 + 4) + (21 + 5)},
      {"transfer start beyond reserve", TransferStart{.id = "big", .entries = many}, many_size + 3},
      {"transfer chunk",
       TransferChunk{
           .id = "c", .file_index = 0xfffffffe, .offset = 1ull << 33, .bytes = pattern(300)},
       32 + 1 + 300},
      {"transfer chunk empty", TransferChunk{.id = "c"}, 33},
      {"transfer file end", TransferFileEnd{.id = "f", .file_index = 2, .sha256 = digest(5)}, 49},
      {"transfer end", TransferEnd{.id = "end"}, 15},
      {"transfer abort", TransferAbort{.id = "ab"}, 14},
      {"image start",
       ImageStart{.id = "i",
                  .version = stamp(42, 9),
                  .fingerprint = 0x0123456789abcdef,
                  .width = 640,
                  .height = 480,
                  .size = 1'228'800},
       61},
      {"image chunk beyond reserve",
       ImageChunk{.id = "i", .offset = 7, .bytes = pattern(1'048'576 + 5)}, 28 + 1 + 1'048'576 + 5},
      {"image end", ImageEnd{.id = "i", .sha256 = digest(200)}, 45},
      {"delivery applied", DeliveryResult{.id = "d", .status = DeliveryStatus::Applied}, 17},
      {"delivery rejected", DeliveryResult{.id = "d", .status = DeliveryStatus::Rejected}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = encode(c.message);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(encoded_size(c.message), c.size);
    // The tag is a little-endian u32 and every index is below 10, so the first byte alone equals
    // the alternative's index.
    EXPECT_EQ(bytes[0], c.message.index());
    // Junk after the message must leave the result unchanged, since only the message at the front
    // of the frame is decoded.
    bytes.insert(bytes.end(), {0xff, 0xff, 0xff, 0xff, 0xff});
    const auto decoded = deserialize_message(bytes);
    // The streamed error text is built only when the assertion fails, which is when decoded holds
    // an error.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full_form();
    EXPECT_TRUE(*decoded == c.message);
  }
}

TEST(WireEncodingTest, MalformedFramesFailWithTheirText) {
  const std::string eof = "io error: unexpected end of file";
  const std::string utf8 = "string is not valid utf8: ";
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string error;
  };
  // Each frame stops or goes wrong at one field. A declared length or count far beyond the frame,
  // even ~0 bytes or 2^60 entries, gives the same end-of-file text as a frame one byte short. In
  // UTF-8 failures, the index counts the valid bytes before the bad sequence and the byte count is
  // how much of it was read: "x\xf0\x90\x80A" reports 3 bytes from index 1, and a surrogate
  // reports 1 byte. A sequence cut off by the end of the string is reported as incomplete instead.
  const std::vector<Case> cases = {
      {"empty frame", {}, eof},
      {"three bytes", {0, 0, 0}, eof},
      {"tag 10", Frame{}.u32(10).data,
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"largest tag", Frame{}.u32(0xffffffff).text("x").data,
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 10"},
      {"id length cut", Frame{}.u32(4).u32(0).data, eof},
      {"id longer than frame", Frame{}.u32(4).u64(3).raw("ab").data, eof},
      {"id huge length", Frame{}.u32(4).u64(~0ull).raw("ab").data, eof},
      {"stamp cut in device", Frame{}.u32(0).text("m").u64(1).zeros(15).data, eof},
      {"text huge length", Frame{}.u32(0).text("m").stamp().u64(1ull << 62).raw("hi").data, eof},
      {"bytes length 2^40", Frame{}.u32(2).text("c").u32(0).u64(0).u64(1ull << 40).zeros(10).data,
       eof},
      {"image bytes one short", Frame{}.u32(7).text("i").u64(0).u64(4).zeros(3).data, eof},
      {"file digest cut", Frame{}.u32(3).text("f").u32(0).zeros(31).data, eof},
      {"image start size cut", Frame{}.u32(6).text("i").stamp().u64(1).u32(1).u32(1).zeros(7).data,
       eof},
      {"status missing", Frame{}.u32(9).text("d").data, eof},
      {"status 3", Frame{}.u32(9).text("d").u32(3).data,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"entry count huge", Frame{}.u32(1).text("t").stamp().u64(1ull << 60).data, eof},
      {"second entry missing",
       Frame{}.u32(1).text("t").stamp().u64(2).text("a").u32(0).u64(0).u8(0).data, eof},
      {"path longer than frame", Frame{}.u32(1).text("t").stamp().u64(1).u64(1ull << 40).data, eof},
      {"kind 2", Frame{}.u32(1).text("t").stamp().u64(1).text("a").u32(2).u64(0).u8(0).data,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"mode tag missing", Frame{}.u32(1).text("t").stamp().u64(1).text("a").u32(0).u64(0).data,
       eof},
      {"mode tag 2", Frame{}.u32(1).text("t").stamp().u64(1).text("a").u32(0).u64(0).u8(2).data,
       "tag for enum is not valid, found 2"},
      {"mode value cut",
       Frame{}.u32(1).text("t").stamp().u64(1).text("a").u32(0).u64(0).u8(1).u8(0xa4).data, eof},
      {"id ff fe", Frame{}.u32(4).text("\xff\xfe").data,
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"text ff fe", Frame{}.u32(0).text("m").stamp().text("ok\xff\xfe").data,
       utf8 + "invalid utf-8 sequence of 1 bytes from index 2"},
      {"text bad third byte",
       Frame{}
           .u32(0)
           .text("m")
           .stamp()
           .text("\xe2\x82"
                 "A")
           .data,
       utf8 + "invalid utf-8 sequence of 2 bytes from index 0"},
      {"text bad fourth byte",
       Frame{}
           .u32(0)
           .text("m")
           .stamp()
           .text("x\xf0\x90\x80"
                 "A")
           .data,
       utf8 + "invalid utf-8 sequence of 3 bytes from index 1"},
      {"text surrogate", Frame{}.u32(0).text("m").stamp().text("\xed\xa0\x80").data,
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"text lone continuation at end", Frame{}.u32(0).text("m").stamp().text("ab\x80").data,
       utf8 + "invalid utf-8 sequence of 1 bytes from index 2"},
      {"text cut sequence", Frame{}.u32(0).text("m").stamp().text("ab\xe2\x82").data,
       utf8 + "incomplete utf-8 byte sequence from index 2"},
      {"id cut sequence", Frame{}.u32(5).text("\xf0").data,
       utf8 + "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = deserialize_message(c.frame);
    ASSERT_FALSE(decoded.has_value());
    // The whole error text is compared, so any wording change in the decoder shows up here.
    EXPECT_EQ(decoded.error().full_form(), c.error);
  }
}

}  // namespace
}  // namespace quillet::wire
