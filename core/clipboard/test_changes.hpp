#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/facility.hpp"
#include "lib/test_support.hpp"

namespace quillet::testing {

/// A named way of changing the clipboard.
using ClipboardChange = std::pair<std::string, std::function<void()>>;

/// Makes each change in turn and checks that `clipboard` announces it and moves its change
/// count, that the count then stays, and that a read afterwards does not move it. The engine
/// sleeps until a change is announced and skips reading while the count stays, so a change
/// missed here would never be sent.
inline void expect_changes_announced_and_counted(clipboard::Clipboard& clipboard,
                                                 const std::vector<ClipboardChange>& changes) {
  std::atomic<int> notices{0};
  clipboard.watch_changes([&] { ++notices; });
  std::optional<uint64_t> last = clipboard.change_count();
  ASSERT_TRUE(last);
  EXPECT_EQ(clipboard.change_count(), last) << "nothing changed";
  for (const auto& [name, change] : changes) {
    const int before = notices.load();
    change();
    EXPECT_TRUE(eventually([&] { return notices.load() > before; })) << name;
    const auto count = clipboard.change_count();
    EXPECT_NE(count, last) << name;
    EXPECT_EQ(clipboard.change_count(), count) << name << ": moved without a change";
    last = count;
  }
  EXPECT_TRUE(clipboard.read_text());
  EXPECT_EQ(clipboard.change_count(), last) << "a read is no change";
  clipboard.watch_changes(nullptr);  // `notices` ends here
}

}  // namespace quillet::testing
