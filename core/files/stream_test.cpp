/*
 * Tests stream_files_to against a Recorder sink that keeps every message, using files written into
 * the test's temporary directory and walked with build_outgoing_files. The tests check chunk
 * splitting and offsets, file numbering across folders, aborts when a file changes between the
 * walk and the end of its stream, the total size limit, and a failing sink. Recorder's on_chunk
 * hook lets a test alter the file between two chunks while the stream is running.
 */
#include "files/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/test_cache.hpp"

namespace quillet::files {
namespace {

namespace fs = std::filesystem;
using testing::pattern;
using testing::write_file;

// Gives the reference digest for checking TransferFileEnd.
wire::Sha256 sha256_of(const std::string& data) {
  wire::Sha256 out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Records what a stream sends; `on_chunk` runs after each recorded chunk.
struct Recorder {
  std::vector<wire::WireMessage> messages;
  // Runs after each recorded chunk, so a test can alter the source file between two reads.
  std::function<void()> on_chunk = [] {};

  StreamSink sink() {
    return StreamSink{
        .send =
            [this](const wire::WireMessage& message) {
              // The message is copied, since the stream reuses its chunk message for the next
              // read.
              messages.push_back(message);
              if (std::holds_alternative<wire::TransferChunk>(message)) on_chunk();
              return Status{};
            },
        .send_abort = [this](const wire::WireMessage& message) { messages.push_back(message); },
    };
  }
  // Collects the recorded messages of type T in the order they were sent.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& message : messages) {
      if (const T* m = std::get_if<T>(&message)) out.push_back(*m);
    }
    return out;
  }
};

class StreamTest : public testing::CacheTest {
 protected:
  // A failed walk is reported and an empty file set returned, so the test goes on to its own
  // failing checks.
  SharedOutgoingFiles build(std::vector<fs::path> copied) {
    auto built = build_outgoing_files(copied);
    EXPECT_TRUE(built) << built.error().full_form();
    return built ? *built : std::make_shared<OutgoingFiles>();
  }
  // The tests only check that TransferStart carries this stamp unchanged.
  const VersionStamp version_{42, DeviceId{}};
};

TEST_F(StreamTest, SplitsFilesIntoChunksOfAtMostOneMebibyte) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // Chunks are full 1'048'576-byte pieces with the remainder last: 2'500'000 is 2 × 1'048'576 +
  // 402'848. An empty file sends no chunk, only its file end.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {1'048'576, {1'048'576}},
      {1'048'577, {1'048'576, 1}},
      {2'500'000, {1'048'576, 1'048'576, 402'848}},
  };
  for (const Case& c : cases) {
    const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    write_file(tmp() / "f", data);
    Recorder recorder;
    ASSERT_TRUE(stream_files_to(recorder.sink(), "id-1", version_, *build({tmp() / "f"})));

    const auto start = recorder.all<wire::TransferStart>();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], (wire::TransferStart{
                            "id-1", version_, {{"f", wire::EntryKind::File, c.size, 0644}}}));
    std::vector<size_t> sizes;
    uint64_t offset = 0;
    for (const auto& chunk : recorder.all<wire::TransferChunk>()) {
      // Offsets must run on from 0 without gaps, and each chunk must match the data at its offset.
      EXPECT_EQ(chunk.offset, offset);
      EXPECT_EQ(chunk.file_index, 0u);
      sizes.push_back(chunk.bytes.size());
      EXPECT_TRUE(std::equal(chunk.bytes.begin(), chunk.bytes.end(),
                             reinterpret_cast<const uint8_t*>(data.data()) + offset));
      offset += chunk.bytes.size();
    }
    EXPECT_EQ(sizes, c.chunks) << c.size;
    EXPECT_EQ(recorder.all<wire::TransferFileEnd>(),
              (std::vector<wire::TransferFileEnd>{{"id-1", 0, sha256_of(data)}}));
    EXPECT_TRUE(std::holds_alternative<wire::TransferEnd>(recorder.messages.back()));
  }
}

