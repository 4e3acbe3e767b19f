// Conflicted files written in place where libgit2's checkout would write them through a lock file
// whose name the file system cannot hold.

#include "git/conflict_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;
using model::Result;

constexpr std::size_t lock_suffix_size = std::string_view(".lock").size();

bool lock_name_too_long(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string_view::npos ? path.size() : path.size() - slash - 1;
    return name + lock_suffix_size > NAME_MAX;
}

namespace {

bool regular_blob(const git_index_entry* entry) {
    return entry != nullptr && (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

}  // namespace

// A conflict libgit2's checkout writes as merged text with conflict markers, through a lock file:
// both sides regular files at one path, neither of them binary. Every other form it writes as a
// plain file (one side, or ours), which needs no lock file.
Result<bool> written_as_merged_text(git_repository* repository, const git_index_entry* our,
                                    const git_index_entry* their) {
    if (!regular_blob(our) || !regular_blob(their) || std::strcmp(our->path, their->path) != 0) {
        return false;
    }
    for (const git_index_entry* side : {our, their}) {
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repository, &side->id) < 0) {
            return std::unexpected(git_error());
        }
        const BlobPtr blob(raw);
        if (git_blob_is_binary(blob.get()) != 0) {
            return false;
        }
    }
    return true;
}

Result<bool> changes_reach_a_name_too_long_for_its_lock(git_repository* repository, const git_tree* from,
                                                        const git_tree* to) {
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repository, const_cast<git_tree*>(from), const_cast<git_tree*>(to), nullptr) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_diff, git_diff_free> diff(raw);
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), position);
        if ((delta->old_file.path != nullptr && lock_name_too_long(delta->old_file.path)) ||
            (delta->new_file.path != nullptr && lock_name_too_long(delta->new_file.path))) {
            return true;
        }
    }
    return false;
}

namespace {

// The marker style libgit2's checkout takes from `merge.conflictStyle`.
Result<std::uint32_t> conflict_style(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_config, git_config_free> config(raw);
    const char* value = nullptr;
    if (const int code = git_config_get_string(&value, config.get(), "merge.conflictstyle"); code == GIT_ENOTFOUND) {
        git_error_clear();
        return GIT_MERGE_FILE_STYLE_MERGE;
    } else if (code < 0) {
        return std::unexpected(git_error());
    }
    const std::string_view style(value);
    if (style == "merge") {
        return GIT_MERGE_FILE_STYLE_MERGE;
    }
    if (style == "diff3") {
        return GIT_MERGE_FILE_STYLE_DIFF3;
    }
    if (style == "zdiff3") {
        return GIT_MERGE_FILE_STYLE_ZDIFF3;
    }
    return fail(ErrorCode::GitCommandFailed, "unknown style '" + std::string(style) + "' given for 'merge.conflictstyle'");
}

}  // namespace

Result<void> write_conflicts_in_place(git_repository* repository, const ConflictLabels& labels) {
    const std::uint32_t style = QVT_TRY(conflict_style(repository));
    auto index = QVT_TRY(repository_index_of(repository));
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return fail(ErrorCode::GitCommandFailed, "conflicted files need a work tree");
    }
    const auto write_one = [&](const ConflictEntries& conflict) -> Result<bool> {
        const git_index_entry* our = conflict.ours;
        if (our == nullptr || !QVT_TRY(written_as_merged_text(repository, our, conflict.theirs))) {
            return false;
        }
        git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
        options.flags = static_cast<std::uint32_t>(options.flags) | style;
        options.ancestor_label = labels.ancestor.c_str();
        options.our_label = labels.ours.c_str();
        options.their_label = labels.theirs.c_str();
        git_merge_file_result result{};
        if (git_merge_file_from_index(&result, repository, conflict.ancestor, our, conflict.theirs, &options) < 0) {
            return std::unexpected(git_error());
        }
        const std::unique_ptr<git_merge_file_result, void (*)(git_merge_file_result*)> owned(&result,
                                                                                               git_merge_file_result_free);
        git_filter_list* filters_raw = nullptr;
        if (git_filter_list_load(&filters_raw, repository, nullptr, our->path, GIT_FILTER_TO_WORKTREE,
                                 GIT_FILTER_DEFAULT) < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_filter_list, git_filter_list_free> filters(filters_raw);
        OwnedBuf filtered;
        std::string_view text(result.ptr == nullptr ? "" : result.ptr, result.len);
        if (filters) {
            if (git_filter_list_apply_to_buffer(filtered.out(), filters.get(), text.data(), text.size()) < 0) {
                return std::unexpected(git_error());
            }
            text = filtered.view();
        }
        const std::string file = std::string(workdir) + our->path;
        if (::unlink(file.c_str()) < 0 && errno != ENOENT) {
            return std::unexpected(io_error(errno));
        }
        const mode_t permissions = (result.mode & 0111U) != 0 ? 0777 : 0666;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (fd < 0) {
            return std::unexpected(io_error(errno));
        }
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                const int error = errno;
                ::close(fd);
                return std::unexpected(io_error(error));
            }
            written += static_cast<std::size_t>(count);
        }
        if (::close(fd) < 0) {
            return std::unexpected(io_error(errno));
        }
        return false;
    };
    QVT_TRY(each_conflict(index.get(), write_one));
    return {};
}

}  // namespace qvt::git
