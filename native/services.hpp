#pragma once

// The composition root: the one place the side effects of a request are made. A preparation
// makes a fresh bundle per handler call, never shared or cached, released when the handler
// returns.

#include "git/operation_services.hpp"
#include "operation/events.hpp"

namespace qvt::native {

// The native filesystem and a libgit2 backend, with `events` (null: none) as event sink. The
// process-wide transport time-out is fixed (the default when none was chosen) before the first
// backend exists.
[[nodiscard]] git::OperationServices make_services(operation::EventSink* events);

// The native filesystem alone, for the methods that reach no repository: they leave the
// transport time-out unfixed.
[[nodiscard]] git::OperationServices make_file_services();

// Nothing but the clock, for the methods that configure the process, not a workspace.
[[nodiscard]] git::OperationServices make_bare_services();

}  // namespace qvt::native
