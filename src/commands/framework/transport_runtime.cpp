/*
 * Forwards the two transport requests to the runtime's transport settings and returns its result
 * as it is; the services, directory and operation id are unnamed because the shared handler
 * signature brings them but nothing here uses them.
 */
#include "commands/framework/transport_runtime.hpp"

#include "runtime/transport_settings.hpp"

namespace qvt::commands::framework {

model::Result<protocol::TransportCapabilitiesResponse> handle_transport_capabilities(
    const git::OperationServices&, const std::filesystem::path&, const protocol::TransportCapabilitiesRequest& request,
    const std::string&) {
    return runtime::transport_capabilities(request);
}

model::Result<protocol::TransportRuntimeResponse> handle_configure_transport_runtime(
    const git::OperationServices&, const std::filesystem::path&, const protocol::TransportRuntimeRequest& request,
    const std::string&) {
    return runtime::configure_transport_runtime(request);
}

}  // namespace qvt::commands::framework
