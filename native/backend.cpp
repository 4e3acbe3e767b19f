#include "native/backend.hpp"

#include "protocol/transport_runtime.hpp"

namespace qvt::native {

Backend make_backend() {
    protocol::transport_support::ensure_server_timeout();
    return git::Git2Repository::create();
}

}  // namespace qvt::native
