#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "lib/records.hpp"

namespace quillet::wire {

/// A SHA-256 digest as carried in file and image end messages.
using Sha256 = std::array<uint8_t, 32>;

/// Whether a manifest entry is a regular file or a directory.
enum class EntryKind : uint32_t { File = 0, Directory = 1 };

/// One entry of a file manifest.
struct TransferEntry {
  std::string path;  ///< transfer path bytes; normally UTF-8 but not checked
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  std::optional<uint32_t> mode;  ///< Unix permission bits

  friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

/// The receiver's verdict on a delivered value.
enum class DeliveryStatus : uint32_t { Applied = 0, Rejected = 1, Superseded = 2 };

/// A text clipboard value.
struct Clipboard {
  std::string id;
  VersionStamp version;
  std::string text;

  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

/// Opens a file transfer with its manifest.
struct TransferStart {
  std::string id;
  VersionStamp version;
  std::vector<TransferEntry> entries;

  friend bool operator==(const TransferStart&, const TransferStart&) = default;
};

/// A piece of one file of a transfer.
struct TransferChunk {
  std::string id;
  uint32_t file_index = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;

  friend bool operator==(const TransferChunk&, const TransferChunk&) = default;
};

/// Ends one file of a transfer with its digest.
struct TransferFileEnd {
  std::string id;
  uint32_t file_index = 0;
  Sha256 sha256{};

  friend bool operator==(const TransferFileEnd&, const TransferFileEnd&) = default;
};

/// Ends a file transfer.
struct TransferEnd {
  std::string id;

  friend bool operator==(const TransferEnd&, const TransferEnd&) = default;
};

/// Abandons a file transfer.
struct TransferAbort {
  std::string id;

  friend bool operator==(const TransferAbort&, const TransferAbort&) = default;
};

/// Opens an image transfer.
struct ImageStart {
  std::string id;
  VersionStamp version;
  uint64_t fingerprint = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t size = 0;

  friend bool operator==(const ImageStart&, const ImageStart&) = default;
};

/// A piece of an image's encoded bytes.
struct ImageChunk {
  std::string id;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;

  friend bool operator==(const ImageChunk&, const ImageChunk&) = default;
};

/// Ends an image transfer with its digest.
struct ImageEnd {
  std::string id;
  Sha256 sha256{};

  friend bool operator==(const ImageEnd&, const ImageEnd&) = default;
};

/// The answer to a start or end message.
struct DeliveryResult {
  std::string id;
  DeliveryStatus status = DeliveryStatus::Applied;

  friend bool operator==(const DeliveryResult&, const DeliveryResult&) = default;
};

/// One message between peers; the alternative's index is its tag on the wire.
using WireMessage =
    std::variant<Clipboard, TransferStart, TransferChunk, TransferFileEnd, TransferEnd,
                 TransferAbort, ImageStart, ImageChunk, ImageEnd, DeliveryResult>;

/// The exact number of bytes `serialize_message` produces for `message`.
size_t encoded_size(const WireMessage& message);

/// The encoding of `message` in one buffer of exactly its encoded size.
Result<std::vector<uint8_t>> serialize_message(const WireMessage& message);

/// Decodes the message at the front of one received frame; bytes after it are ignored.
Result<WireMessage> deserialize_message(std::span<const uint8_t> frame);

}  // namespace quillet::wire
