#pragma once

// The Git backend a preparation lends its handler: made for one preparation, never shared or
// cached, released as soon as the handler returns.

#include "git/git2_repository.hpp"

namespace qvt::native {

using Backend = git::Git2Repository;

// Every backend the binding makes goes through here: the process-wide transport time-out is
// fixed (the default when none was chosen) before the first backend exists.
[[nodiscard]] Backend make_backend();

}  // namespace qvt::native
