#pragma once

// `merge --status` when no merge record is open: the idle answer, or the status of one archived
// record read from one consistent observation of its two record locations.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

[[nodiscard]] model::Result<protocol::MergeResponse> handle_status_in(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root,
                                                                      const std::optional<std::string>& merge_id,
                                                                      const operation::OperationContext& context);

}  // namespace qvt::commands::merge
