/*
 * Tests the device settings code against real files in a temporary directory. It checks the exact
 * on-disk text and permissions, round trips, which inputs the reader accepts or refuses and with
 * what messages, and the wording of errors for unreadable files and failed saves. It also covers
 * upsert merging and ordering, and how the settings directory follows three environment variables.
 * The fixture sets English so translated messages compare as literal strings. It points the store
 * at a cfg subdirectory that does not exist yet, so saves must create it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "i18n/i18n.hpp"
#include "lib/io.hpp"
#include "lib/test_support.hpp"

namespace quillet {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Fills the bytes first, first+1 and so on, so id_from(1) gives 1 to 16; values past 255 wrap
// through the cast.
DeviceId id_from(uint8_t first) {
  DeviceId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

// The lines of a byte array as devices.json writes it: one number per line at `indent`.
template <size_t N>
std::string number_lines(const std::array<uint8_t, N>& bytes, int indent) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    // The last number has no comma, matching the library's indented layout.
    out += std::string(indent, ' ') + std::to_string(bytes[i]) + (i + 1 < N ? ",\n" : "\n");
  }
  return out;
}

// Binary mode writes exactly the bytes of the case, with no newline translation.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    store_.path = config::device_config_path(dir_.path() / "cfg");
    // Aggregate order is id, name and then peers, starting with no peers.
    store_.config = {id_from(1), "Desk", {}};
  }
  TempDir dir_;
  ConfigStore store_;
};

TEST_F(ConfigTest, WritesTheExactLayoutWithOnePeer) {
  // Aggregate order is id, name, key and addresses; the quotes in the name check escaping inside a
  // nested record.
  TrustedPeer peer{id_from(100), "Lap \"top\"", {}, {SocketAddress::v4({10, 0, 0, 1}, 57321)}};
  // i stays below 32, so the key bytes run from 200 to 231, all above 127, checking that they are
  // written as plain numbers.
  for (size_t i = 0; i < peer.key.size(); ++i) peer.key[i] = static_cast<uint8_t>(200 + i % 50);
  store_.config.peers.push_back(peer);
  ASSERT_TRUE(config::save_device_config(store_, store_.config));

  // Top-level arrays are indented 4 spaces and arrays inside the peer record 8; the text ends
  // right after the closing brace.
  const std::string expected =
      "{\n  \"id\": [\n" + number_lines(store_.config.id.bytes, 4) +
      "  ],\n  \"name\": \"Desk\",\n  \"peers\": [\n    {\n      \"id\": [\n" +
      number_lines(peer.id.bytes, 8) +
      "      ],\n      \"name\": \"Lap \\\"top\\\"\",\n      \"key\": [\n" +
      number_lines(peer.key, 8) +
      "      ],\n      \"addresses\": [\n        \"10.0.0.1:57321\"\n"
      "      ]\n    }\n  ]\n}";
  const auto written = io::read_file(store_.path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(std::ranges::count(*written, '\n'), 80);  // 81 lines, no final line feed

  struct stat info;
  ASSERT_EQ(::stat(store_.path.c_str(), &info), 0);
  // The file keeps the 0600 mode requested by the save, with no group or other bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // After a successful rename no temporary remains.
  EXPECT_FALSE(std::filesystem::exists(config::sibling(store_.path, "tmp")));

  // Reading back gives a value equal to the saved one, proving the encode and decode round trip.
  const auto back = config::read_device_config(store_.path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, store_.config);
}

TEST_F(ConfigTest, WritesNoPeersOnOneLineAndEscapesNames) {
  // Fourteen bytes: a quote, a backslash, five controls with short escapes, 0x01 and 0x1f, then
  // 0x7f, the UTF-8 for é, and a slash.
  store_.config.name = std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/", 14);
  ASSERT_TRUE(config::save_device_config(store_, store_.config));
  const std::string expected =
      "{\n  \"id\": [\n" + number_lines(store_.config.id.bytes, 4) +
      "  ],\n  \"name\": \"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\",\n"
      "  \"peers\": []\n}";
  EXPECT_EQ(io::read_file(store_.path).value_or(""), expected);
}

TEST_F(ConfigTest, ReaderAcceptsAndRefuses) {
  // id16 is a valid 16-byte id and key a valid 32-byte key; `peer` is an unclosed peer object so
  // cases can append fields before closing it.
  const std::string id16 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  std::string key;
  for (int i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(i);
  key = "[" + key + "]";
  const std::string peer = "{\"id\":" + id16 + ",\"name\":\"p\",\"key\":" + key;
  struct Case {
    std::string json;
    bool accepted;
    size_t peer_addresses = 0;
    std::string inner;  // why a refused input is refused
  };
  const std::vector<Case> cases = {
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[]}", true},
      {"{\"peers\":[],\"name\":\"n\",\"id\":" + id16 + "}  \n",
       true},                             // any order, white space after
      {"[" + id16 + ",\"n\",[]]", true},  // array form
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer + "}]}",
       true},  // addresses missing
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer +
           ",\"addresses\":[\"10.0.0.1:1\",\"[fe80::1%3]:57321\"]}]}",
       true, 2},
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[[" + id16 + ",\"p\"," + key + "]]}", true},
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[[" + id16 + ",\"p\"," + key +
           ",[\"1.2.3.4:5\"]]]}",
       true, 1},
      {"{\"comment\":{\"x\":[1,{}]},\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer +
           ",\"note\":null}]}",
       true},  // extra keys at both levels are skipped
      {"", false, 0,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[]} x", false, 0,
       "parse error at line 1, column 71: syntax error while parsing value - invalid literal; last "
       "read: '\"peers\":[]} x'; expected end of input"},  // trailing garbage
      {"{\"id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"name\":\"n\",\"peers\":[]}", false, 0,
       "invalid length 15 for `id`, expected an array of length 16"},
      {"{\"id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17],\"name\":\"n\",\"peers\":[]}", false, 0,
       "invalid length 17 for `id`, expected an array of length 16"},
      {"{\"id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256],\"name\":\"n\",\"peers\":[]}", false, 0,
       "invalid value 256 in `id`, expected an integer from 0 to 255"},
      {"{\"id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,-1],\"name\":\"n\",\"peers\":[]}", false, 0,
       "invalid value -1 in `id`, expected an integer from 0 to 255"},
      {"{\"id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1.5],\"name\":\"n\",\"peers\":[]}", false, 0,
       "invalid value 1.5 in `id`, expected an integer from 0 to 255"},
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"name\":\"m\",\"peers\":[]}", false, 0,
       "duplicate field `name`"},  // repeated key
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer + ",\"key\":" + key + "}]}", false,
       0, "duplicate field `key`"},
      {"{\"id\":" + id16 + ",\"name\":\"n\"}", false, 0, "missing field `peers`"},  // missing peers
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[{\"id\":" + id16 + ",\"name\":\"p\"}]}",
       false, 0, "missing field `key`"},
      {"{\"id\":" + id16 + ",\"name\":7,\"peers\":[]}", false, 0,
       "invalid type for `name`, expected a string"},
      {"[" + id16 + ",\"n\"]", false, 0,
       "invalid length 2 for the device settings"},  // array form too short
      {"[" + id16 + ",\"n\",[],1]", false, 0,
       "invalid length 4 for the device settings"},  // array form too long
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer +
           ",\"addresses\":[\"10.0.0.1\"]}]}",
       false, 0, "invalid socket address syntax: \"10.0.0.1\""},
      {"{\"id\":" + id16 + ",\"name\":\"n\",\"peers\":[" + peer +
           ",\"addresses\":[\"[fe80::1%eth0]:1\"]}]}",
       false, 0, "invalid socket address syntax: \"[fe80::1%eth0]:1\""},
  };
  // The cfg directory is created once, so every case just overwrites the same file.
  std::filesystem::create_directories(store_.path.parent_path());
  for (const Case& c : cases) {
    write_text(store_.path, c.json);
    const auto read = config::read_device_config(store_.path);
    ASSERT_EQ(read.has_value(), c.accepted) << c.json;
    if (c.accepted) {
      ASSERT_TRUE(read->has_value());
      // The address count is checked only when a peer exists; for peerless cases the default 0
      // goes unused.
      if (!(*read)->peers.empty()) {
        EXPECT_EQ((*read)->peers[0].addresses.size(), c.peer_addresses);
      }
    } else {
      const auto messages = read.error().messages();
      // Exactly two messages: the outer one names the file, the inner one is the parser's or
      // decoder's text.
      ASSERT_EQ(messages.size(), 2u) << c.json;
      EXPECT_EQ(messages[0], "Unable to read device settings: " + store_.path.string());
      EXPECT_EQ(messages[1], c.inner) << c.json;
    }
  }
}

TEST_F(ConfigTest, ReadMissingFileGivesNothingAndUnreadableFails) {
  const auto missing = config::read_device_config(store_.path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A directory at the file's path is reported as EISDIR, and the full form appends the OS text.
  std::filesystem::create_directories(store_.path);  // a directory where the file should be
  const auto unreadable = config::read_device_config(store_.path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().full_form(),
      "Unable to read device settings: " + store_.path.string() + ": Is a directory (os error 21)");
}

TEST_F(ConfigTest, FailedRenameKeepsTheTemporaryFile) {
  // A non-empty directory at the target makes the final rename fail even though devices.tmp is
  // written.
  std::filesystem::create_directories(store_.path / "occupied");
  const auto saved = config::save_device_config(store_, store_.config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full_form(), "Unable to save device settings: " + store_.path.string() +
                                           ": Is a directory (os error 21)");
  // The short form drops the OS cause and keeps only the message naming the file.
  EXPECT_EQ(saved.error().short_form(), "Unable to save device settings: " + store_.path.string());
  // The temporary is left behind after a failed rename, and the target directory is untouched.
  EXPECT_TRUE(std::filesystem::exists(config::sibling(store_.path, "tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(store_.path));
}

TEST_F(ConfigTest, UpsertMergesSortsAndMovesThePeerToTheEnd) {
  const auto v4 = [](uint8_t last) { return SocketAddress::v4({10, 0, 0, last}, 57321); };
  TrustedPeer first{id_from(50), "old", {}, {v4(2)}};
  TrustedPeer other{id_from(60), "other", {}, {}};
  ASSERT_TRUE(config::upsert_trusted_peer(store_, first));
  ASSERT_TRUE(config::upsert_trusted_peer(store_, other));

  TrustedPeer renewed{id_from(50), "new", {}, {v4(2), v4(1), v4(2)}};
  renewed.key[0] = 9;
  ASSERT_TRUE(config::upsert_trusted_peer(store_, renewed));

  ASSERT_EQ(store_.config.peers.size(), 2u);
  // The untouched peer is now first because the updated one was removed and appended.
  EXPECT_EQ(store_.config.peers[0].id, other.id);
  const TrustedPeer& merged = store_.config.peers[1];
  EXPECT_EQ(merged.name, "new");
  EXPECT_EQ(merged.key[0], 9);
  EXPECT_EQ(merged.addresses, (std::vector<SocketAddress>{v4(1), v4(2)}));
  const auto on_disk = config::read_device_config(store_.path);
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ(**on_disk, store_.config);
}

TEST_F(ConfigTest, UpsertRefusesOwnIdAndKeepsMemoryOnFailedSave) {
  // Refused before any write, so the settings file is never created.
  const auto self = config::upsert_trusted_peer(store_, {store_.config.id, "me", {}, {}});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().full_form(), "You cannot pair this computer with itself");
  EXPECT_FALSE(std::filesystem::exists(store_.path));

  const DeviceConfig before = store_.config;
  // The occupied directory makes the save fail, so the in-memory config must equal its earlier
  // snapshot.
  std::filesystem::create_directories(store_.path / "occupied");
  EXPECT_FALSE(config::upsert_trusted_peer(store_, {id_from(70), "p", {}, {}}));
  EXPECT_EQ(store_.config, before);
}

TEST(ConfigDirectory, FollowsTheThreeVariables) {
  struct Case {
    std::optional<std::string> own, xdg, home;
    std::optional<std::string> expected;  // nothing: the error
  };
  // Empty strings count as set: an empty own value gives an empty path, and an empty xdg value
  // gives the relative "quillet".
  const Case cases[] = {
      {"/tmp/a", "/x", "/home/u", "/tmp/a"},
      {"", "/x", "/home/u", ""},
      {std::nullopt, "/x", "/home/u", "/x/quillet"},
      {std::nullopt, "", "/home/u", "quillet"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quillet"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  i18n::set_language("en");
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("QUILLET_CONFIG_DIR", c.own);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto dir = config::directory();
    if (c.expected) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().full_form(), "Unable to locate the user settings directory");
    }
  }
  // The path helpers append devices.json and swap only the extension.
  EXPECT_EQ(config::device_config_path("/tmp/a").string(), "/tmp/a/devices.json");
  EXPECT_EQ(config::sibling("/tmp/a/devices.json", "lock").string(), "/tmp/a/devices.lock");
}

}  // namespace
}  // namespace quillet
