#pragma once

#include <memory>

#include "clipboard/facility.hpp"
#include "clipboard/memory.hpp"
#include "lib/error.hpp"

namespace quillet::runtime {

/// Opens the clipboard the runtime uses unless it is given another opener: the desktop
/// session's clipboard.
Result<std::unique_ptr<clipboard::Clipboard>> default_clipboard_opener();

/// An opener whose handles all act on `memory`, so that a test or a headless run can look at
/// and change the clipboard the engine uses.
clipboard::ClipboardOpener memory_clipboard_opener(
    std::shared_ptr<clipboard::MemoryClipboard> memory);

}  // namespace quillet::runtime
