#pragma once

// The ways a merge's answers name, told on the volume where they must run. Taking a merge back
// (`qvt merge --abort`, with or without `--preserve`) reverses it through checked artifacts, which
// need the persistent file handles of the volume the workspace is on; a volume without them
// (overlayfs, as a container's workspace is) refuses every such abort, however its work was kept
// first. There the one way that works is the abort run in a whole copy of the workspace on a volume
// that has them, and every text that names an abort names it so, with the command that makes the
// copy. Everywhere else the texts stay as they are.

#include <filesystem>
#include <string>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

// Whether the volume of `root` lacks the persistent file handles an abort needs.
[[nodiscard]] bool abort_needs_another_volume(const filesystem::FileSystem& fs, const std::filesystem::path& root);

// `text` with each abort it names given as run in a copy of `root` on another volume, and the copy
// it already names given its command.
[[nodiscard]] std::string ways_on_another_volume(std::string text, const std::filesystem::path& root);

// The same for every text of an answer and of a refusal.
void name_ways_on_another_volume(protocol::MergeResponse& response, const std::filesystem::path& root);
[[nodiscard]] model::ModelError name_ways_on_another_volume(model::ModelError error, const std::filesystem::path& root);

}  // namespace qvt::commands::merge