TEST_F(StreamTest, NumbersFilesOnlyAcrossNestedFolders) {
  write_file(tmp() / "a", "A");
  write_file(tmp() / "b", "B");
  fs::create_directories(tmp() / "c/e");
  write_file(tmp() / "c/d", "D");
  write_file(tmp() / "c/e/f", "F");
  Recorder recorder;
  // c and c/e are folders and take no index, so the four files get indexes 0 to 3 in walk order.
  ASSERT_TRUE(stream_files_to(recorder.sink(), "n", version_,
                              *build({tmp() / "a", tmp() / "b", tmp() / "c"})));
  std::vector<std::pair<uint32_t, std::string>> chunks;
  for (const auto& chunk : recorder.all<wire::TransferChunk>()) {
    chunks.emplace_back(chunk.file_index, std::string(chunk.bytes.begin(), chunk.bytes.end()));
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<uint32_t, std::string>>{
                        {0, "A"}, {1, "B"}, {2, "D"}, {3, "F"}}));
  std::vector<uint32_t> ends;
  for (const auto& end : recorder.all<wire::TransferFileEnd>()) ends.push_back(end.file_index);
  EXPECT_EQ(ends, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(StreamTest, AbortsWhenAFileChanges) {
  const fs::path file = tmp() / "data";
  // Sets only the modification time; UTIME_OMIT leaves the access time as it is.
  auto set_mtime = [&](time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  };
  struct Case {
    std::string name;
    std::function<void()> before;    // between walk and stream
    std::function<void()> on_chunk;  // after the first chunk went out
    std::string key;
    size_t chunks;
  };
  // A 1'500'000-byte file makes one full chunk and a 451'424-byte tail. A change before the stream
  // fails the first check with no chunk sent; an append after chunk one makes the tail read too
  // long; truncating to 1'048'576 ends the file early; a new modification time shows only after
  // both chunks.
  const std::vector<Case> cases = {
      {"touched", [&] { set_mtime(1000); }, [] {}, "files.changed_before_transfer", 0},
      {"mode", [&] { ::chmod(file.c_str(), 0600); }, [] {}, "files.changed_before_transfer", 0},
      {"replaced",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       [] {}, "files.changed_before_transfer", 0},
      {"appended", [] {}, [&] { std::ofstream(file, std::ios::app | std::ios::binary) << "more"; },
       "files.grew_during_transfer", 1},
      {"truncated", [] {}, [&] { ::truncate(file.c_str(), 1'048'576); },
       "files.changed_during_transfer", 1},
      {"rewritten", [] {}, [&] { set_mtime(2000); }, "files.changed_during_transfer", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    write_file(file, pattern(1'500'000));
    // A fixed modification time of 500 makes the later values 1000 and 2000 real changes, whatever
    // the clock says.
    set_mtime(500);
    auto files = build({file});
    c.before();
    Recorder recorder;
    bool acted = false;
    // std::exchange makes the change happen only once, after the first chunk.
    recorder.on_chunk = [&] {
      if (!std::exchange(acted, true)) c.on_chunk();
    };
    const Status streamed = stream_files_to(recorder.sink(), "x", version_, *files);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().full_form(), i18n::tr(c.key, {{"path", file.string()}}));
    EXPECT_EQ(recorder.all<wire::TransferChunk>().size(), c.chunks);
    // No file end may go out for a changed file, and the abort must be the last message and the
    // only abort.
    EXPECT_TRUE(recorder.all<wire::TransferFileEnd>().empty());
    EXPECT_EQ(recorder.messages.back(), wire::WireMessage(wire::TransferAbort{"x"}));
    EXPECT_EQ(recorder.all<wire::TransferAbort>().size(), 1u);
  }
}

TEST_F(StreamTest, RefusesMoreThan32GibibytesBeforeSendingAnything) {
  // 2^34 and 2^34 + 1 bytes together are one byte over 32 GiB.
  for (auto [name, size] : {std::pair{"half", 17'179'869'184ULL}, {"rest", 17'179'869'185ULL}}) {
    write_file(tmp() / name, "");
    ASSERT_EQ(::truncate((tmp() / name).c_str(), static_cast<off_t>(size)), 0);  // sparse
  }
  auto files = build({tmp() / "half", tmp() / "rest"});
  Recorder recorder;
  const Status streamed = stream_files_to(recorder.sink(), "big", version_, *files);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().full_form(), "Total file size exceeds the limit of 32 GiB");
  // The limit fails before TransferStart, so the abort is the only message.
  EXPECT_EQ(recorder.messages, std::vector<wire::WireMessage>{wire::TransferAbort{"big"}});
}

TEST_F(StreamTest, AbortsWhenTheSinkFails) {
  write_file(tmp() / "a", "abc");
  Recorder recorder;
  StreamSink sink = recorder.sink();
  // Only send fails; send_abort still records, so the abort is the one recorded message.
  sink.send = [](const wire::WireMessage&) -> Status { return fail(Error::message("gone")); };
  const Status streamed = stream_files_to(sink, "s", version_, *build({tmp() / "a"}));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().full_form(), "gone");
  EXPECT_EQ(recorder.messages, std::vector<wire::WireMessage>{wire::TransferAbort{"s"}});
}

}  // namespace
}  // namespace quillet::files
