/*
 * Parses semantic versions, orders them by precedence and writes them back out. A Reader walks the
 * text with one position; parse_version asks it for three dot-separated numbers, then optional
 * pre-release identifiers after '-', then optional build identifiers after '+', and finally
 * requires the end of the text. Every failure returns an Error whose message names the part being
 * read and the offending character or byte. compare_precedence orders versions by their numbers
 * and pre-release identifiers using compare_identifier, and version_text joins the parts back in
 * the same order the parser reads them.
 */
#include "updates/version.hpp"

#include <algorithm>
#include <limits>

namespace quillet::updates {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, is_digit);
}

// A character as the reader sees it: printable ASCII quoted, anything else as a byte value.
std::string describe(char c) {
  // Casting to unsigned keeps bytes above 0x7f positive, so 'v' prints as 'v' and 0xc3 prints as
  // byte 0xc3.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

// Reads text left to right; each step either consumes what it expects or fails with a message.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // The caller must have checked at_end() first.
  char peek() const { return text_[pos_]; }
  // The position moves only on a match, so a failed take leaves the character in place for the
  // next check or error message.
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  Result<uint64_t> number(std::string_view what) {
    const size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty()) {
      if (at_end()) return unexpected_end(what);
      return fail(Error::message("unexpected character " + describe(peek()) + " while parsing " +
                                 std::string(what) + ", expected a digit"));
    }
    // A lone "0" is allowed; "01" or "00" is rejected.
    if (digits.size() > 1 && digits.front() == '0')
      return fail(Error::message("invalid leading zero in " + std::string(what)));
    uint64_t value = 0;
    for (char c : digits) {
      const auto digit = static_cast<uint64_t>(c - '0');
      // The check comes before the multiply so the value never wraps; the tests show that the
      // largest value that fits parses and one more is refused as too large.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
        return fail(Error::message("value of " + std::string(what) + " is too large"));
      value = value * 10 + digit;
    }
    return value;
  }

  // Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros, and
  // a '+' ends the pre-release part.
  Result<std::vector<std::string>> identifiers(std::string_view what, bool pre) {
    std::vector<std::string> out;
    while (true) {
      const size_t start = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      const std::string_view identifier = text_.substr(start, pos_ - start);
      // An empty segment at the end, before a dot, or before '+' in the pre-release part is an
      // empty segment error; any other character is unexpected, such as byte 0xc3 in
      // "1.4.0-\xc3\xa9".
      if (identifier.empty()) {
        if (at_end() || peek() == '.' || (pre && peek() == '+'))
          return fail(Error::message("empty identifier segment in " + std::string(what)));
        return fail(Error::message("unexpected character " + describe(peek()) + " in " +
                                   std::string(what)));
      }
      // Only all-digit pre-release identifiers are checked, so "01" is refused while "0A" and
      // build metadata "001" are accepted.
      if (pre && identifier.size() > 1 && identifier.front() == '0' && all_digits(identifier))
        return fail(Error::message("invalid leading zero in " + std::string(what)));
      out.emplace_back(identifier);
      // The loop stops at the first character that is not a dot, and the caller judges what
      // follows; in "1.4.0+a+b" the second '+' is left for parse_version to report.
      if (!take('.')) return out;
    }
  }

  std::unexpected<Error> unexpected_end(std::string_view what) const {
    return fail(Error::message("unexpected end of input while parsing " + std::string(what)));
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Numeric identifiers rank below alphanumeric ones, so "10" < "alpha". Two numbers compare by
// length and then digit by digit, so "2" < "10" and identifiers too long for any integer type
// still compare correctly. Other identifiers compare byte by byte.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros a longer number is the larger one; no width limit applies.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The lead character goes before the first part and dots go between parts; an empty list adds
// nothing.
void append_joined(std::string& out, char lead, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += parts[i];
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  // Empty input gets its own message instead of "unexpected end of input".
  if (text.empty()) return fail(Error::message("empty string, expected a semantic version"));
  Reader reader(text);
  Version version;
  // The table lets one loop fill each field and name the number being read in its errors.
  const struct {
    uint64_t* field;
    std::string_view what;
  } numbers[] = {{&version.major, "major version number"},
                 {&version.minor, "minor version number"},
                 {&version.patch, "patch version number"}};
  for (size_t i = 0; i < 3; ++i) {
    auto value = reader.number(numbers[i].what);
    if (!value) return fail(std::move(value.error()));
    *numbers[i].field = *value;
    if (i < 2 && !reader.take('.')) {
      // A missing dot at the end names the next number, so "1" and "1." both report the minor
      // version number, while "1,4.0" reports ',' after the major version number.
      if (reader.at_end()) return reader.unexpected_end(numbers[i + 1].what);
      return fail(Error::message("unexpected character " + describe(reader.peek()) + " after " +
                                 std::string(numbers[i].what) + ", expected '.'"));
    }
  }
  // Pre-release identifiers are read only when '-' directly follows the patch number.
  if (reader.take('-')) {
    auto pre = reader.identifiers("pre-release identifier", true);
    if (!pre) return fail(std::move(pre.error()));
    version.pre = std::move(*pre);
  }
  // Build metadata may follow either the patch number or the pre-release part.
  if (reader.take('+')) {
    auto build = reader.identifiers("build metadata", false);
    if (!build) return fail(std::move(build.error()));
    version.build = std::move(*build);
  }
  if (!reader.at_end()) {
    return fail(
        Error::message("unexpected character " + describe(reader.peek()) + " after the version"));
  }
  return version;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, a release ranks above its pre-releases, so 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const size_t common = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list wins, so alpha < alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::string version_text(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  append_joined(out, '-', version.pre);
  // Build metadata is written back even though it never affects the order.
  append_joined(out, '+', version.build);
  return out;
}

}  // namespace quillet::updates
