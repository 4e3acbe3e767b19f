#pragma once

// An abort of the open merge, run to its end: the reverse run takes every participant back and
// makes the record aborted, and a second reverse run archives it. A run that stops earlier (the
// merge sent to recovery_required, a refusal) leaves the record where its last commit put it, for
// the next abort to go on from.

#include <filesystem>
#include <string_view>

#include "merge/lifecycle/run_loop.hpp"
#include "merge/store/lease.hpp"
#include "operation/events.hpp"

namespace qvt::merge::lifecycle::abort_entry {

// The last run's result: disposition 3 once the aborted record is archived.
[[nodiscard]] model::Result<V1RunResult> handle_abort_v1(const store::LeaseServices& services,
                                                         const std::filesystem::path& root, std::string_view merge_id,
                                                         operation::EventEmitter* emitter);

}  // namespace qvt::merge::lifecycle::abort_entry
