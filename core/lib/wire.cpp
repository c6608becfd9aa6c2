/*
 * Encodes and decodes the ten wire message types as a little-endian binary frame: a u32 variant
 * index, a u64-length-prefixed id, then the body fields in each type's fixed order. body_size
 * precomputes the size, so serialize_message reserves once and can check that Writer produced
 * exactly that many bytes. Reader walks a span with a position and returns an error on short
 * input, bad UTF-8 or an out-of-range tag. deserialize_message checks the index before read_body
 * dispatches on it. Reservations driven by declared lengths are capped, so a large declared length
 * cannot force a large allocation before its bytes are seen.
 */
#include "lib/wire.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "lib/invariant.hpp"
#include "lib/text.hpp"

namespace quillet::wire {
namespace {

// Tags are the variant indexes. These asserts tie the variant to the switch in read_body, whose
// cases run from 0 to 9 with DeliveryResult last.
static_assert(std::variant_size_v<WireMessage> == 10);
static_assert(std::is_same_v<std::variant_alternative_t<9, WireMessage>, DeliveryResult>);

// Up-front reservations a declared length may cause; larger values grow as bytes are read.
constexpr size_t kMaxBytesReserve = 1'048'576;
constexpr size_t kMaxEntriesReserve = 21'845;
// The smallest encoded entry: path length, kind, size and an absent mode.
constexpr size_t kMinEntrySize = 21;

// A version stamp is an 8-byte millisecond count followed by a 16-byte device id, matching
// Writer::stamp and Reader::stamp.
constexpr size_t kStampSize = 8 + 16;
constexpr size_t kTagSize = 4;
constexpr size_t kLengthSize = 8;

// ---- size --------------------------------------------------------------------------------

size_t entry_size(const TransferEntry& entry) {
  // The minimum of 21 is 8 for the path length, 4 for the kind, 8 for the size and 1 for the mode
  // tag. A present mode adds its 4 bytes, so the path "a.txt" with a mode takes 21 + 5 + 4 = 30
  // bytes.
  return kMinEntrySize + entry.path.size() + (entry.mode ? 4 : 0);
}

size_t body_size(const Clipboard& m) {
  return kStampSize + kLengthSize + m.text.size();
}
size_t body_size(const TransferStart& m) {
  size_t size = kStampSize + kLengthSize;
  for (const TransferEntry& entry : m.entries) size += entry_size(entry);
  return size;
}
size_t body_size(const TransferChunk& m) {
  // The fields are a u32 file index, a u64 offset, then the length-prefixed bytes.
  return 4 + 8 + kLengthSize + m.bytes.size();
}
size_t body_size(const TransferFileEnd&) {
  // The fields are a u32 file index and a 32-byte SHA-256 digest.
  return 4 + 32;
}
size_t body_size(const TransferEnd&) {
  return 0;
}
size_t body_size(const TransferAbort&) {
  return 0;
}
size_t body_size(const ImageStart&) {
  // The fields are the stamp, a u64 fingerprint, a u32 width, a u32 height and a u64 size: 24 + 8
  // + 4 + 4 + 8 = 48 bytes.
  return kStampSize + 8 + 4 + 4 + 8;
}
size_t body_size(const ImageChunk& m) {
  return 8 + kLengthSize + m.bytes.size();
}
size_t body_size(const ImageEnd&) {
  return 32;
}
size_t body_size(const DeliveryResult&) {
  return 4;
}

// ---- writing -----------------------------------------------------------------------------

class Writer {
 public:
  // The Writer appends to the caller's vector and holds a reference to it, so the vector must
  // outlive it.
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t value) { out_.push_back(value); }
  void u32(uint32_t value) { little_endian(value, 4); }
  void u64(uint64_t value) { little_endian(value, 8); }
  void raw(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
  void raw(std::string_view data) {
    raw(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // Strings and byte vectors share one form: a u64 length, then the raw bytes, with no terminator.
  void string(std::string_view value) {
    u64(value.size());
    raw(value);
  }
  void bytes(const std::vector<uint8_t>& value) {
    u64(value.size());
    raw(value.data(), value.size());
  }
  void stamp(const VersionStamp& value) {
    u64(value.millis);
    raw(value.device.bytes.data(), value.device.bytes.size());
  }

 private:
  // Bytes are written least significant first, so u32(0x01020304) writes 04 03 02 01.
  void little_endian(uint64_t value, size_t width) {
    uint8_t buffer[8];
    for (size_t i = 0; i < width; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
    raw(buffer, width);
  }

  std::vector<uint8_t>& out_;
};

void write_body(Writer& w, const Clipboard& m) {
  w.stamp(m.version);
  w.string(m.text);
}
void write_body(Writer& w, const TransferStart& m) {
  w.stamp(m.version);
  w.u64(m.entries.size());
  for (const TransferEntry& entry : m.entries) {
    w.string(entry.path);
    // The kind is written as a u32, the width that Reader::enumeration reads back.
    w.u32(static_cast<uint32_t>(entry.kind));
    w.u64(entry.size);
    // The mode is written as an option: tag byte 0 when absent, or 1 followed by the u32. This
    // matches Reader::optional_u32.
    if (entry.mode) {
      w.u8(1);
      w.u32(*entry.mode);
    } else {
      w.u8(0);
    }
  }
}
void write_body(Writer& w, const TransferChunk& m) {
  w.u32(m.file_index);
  w.u64(m.offset);
  w.bytes(m.bytes);
}
void write_body(Writer& w, const TransferFileEnd& m) {
  w.u32(m.file_index);
  w.raw(m.sha256.data(), m.sha256.size());
}
void write_body(Writer&, const TransferEnd&) {}
void write_body(Writer&, const TransferAbort&) {}
void write_body(Writer& w, const ImageStart& m) {
  w.stamp(m.version);
  w.u64(m.fingerprint);
  w.u32(m.width);
  w.u32(m.height);
  w.u64(m.size);
}
void write_body(Writer& w, const ImageChunk& m) {
  w.u64(m.offset);
  w.bytes(m.bytes);
}
void write_body(Writer& w, const ImageEnd& m) {
  w.raw(m.sha256.data(), m.sha256.size());
}
void write_body(Writer& w, const DeliveryResult& m) {
  w.u32(static_cast<uint32_t>(m.status));
}

// ---- reading -----------------------------------------------------------------------------

std::unexpected<Error> end_of_input() {
  return fail(Error::message("io error: unexpected end of file"));
}

std::unexpected<Error> bad_variant(uint64_t found, unsigned count) {
  return fail(Error::message("invalid value: integer `" + std::to_string(found) +
                             "`, expected variant index 0 <= i < " + std::to_string(count)));
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : input_(input) {}

  Result<uint8_t> u8() {
    if (remaining() < 1) return end_of_input();
    return input_[pos_++];
  }
  Result<uint32_t> u32() {
    auto value = little_endian(4);
    if (!value) return fail(std::move(value.error()));
    return static_cast<uint32_t>(*value);
  }
  Result<uint64_t> u64() { return little_endian(8); }

  template <size_t N>
  Result<std::array<uint8_t, N>> fixed() {
    if (remaining() < N) return end_of_input();
    std::array<uint8_t, N> out;
    std::copy_n(input_.begin() + pos_, N, out.begin());
    pos_ += N;
    return out;
  }

  // A length-prefixed string that must be UTF-8; the whole length must be present.
  Result<std::string> text() {
    auto length = u64();
    if (!length) return fail(std::move(length.error()));
    // Checking the length against remaining() before building the view keeps the view inside the
    // input, whatever length was declared.
    if (*length > remaining()) return end_of_input();
    const std::string_view view(reinterpret_cast<const char*>(input_.data() + pos_), *length);
    // The bytes are validated before they are copied. Indexes in the error are relative to the
    // string's start, not the frame's.
    if (const auto bad = text::find_utf8_error(view)) {
      return fail(Error::message("string is not valid utf8: " + text::describe_utf8_error(*bad)));
    }
    pos_ += view.size();
    return std::string(view);
  }

  // A length-prefixed byte string taken as it is, into `Container`.
  template <class Container>
  Result<Container> byte_string() {
    auto length = u64();
    if (!length) return fail(std::move(length.error()));
    if (*length > remaining()) return end_of_input();
    Container out;
    // The reserve is capped, while the insert still copies the full declared length. That length
    // was already checked against remaining(), so only bytes that are present are copied.
    out.reserve(std::min<uint64_t>(*length, kMaxBytesReserve));
    const auto* begin = input_.data() + pos_;
    out.insert(out.end(), begin, begin + *length);
    pos_ += *length;
    return out;
  }

  Result<VersionStamp> stamp() {
    VersionStamp out;
    auto millis = u64();
    if (!millis) return fail(std::move(millis.error()));
    auto device = fixed<16>();
    if (!device) return fail(std::move(device.error()));
    out.millis = *millis;
    out.device.bytes = *device;
    return out;
  }

  // A u32 enumeration index below `count`.
  template <class Enum>
  Result<Enum> enumeration(unsigned count) {
    auto value = u32();
    if (!value) return fail(std::move(value.error()));
    // Out-of-range values are refused before the cast, so the returned enum only holds one of the
    // first count values.
    if (*value >= count) return bad_variant(*value, count);
    return static_cast<Enum>(*value);
  }

  Result<std::optional<uint32_t>> optional_u32() {
    auto tag = u8();
    if (!tag) return fail(std::move(tag.error()));
    // Tag 0 means absent and 1 means a u32 follows. Any other byte is an error.
    if (*tag == 0) return std::optional<uint32_t>{};
    if (*tag != 1) {
      return fail(Error::message("tag for enum is not valid, found " + std::to_string(*tag)));
    }
    auto value = u32();
    if (!value) return fail(std::move(value.error()));
    return std::optional<uint32_t>(*value);
  }

  Result<TransferEntry> entry() {
    TransferEntry out;
    // Paths are read as plain bytes without the UTF-8 check that text() applies.
    auto path = byte_string<std::string>();
    if (!path) return fail(std::move(path.error()));
    auto kind = enumeration<EntryKind>(2);
    if (!kind) return fail(std::move(kind.error()));
    auto size = u64();
    if (!size) return fail(std::move(size.error()));
    auto mode = optional_u32();
    if (!mode) return fail(std::move(mode.error()));
    out.path = std::move(*path);
    out.kind = *kind;
    out.size = *size;
    out.mode = *mode;
    return out;
  }

  Result<std::vector<TransferEntry>> entries() {
    auto count = u64();
    if (!count) return fail(std::move(count.error()));
    std::vector<TransferEntry> out;
    // The reservation is the smallest of three values: the declared count, a fixed cap, and how
    // many minimal entries the remaining bytes could hold. For example, a count of 10^9 with 210
    // bytes left reserves 10. The loop still stops at the first entry that runs short.
    out.reserve(std::min<uint64_t>({*count, kMaxEntriesReserve, remaining() / kMinEntrySize}));
    for (uint64_t i = 0; i < *count; ++i) {
      auto entry = this->entry();
      if (!entry) return fail(std::move(entry.error()));
      out.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  size_t remaining() const { return input_.size() - pos_; }

  Result<uint64_t> little_endian(size_t width) {
    if (remaining() < width) return end_of_input();
    uint64_t value = 0;
    // The value is assembled least significant byte first, mirroring Writer::little_endian.
    for (size_t i = 0; i < width; ++i) value |= uint64_t{input_[pos_ + i]} << (8 * i);
    pos_ += width;
    return value;
  }

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

// Unwraps a field read inside a function returning Result<WireMessage>.
#define WIRE_READ(target, expr)                        \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return fail(std::move(read_.error())); \
    (target) = std::move(*read_);                      \
  } while (false)

// deserialize_message has already checked tag against the variant size, so a case always matches.
// Each case reads its fields in the same order as the matching write_body.
Result<WireMessage> read_body(Reader& r, uint32_t tag, std::string id) {
  switch (tag) {
    case 0: {
      Clipboard m;
      m.id = std::move(id);
      WIRE_READ(m.version, r.stamp());
      WIRE_READ(m.text, r.text());
      return m;
    }
    case 1: {
      TransferStart m;
      m.id = std::move(id);
      WIRE_READ(m.version, r.stamp());
      WIRE_READ(m.entries, r.entries());
      return m;
    }
    case 2: {
      TransferChunk m;
      m.id = std::move(id);
      WIRE_READ(m.file_index, r.u32());
      WIRE_READ(m.offset, r.u64());
      WIRE_READ(m.bytes, r.byte_string<std::vector<uint8_t>>());
      return m;
    }
    case 3: {
      TransferFileEnd m;
      m.id = std::move(id);
      WIRE_READ(m.file_index, r.u32());
      WIRE_READ(m.sha256, r.fixed<32>());
      return m;
    }
    case 4:
      // TransferEnd and TransferAbort carry only the id, because their bodies are empty.
      return TransferEnd{std::move(id)};
    case 5:
      return TransferAbort{std::move(id)};
    case 6: {
      ImageStart m;
      m.id = std::move(id);
      WIRE_READ(m.version, r.stamp());
      WIRE_READ(m.fingerprint, r.u64());
      WIRE_READ(m.width, r.u32());
      WIRE_READ(m.height, r.u32());
      WIRE_READ(m.size, r.u64());
      return m;
    }
    case 7: {
      ImageChunk m;
      m.id = std::move(id);
      WIRE_READ(m.offset, r.u64());
      WIRE_READ(m.bytes, r.byte_string<std::vector<uint8_t>>());
      return m;
    }
    case 8: {
      ImageEnd m;
      m.id = std::move(id);
      WIRE_READ(m.sha256, r.fixed<32>());
      return m;
    }
    case 9: {
      DeliveryResult m;
      m.id = std::move(id);
      // Only the first three status values are accepted.
      WIRE_READ(m.status, r.enumeration<DeliveryStatus>(3));
      return m;
    }
  }
  // Reached only for a tag outside 0..9, which deserialize_message refuses before calling
  // read_body.
  throw BrokenInvariant("wire: unchecked variant tag");
}

#undef WIRE_READ

}  // namespace

size_t encoded_size(const WireMessage& message) {
  // Each frame is a 4-byte tag, an 8-byte id length, the id bytes and the body.
  return std::visit(
      [](const auto& m) { return kTagSize + kLengthSize + m.id.size() + body_size(m); }, message);
}

Result<std::vector<uint8_t>> serialize_message(const WireMessage& message) {
  const size_t size = encoded_size(message);
  std::vector<uint8_t> out;
  out.reserve(size);
  Writer writer(out);
  // The variant index is written as the tag that deserialize_message reads back.
  writer.u32(static_cast<uint32_t>(message.index()));
  std::visit(
      [&](const auto& m) {
        writer.string(m.id);
        write_body(writer, m);
      },
      message);
  // A mismatch means body_size and write_body disagree for some message type.
  if (out.size() != size) throw BrokenInvariant("wire: encoded size differs from its computation");
  return out;
}

Result<WireMessage> deserialize_message(std::span<const uint8_t> frame) {
  Reader reader(frame);
  auto tag = reader.u32();
  if (!tag) return fail(std::move(tag.error()));
  // Checking the tag here means read_body's switch only sees known indexes.
  if (*tag >= std::variant_size_v<WireMessage>) {
    return bad_variant(*tag, std::variant_size_v<WireMessage>);
  }
  // The id is read through text(), so an id that is not UTF-8 fails the whole frame.
  auto id = reader.text();
  if (!id) return fail(std::move(id.error()));
  return read_body(reader, *tag, std::move(*id));
}

}  // namespace quillet::wire
