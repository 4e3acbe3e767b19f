#pragma once

// The `stage` command: the user's pathspecs, read from the directory the user stands in, are
// routed to the repository that owns them (the root or a member checkout) and staged in that
// repository's index. A directory that holds member checkouts stages those members whole.
// Runs under the workspace mutator lock, dry runs too.
//
// While a merge is open, staging is how the user hands over resolved conflicts: pathspecs are
// routed over the member layout the merge froze, only repositories stopped on a conflict may be
// staged, and each staged path's conflict is cleared while the others stay.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/operation_services.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "merge_record/status_view.hpp"
#include "operation/context.hpp"
#include "model/error.hpp"
#include "protocol/messages_git.hpp"

namespace qvt::commands::member_git {

inline constexpr std::string_view nothing_to_stage_message = "nothing specified to stage; pass pathspecs or -A";

// One repository to stage.
struct StageTarget {
    std::vector<std::string> pathspecs;       // sorted, distinct, relative to the repository ("." = all)
    std::optional<std::string> member_path;   // none: the workspace root
    bool explicit_ = false;                   // some pathspec was named, not only implied

    friend bool operator==(const StageTarget&, const StageTarget&) = default;
};

// The targets, root first, then members in path text order. `stage_dir` is absolute.
[[nodiscard]] model::Result<std::vector<StageTarget>> resolve_stage_targets(
    const std::filesystem::path& root, const std::vector<std::string>& member_paths,
    const std::filesystem::path& stage_dir, const std::vector<std::string>& pathspecs, bool all);

// With `all` and an explicit selection inside an open merge: "." in every participant the
// selection names, in the record's order. A token that names no participant (by id, or a
// member participant by path) is OpenOperation "merge '{}' is open; selected add target '{}' is
// not a frozen merge participant", exclusions included.
[[nodiscard]] model::Result<std::vector<StageTarget>> selected_open_merge_targets(
    const merge_record::MergeStatusRecordView& view, const protocol::Selection& selection);

// Staging inside the open merge whose record `view` shows, under the guard the caller holds.
[[nodiscard]] model::Result<protocol::StageResponse> handle_open_merge_stage(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view, const protocol::StageRequest& request,
    const std::filesystem::path& stage_dir, const operation::OperationContext& context);

[[nodiscard]] model::Result<protocol::StageResponse> handle_stage(const git::OperationServices& services, const std::filesystem::path& caller_cwd,
                                                                     const protocol::StageRequest& request,
                                                                     const std::string& operation_id);

}  // namespace qvt::commands::member_git
