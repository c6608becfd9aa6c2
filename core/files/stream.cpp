/*
 * Sends one transfer's outgoing files through a StreamSink. It sends a TransferStart with the
 * whole manifest, then each regular file as sequential chunks followed by a TransferFileEnd with
 * its SHA-256, and finally a TransferEnd. Sizes are totaled and limited before anything is sent,
 * and each file is compared with the walk's record both before it is opened and after its last
 * byte, so any change aborts the stream. One ChunkBuffer is reused for all files; stream_files_to
 * sends TransferAbort on any failure, and stream_files binds the sink to a transport connection.
 */
#include "files/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <span>

#include "i18n/context.hpp"
#include "lib/fd.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"

namespace quillet::files {
namespace {

// Whether the item at `source` is still the regular file that the walk saw.
Result<bool> unchanged_since_walk(const std::filesystem::path& source, const OutgoingEntry& entry) {
  struct stat info {};
  // lstat is used, so a symbolic link put in the file's place is seen as a change and is not
  // followed.
  if (::lstat(source.c_str(), &info) != 0) {
    return fail(os_path_error("files.read_metadata_failed", source));
  }
  // The file counts as unchanged only if it is still regular and its size, permission bits and
  // nanosecond modification time all equal the walk's record.
  return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == entry.size &&
         std::optional<uint32_t>(info.st_mode & 07777) == entry.mode &&
         modified_nanos(info.st_mtim.tv_sec, info.st_mtim.tv_nsec) == entry.modified_ns;
}

// Reusable state of one stream: the read buffer and the chunk message that carries its bytes.
struct ChunkBuffer {
  // Allocated once per stream with room for the largest chunk; its contents are never cleared.
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[max_chunk_bytes]};
  // The message is built once, and send_file overwrites its id, index, offset and bytes for every
  // chunk.
  wire::WireMessage message{wire::TransferChunk{}};
};

Status send_file(const StreamSink& sink, const std::string& id, uint32_t file_index,
                 const OutgoingEntry& entry, ChunkBuffer& buffer) {
  if (!entry.source) return fail(tr_error("files.source_path_missing"));
  const std::filesystem::path& source = *entry.source;
  log::line(i18n::tr("files.reading", {{"path", text::lossy_utf8(entry.path)}}));

  // Checked before opening, so a file changed since the walk is refused without sending any chunk.
  auto before = unchanged_since_walk(source, entry);
  if (!before) return fail(std::move(before.error()));
  if (!*before) return fail(path_error("files.changed_before_transfer", source));

  UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(os_path_error("files.open_failed", source));
  Sha256Hasher digest;
  uint64_t sent = 0;
  // The chunk inside the reused message is edited in place. The sink gets the message by reference
  // and must be done with it when send returns, since the next read overwrites it.
  auto& chunk = std::get<wire::TransferChunk>(buffer.message);
  chunk.id = id;
  chunk.file_index = file_index;
  while (true) {
    // Whole chunks are read straight into the message; a file's tail goes through the spare
    // buffer, so that the message's bytes need not be cleared again for every small file.
    const bool whole = entry.size - sent >= max_chunk_bytes;
    // Resizing to the size it already has keeps the old bytes, so a run of full chunks does no
    // clearing; the read simply overwrites them.
    if (whole) chunk.bytes.resize(max_chunk_bytes);
    uint8_t* target = whole ? chunk.bytes.data() : buffer.bytes.get();
    // Even the tail read asks for a full chunk, so a file that grew returns more than the
    // remaining size and is caught below.
    const ssize_t count = ::read(file.get(), target, max_chunk_bytes);
    if (count < 0) return fail(os_path_error("files.read_failed", source));
    if (count == 0) break;
    const auto length = static_cast<uint64_t>(count);
    // For example, 1'500'000 declared bytes leave 451'424 after the first chunk; with four bytes
    // appended, the tail read returns 451'428 and the stream fails before a second chunk.
    if (length > entry.size - sent) return fail(path_error("files.grew_during_transfer", source));
    const std::span<const uint8_t> bytes(target, static_cast<size_t>(count));
    digest.update(bytes);
    chunk.offset = sent;
    if (whole) {
      // Shrinks the message to the bytes actually read, which may be fewer than a full chunk.
      chunk.bytes.resize(bytes.size());
    } else {
      chunk.bytes.assign(bytes.begin(), bytes.end());
    }
    if (Status queued = sink.send(buffer.message); !queued) return queued;
    // sent advances only after the chunk is queued, so the next chunk's offset follows the last
    // byte sent.
    sent += length;
  }
  // End of file before the declared size means the file shrank.
  if (sent != entry.size) return fail(path_error("files.changed_during_transfer", source));
  // Checked again after reading, so a change that kept the size, such as a new modification time,
  // still aborts before the file end goes out.
  auto after = unchanged_since_walk(source, entry);
  if (!after) return fail(std::move(after.error()));
  if (!*after) return fail(path_error("files.changed_during_transfer", source));
  return sink.send(
      wire::TransferFileEnd{.id = id, .file_index = file_index, .sha256 = digest.finish()});
}

Status stream_all(const StreamSink& sink, const std::string& id, const VersionStamp& version,
                  const OutgoingFiles& files) {
  std::vector<wire::TransferEntry> manifest;
  manifest.reserve(files.entries.size());
  uint64_t total = 0;
  for (const OutgoingEntry& entry : files.entries) {
    // Checked before adding, so the sum cannot wrap.
    if (entry.size > UINT64_MAX - total) return fail(tr_error("files.total_size_overflow"));
    total += entry.size;
    manifest.push_back(wire::TransferEntry{entry.path, entry.kind, entry.size, entry.mode});
  }
  // The limit applies to the whole manifest before any message, so an oversized transfer sends
  // nothing but the abort.
  if (total > max_transfer_bytes) {
    return fail(tr_error("files.total_size_limit", {{"limit", "32"}}));
  }
  if (Status started = sink.send(wire::TransferStart{id, version, std::move(manifest)}); !started) {
    return started;
  }

  ChunkBuffer buffer;
  uint32_t file_index = 0;
  for (const OutgoingEntry& entry : files.entries) {
    // Directories appear in the manifest but get no index and no data; files are numbered from 0
    // in manifest order.
    if (entry.kind == wire::EntryKind::Directory) continue;
    if (Status sent = send_file(sink, id, file_index, entry, buffer); !sent) return sent;
    // Stops before the index would wrap past UINT32_MAX.
    if (file_index == UINT32_MAX) return fail(tr_error("files.count_overflow"));
    ++file_index;
  }
  return sink.send(wire::TransferEnd{id});
}

}  // namespace

Status stream_files_to(const StreamSink& sink, const std::string& id, const VersionStamp& version,
                       const OutgoingFiles& files) {
  Status streamed = stream_all(sink, id, version, files);
  // Every failure, whether from the checks, a file or the sink, is followed by one abort, whose
  // own result is ignored.
  if (!streamed) sink.send_abort(wire::TransferAbort{id});
  return streamed;
}

Status stream_files(const transport::Transport& transport, transport::ConnectionId connection,
                    const std::string& id, const VersionStamp& version,
                    const SharedOutgoingFiles& files, const transport::SharedFlag& cancel) {
  const StreamSink sink{
      .send =
          [&](const wire::WireMessage& message) {
            // Data messages go through send_with_backpressure, which is given the cancel flag.
            return transport::send_with_backpressure(transport, connection, message, cancel);
          },
      .send_abort =
          [&](const wire::WireMessage& message) {
            (void)transport::send(transport, connection, message);
          },
  };
  return stream_files_to(sink, id, version, *files);
}

}  // namespace quillet::files
