#pragma once

// The two transport methods as handlers: they configure the process, not a workspace, and read
// nothing but the request.

#include <filesystem>
#include <string>

#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_transport.hpp"

namespace qvt::commands::framework {

[[nodiscard]] model::Result<protocol::TransportCapabilitiesResponse> handle_transport_capabilities(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::TransportCapabilitiesRequest& request, const std::string& operation_id);

[[nodiscard]] model::Result<protocol::TransportRuntimeResponse> handle_configure_transport_runtime(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::TransportRuntimeRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::framework
