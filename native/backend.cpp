/*
 * Fixes the server time-out first, then creates a new Git repository backend.
 */
#include "native/backend.hpp"

#include "runtime/transport_settings.hpp"

namespace qvt::native {

Backend make_backend() {
    runtime::ensure_server_timeout();
    return git::Git2Repository::create();
}

}  // namespace qvt::native
