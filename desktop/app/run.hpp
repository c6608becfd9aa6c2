#pragma once

#include "lib/error.hpp"
#include "runtime/runtime.hpp"

namespace quillet::app {

/// The run sequence: checks for a graphical session, starts the core worker beside the event
/// loop, runs the loop until the user quits and stops the worker; the kept fatal text is the
/// error.
Status run_app(runtime::RuntimeOptions options, runtime::StartParameters parameters = {});

}  // namespace quillet::app
