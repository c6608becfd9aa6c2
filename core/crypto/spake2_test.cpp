/*
 * Tests Spake2 against python-spake2, run as a child process through /usr/bin/python3, together
 * with checks that need no reference. Live exchanges with random scalars must agree on the key.
 * Fixed scalars fed into both implementations must give byte-identical messages and keys, with
 * pairing-shaped and with empty inputs. Malformed peer messages must produce only
 * crypto.invalid_exchange, compared with Python's outcome where that applies. finish must work
 * once per exchange, and start_with_scalar must refuse a zero or unreduced scalar.
 */
#include "crypto/spake2.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "lib/text.hpp"

extern char** environ;

namespace quillet::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads hex in pairs; for example "0aff" gives {0x0a, 0xff}. A trailing odd character is dropped,
// and stoi throws on non-hex text.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The independent reference: python-spake2 plays one side. It prints its message, reads the
// peer's from stdin and prints "key <hex>" or "refused <exception>". An optional scalar
// (little-endian hex) is fed through entropy_f, which python reads big-endian and reduces.
constexpr const char* kPythonPeer = R"(
import sys
from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519 as P
mode, side, pw = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
if mode == "pwN":
    print(P.N.scalarmult(P.group.password_to_scalar(pw)).to_bytes().hex())
    sys.exit()
ida, idb = bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5])
kw = {}
if len(sys.argv) > 6:
    s = bytes.fromhex(sys.argv[6])[::-1]
    def entropy(n):
        assert n == 64
        return bytes(32) + s
    kw["entropy_f"] = entropy
p = (SPAKE2_A if side == "A" else SPAKE2_B)(pw, idA=ida, idB=idb, **kw)
print(p.start().hex(), flush=True)
peer = bytes.fromhex(sys.stdin.readline().strip())
try:
    print("key", p.finish(peer).hex())
except Exception as e:
    print("refused", type(e).__name__)
)";

// Runs /usr/bin/python3 with the peer script, writes `input` to its stdin, returns its stdout.
std::string run_python(std::vector<std::string> args, const std::string& input) {
  // With SIGPIPE ignored, a child that exits without reading stdin makes write fail with EPIPE
  // instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 do not
  // carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is in's read end and its stdout is out's write end; stderr is inherited.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // With -c, Python's sys.argv[0] is "-c", so args[0] (the mode) becomes sys.argv[1] as the script
  // expects.
  args.insert(args.begin(), {"/usr/bin/python3", "-c", kPythonPeer});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that read sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  if (rc == 0) {
    // One line ended by newline is what the script's readline waits for.
    std::string line = input + "\n";
    (void)!write(in[1], line.data(), line.size());
  }
  // Closing the write end gives the child end of file even when nothing was written.
  close(in[1]);
  std::string result;
  char buf[4096];
  // Reads until end of file; if the spawn failed, the result stays empty.
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  close(out[0]);
  // Reaps the child so no zombie is left behind.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return result;
}

/// What python-spake2 did as one side of an exchange.
struct PythonRun {
  std::string message;  // hex
  std::string outcome;  // "key <hex>" or "refused <exception>"
};

const std::string kPassword = "123456";
const std::string kIdA = "quillet numeric pairing v1";

/// The inputs both sides share.
struct Inputs {
  Bytes password = bytes_of(kPassword);
  Bytes id_a = bytes_of(kIdA);
  // Shaped like a pairing prologue: 38 hello bytes and a 16-byte device id.
  Bytes id_b = [] {
    Bytes id = bytes_of("QLT1");
    for (int i = 0; id.size() < 54; ++i) id.push_back(static_cast<uint8_t>(i * 37 + 0x80));
    return id;
  }();
};

PythonRun run_python_side(Spake2Side side, std::span<const uint8_t> peer_message,
                          const Inputs& in = {}, const std::string& scalar_hex = "") {
  std::vector<std::string> args = {"exchange", side == Spake2Side::A ? "A" : "B",
                                   text::lower_hex(in.password), text::lower_hex(in.id_a),
                                   text::lower_hex(in.id_b)};
  // Python reverses this scalar hex and prefixes 32 zero bytes, so its 64-byte big-endian entropy
  // equals our little-endian scalar.
  if (!scalar_hex.empty()) args.push_back(scalar_hex);
  const std::string out = run_python(args, text::lower_hex(peer_message));
  const size_t newline = out.find('\n');
  // Without a newline, the whole output (empty if the spawn failed) is returned as the outcome so
  // it shows in the failure.
  if (newline == std::string::npos) return {"", out};
  std::string outcome = out.substr(newline + 1);
  while (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
  return {out.substr(0, newline), outcome};
}

// Throws on failure so the test stops. The move constructor wipes the Result's copy after moving
// it out.
Spake2 start(Spake2Side side, std::string_view password = kPassword) {
  const Inputs in;
  auto s = Spake2::start(side, bytes_of(password), in.id_a, in.id_b);
  if (!s) throw std::runtime_error(s.error().full_form());
  return std::move(*s);
}

Result<Spake2> start_fixed(Spake2Side side, const std::array<uint8_t, 32>& scalar,
                           const Inputs& in = {}) {
  return Spake2::start_with_scalar(side, in.password, in.id_a, in.id_b, scalar);
}

// Byte i is seed + 29·i mod 256, so seed 3 gives 3, 32, 61 and so on before byte 31 is
// overwritten.
std::array<uint8_t, 32> fixed_scalar(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed + i * 29);
  s[31] = 0x0f;  // below the group order
  return s;
}

