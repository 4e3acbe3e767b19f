#pragma once

// Which fields each merge operation accepts, and the workspace-command policies a coordinated
// merge cannot honour. The first refusal is returned; nothing has side effects.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_request.hpp"

namespace qvt::commands::merge {

[[nodiscard]] model::Result<void> validate_merge_request(const protocol::MergeRequest& request);

// InvalidRequest naming the request id when the operation a start would run under is not a
// portable `op_` identifier, when the request id could not be a component of a Git ref name (the
// reason in the text), or when the merge id it would draw first fails `validate_merge_id_names`:
// the record it would write could not be read back, or not be rewritten, or its work not be kept
// under refs, and the merge would block the workspace.
[[nodiscard]] model::Result<void> validate_start_operation_id(std::string_view request_id,
                                                              std::string_view operation_id);

// InvalidRequest naming the request id when `merge_id` could not be a component of a Git ref name
// (the reason in the text), or, with its bound, when a name it derives (its record, its
// temporaries, its stash bundle, its refs) would pass the file-name limit.
[[nodiscard]] model::Result<void> validate_merge_id_names(std::string_view request_id, std::string_view merge_id);

// InvalidRequest naming the request id when a record of `merge_id` exists under the root, open
// or archived: the merge would take an earlier merge's id, and the two could never both be kept.
// Asked before any lock; reads nothing but the two names.
[[nodiscard]] model::Result<void> refuse_taken_merge_id(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        std::string_view request_id, std::string_view merge_id);

// MergeIdMismatch "requested merge does not match the open merge '{}'" when an identifier was
// supplied and differs, byte for byte, from the open one.
[[nodiscard]] model::Result<void> validate_open_merge_id(const std::optional<std::string>& supplied,
                                                         std::string_view open_merge_id);

// A custom merge commit body with its line ends made line feeds and its final line feeds
// dropped; MergeValidationFailed "merge commit message contains a NUL byte" or "merge commit
// message must not be empty".
[[nodiscard]] model::Result<std::string> normalize_custom_body(std::string_view message);
[[nodiscard]] model::Result<void> validate_custom_commit_message(std::string_view message);

// The commit message a participant's merge commit will carry, frozen when the merge starts: the
// normalised custom body (or "Merge '{source}' into '{branch}'"), an empty line, then the
// "QVT-Merge-ID" and "QVT-Operation-ID" trailers, with no final newline.
[[nodiscard]] model::Result<std::string> final_member_commit_message(const std::optional<std::string>& custom,
                                                                     std::string_view source_ref,
                                                                     std::string_view target_branch,
                                                                     std::string_view merge_id,
                                                                     std::string_view operation_id);

}  // namespace qvt::commands::merge
