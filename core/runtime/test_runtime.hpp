#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "clipboard/memory.hpp"
#include "i18n/i18n.hpp"
#include "lib/fd.hpp"
#include "lib/test_support.hpp"
#include "runtime/runtime.hpp"

namespace quillet::runtime::testing {

/// Options that listen on `address`.
inline RuntimeOptions listen_on(std::string_view address) {
  RuntimeOptions options;
  options.listen = *SocketAddress::parse(address);
  return options;
}

/// Start parameters for a test runtime: `memory` as its clipboard, `directory` as its
/// configuration directory, and no discovery.
inline StartParameters test_parameters(const std::shared_ptr<clipboard::MemoryClipboard>& memory,
                                       const std::filesystem::path& directory) {
  StartParameters parameters;
  parameters.open_clipboard = memory_clipboard_opener(memory);
  parameters.config_directory = directory;
  parameters.start_discovery = {};
  return parameters;
}

/// Whether a TCP connection to `address` is accepted by the system.
inline bool can_connect(const SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

/// A test with English texts and its own TMPDIR, so that transfer caches stay inside it.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    i18n::set_language("en");
    env_.set("TMPDIR", temp_.path().string());
  }
  [[nodiscard]] const std::filesystem::path& temp() const { return temp_.path(); }

 private:
  quillet::testing::TempDir temp_;
  quillet::testing::ScopedEnv env_;
};

}  // namespace quillet::runtime::testing