Spake2Side other(Spake2Side side) {
  return side == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
}

// One run_python call is enough: Python prints its message, then reads ours from stdin and prints
// the key.
TEST(Spake2Interop, LiveExchangeWithPythonAgreesOnTheKey) {
  for (Spake2Side side : {Spake2Side::A, Spake2Side::B}) {
    SCOPED_TRACE(side == Spake2Side::A ? "ours A" : "ours B");
    Spake2 ours = start(side);
    const PythonRun peer = run_python_side(other(side), ours.message());
    auto key = ours.finish(unhex(peer.message));
    ASSERT_TRUE(key.has_value()) << key.error().full_form();
    EXPECT_EQ(peer.outcome, "key " + text::lower_hex(*key));
  }
}

TEST(Spake2Interop, FixedScalarsGivePythonsExactMessagesAndKey) {
  // Equal messages for the same scalar also prove M, N and the password scalar.
  const auto scalar_a = fixed_scalar(3);
  const auto scalar_b = fixed_scalar(200);
  // Inputs{{}, {}, {}} empties password and both identities, which exercises HKDF with an empty
  // key and SHA-256 of empty input.
  for (const Inputs& in : {Inputs{}, Inputs{{}, {}, {}}}) {
    SCOPED_TRACE(in.password.empty() ? "empty inputs" : "pairing inputs");
    auto ours_a = start_fixed(Spake2Side::A, scalar_a, in);
    auto ours_b = start_fixed(Spake2Side::B, scalar_b, in);
    ASSERT_TRUE(ours_a && ours_b);
    // Python gets our fixed scalars, so its messages must equal ours byte for byte.
    const PythonRun py_a =
        run_python_side(Spake2Side::A, ours_b->message(), in, text::lower_hex(scalar_a));
    const PythonRun py_b =
        run_python_side(Spake2Side::B, ours_a->message(), in, text::lower_hex(scalar_b));
    EXPECT_EQ(text::lower_hex(ours_a->message()), py_a.message);
    EXPECT_EQ(text::lower_hex(ours_b->message()), py_b.message);
    // Our two objects also finish against each other, independently of Python.
    auto key_a = ours_a->finish(ours_b->message());
    auto key_b = ours_b->finish(ours_a->message());
    ASSERT_TRUE(key_a && key_b);
    EXPECT_EQ(*key_a, *key_b);
    EXPECT_EQ(py_a.outcome, "key " + text::lower_hex(*key_a));
    EXPECT_EQ(py_b.outcome, "key " + text::lower_hex(*key_b));
  }
}

TEST(Spake2, RandomStartsDifferAndDifferentPasswordsGiveDifferentKeys) {
  Spake2 a = start(Spake2Side::A, "123456");
  Spake2 b = start(Spake2Side::B, "123457");
  // Two random starts with the same password and side must still give different messages.
  EXPECT_NE(text::lower_hex(a.message()),
            text::lower_hex(start(Spake2Side::A, "123456").message()));
  EXPECT_EQ(a.message()[0], 'A');
  EXPECT_EQ(b.message()[0], 'B');
  auto key_a = a.finish(b.message());
  auto key_b = b.finish(a.message());
  ASSERT_TRUE(key_a && key_b);
  // Mismatched passwords still finish, but the two sides' keys differ.
  EXPECT_NE(*key_a, *key_b);
}

bool is_invalid_exchange(const Result<std::array<uint8_t, 32>>& result) {
  // Requires exactly one message, equal to the translated invalid-exchange text.
  return !result &&
         result.error().messages() == std::vector<std::string>{i18n::tr("crypto.invalid_exchange")};
}

Bytes with_side(uint8_t side, Bytes element) {
  element.insert(element.begin(), side);
  return element;
}

// 32 bytes of fill with the listed positions overwritten; for example, encoding({{0, 1}}) is 1
// followed by 31 zero bytes.
Bytes encoding(std::initializer_list<std::pair<size_t, uint8_t>> bytes, uint8_t fill = 0) {
  Bytes e(32, fill);
  for (auto [i, b] : bytes) e[i] = b;
  return e;
}

