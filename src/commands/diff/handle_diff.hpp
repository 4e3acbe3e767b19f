#pragma once

// The `diff` command: operands classified and parsed, targets planned, every repository
// diffed, the manifest and summaries built and, for patch or raw output, the rendered files
// written into a new `diff.output` log that is complete before the answer names it. Only reads:
// no workspace lock, nothing written in the workspace.

#include <filesystem>
#include <optional>
#include <string>

#include "diff/log_service.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "protocol/messages_diff.hpp"

namespace qvt::commands::diff {

struct DiffOutcome {
    protocol::DiffManifestResponse response;
    std::optional<std::string> log_id;
};

[[nodiscard]] model::Result<DiffOutcome> handle_diff(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                     const protocol::DiffRequest& request,
                                                     const std::filesystem::path& caller_dir,
                                                     qvt::diff::DiffLogRegistry& registry);

// The handler: `handle_diff` with the process-wide log registry, answering with the log's id.
[[nodiscard]] model::Result<protocol::DiffManifestResponse> handle_diff_request(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::DiffRequest& request, const std::string& operation_id);

// "{scope}#{index}", the scope being "@root" or the member identifier.
[[nodiscard]] std::string make_file_id(const protocol::DiffRepoScope& scope, std::size_t index);

}  // namespace qvt::commands::diff
