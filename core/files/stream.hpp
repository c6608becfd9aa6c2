#pragma once

#include <functional>
#include <string>

#include "files/outgoing.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/wire.hpp"
#include "transport/registry.hpp"

namespace quillet::files {

/// Where a stream's messages go: data messages wait for room in the peer's queue; the abort is
/// queued without waiting and its result ignored.
struct StreamSink {
  std::function<Status(const wire::WireMessage&)> send;
  std::function<void(const wire::WireMessage&)> send_abort;
};

/// Sends `files` to one peer as TransferStart, chunks and file ends, then TransferEnd; checks
/// that no file changed since the walk and sends TransferAbort when it gives up.
Status stream_files(const transport::Transport& transport, transport::ConnectionId connection,
                    const std::string& id, const VersionStamp& version,
                    const SharedOutgoingFiles& files, const transport::SharedFlag& cancel);

/// The stream itself, sending through `sink`.
Status stream_files_to(const StreamSink& sink, const std::string& id, const VersionStamp& version,
                       const OutgoingFiles& files);

}  // namespace quillet::files