TEST(Spake2, SideARefusesMalformedMessages) {
  const auto element_of = [](Spake2Side side) {
    const auto m = start(side).message();
    return Bytes(m.begin() + 1, m.end());
  };
  const Bytes valid_b = with_side('B', element_of(Spake2Side::B));
  // Python's pw·N for kPassword; sent as B's element, side A unblinds it to the identity.
  const Bytes password_times_n =
      unhex(run_python({"pwN", "-", text::lower_hex(bytes_of(kPassword))}, ""));
  ASSERT_EQ(password_times_n.size(), 32u);

  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& own_element)> message;
    // nullptr means Python's outcome is not compared for that case.
    const char* python_outcome;  // python-spake2 as side A given the same bytes, if comparable
  };
  // Wraps a constant message and ignores our own element.
  const auto fixed = [](Bytes m) { return [m](const Bytes&) { return m; }; };
  const std::vector<Case> cases = {
      {"empty", fixed({}), nullptr},
      {"32 bytes", fixed(Bytes(valid_b.begin(), valid_b.end() - 1)), nullptr},
      {"34 bytes", fixed([&] {
         Bytes m = valid_b;
         m.push_back(0);
         return m;
       }()),
       nullptr},
      {"side byte A", fixed(with_side('A', element_of(Spake2Side::A))), "refused OffSides"},
      {"side byte S", fixed(with_side('S', element_of(Spake2Side::B))), "refused OffSides"},
      {"reflection", [](const Bytes& own) { return with_side('B', own); }, nullptr},
      {"identity", fixed(with_side('B', encoding({{0, 1}}))), "refused ValueError"},
      {"order 2", fixed(with_side('B', encoding({{0, 0xec}, {31, 0x7f}}, 0xff))),
       "refused ValueError"},
      {"not on curve", fixed(with_side('B', encoding({{0, 2}}))), "refused NotOnCurve"},
      {"outside subgroup", fixed(with_side('B', encoding({{0, 3}}))), "refused ValueError"},
      // Stricter than python-spake2, which accepts these non-canonical identity encodings and
      // a peer whose unblinded point is the identity.
      {"identity with sign bit", fixed(with_side('B', encoding({{0, 1}, {31, 0x80}}))), "key"},
      {"identity as p+1", fixed(with_side('B', encoding({{0, 0xee}, {31, 0x7f}}, 0xff))), "key"},
      {"password times N", fixed(with_side('B', password_times_n)), "key"},
  };
  // A fresh side A for each case, since each finish uses up its exchange.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spake2 ours = start(Spake2Side::A);
    // Our own element is passed in so the reflection case can send it back.
    const Bytes message = c.message(Bytes(ours.message().begin() + 1, ours.message().end()));
    EXPECT_TRUE(is_invalid_exchange(ours.finish(message)));
    if (c.python_outcome != nullptr) {
      const std::string outcome = run_python_side(Spake2Side::A, message).outcome;
      // Compares only a prefix, so "key" matches Python's "key <hex>".
      EXPECT_EQ(outcome.substr(0, std::string_view(c.python_outcome).size()), c.python_outcome);
    }
  }
}

TEST(Spake2, SideBRefusesMessageFromSideB) {
  Spake2 ours = start(Spake2Side::B);
  EXPECT_TRUE(is_invalid_exchange(ours.finish(start(Spake2Side::B).message())));
}

// a is finished and b is moved-from, so both are refused. moved still completes b's exchange
// against a.message(), which a keeps after finishing.
TEST(Spake2, FinishesOnlyOnce) {
  Spake2 a = start(Spake2Side::A);
  Spake2 b = start(Spake2Side::B);
  ASSERT_TRUE(a.finish(b.message()).has_value());
  EXPECT_TRUE(is_invalid_exchange(a.finish(b.message())));
  Spake2 moved = std::move(b);
  EXPECT_TRUE(is_invalid_exchange(b.finish(a.message())));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.finish(a.message()).has_value());
}

TEST(Spake2, FixedScalarMustBeReducedAndNonzero) {
  std::array<uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14};
  // Only the first 16 and the last byte of `order` are set; the rest stay zero.
  order[31] = 0x10;
  // Both the all-zero scalar and `order` itself must be refused.
  for (const auto& scalar : {std::array<uint8_t, 32>{}, order}) {
    EXPECT_FALSE(start_fixed(Spake2Side::A, scalar).has_value());
  }
  order[0] -= 1;  // the largest valid scalar
  EXPECT_TRUE(start_fixed(Spake2Side::A, order).has_value());
}

}  // namespace
}  // namespace quillet::crypto
