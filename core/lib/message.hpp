#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillet {

struct Message;

/// One named argument of a `Message`: its value as messages joined by ": " (a path, a number or a
/// name as one fixed message; an error as its chain, outermost first).
struct MessageArg {
  std::string name;
  std::vector<Message> value;
};

/// A text for the user as it was made, with what made it: a catalogue key and its arguments, so
/// that it can be made again in whichever language is current (`i18n::render`). Without a key it
/// is fixed text: a system's or a library's words, a name, a path.
struct Message {
  Message() = default;
  /// Fixed text.
  explicit Message(std::string text) : text(std::move(text)) {}
  /// A translated text as made now from `key` and `args`.
  Message(std::string text, std::string key, std::vector<MessageArg> args)
      : text(std::move(text)), key(std::move(key)), args(std::move(args)) {}

  /// The text as made, in the language current then.
  std::string text;
  /// The catalogue key; empty for fixed text.
  std::string key;
  std::vector<MessageArg> args;
};

// Declared together, since each compares lists of the other.
bool operator==(const MessageArg& a, const MessageArg& b);
bool operator==(const Message& a, const Message& b);

inline bool operator==(const MessageArg& a, const MessageArg& b) {
  return a.name == b.name && a.value == b.value;
}

inline bool operator==(const Message& a, const Message& b) {
  return a.text == b.text && a.key == b.key && a.args == b.args;
}

}  // namespace quillet
