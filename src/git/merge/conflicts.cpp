// Conflicted paths as the index holds them, and the reconciliation that lets two
// workspace histories differing only in generated root metadata (the lock and the commit
// markers) merge cleanly: the merge engine rewrites that metadata afterwards anyway.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

constexpr std::string_view manifest_path = "qvt.conf/qvt.yml";

// Splits at every slash and keeps empty parts: "a//b" gives "a", "", "b", "a/" gives "a", "", and
// an empty path gives one empty component. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        components.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return components;
}

// The lock, or a path at or below the markers directory, compared component by component so
// that "qvt.conf/markers-old" does not qualify.
bool is_generated_root_metadata(std::string_view path) {
    const std::vector<std::string_view> components = path_components(path);
    // The size test comes first because components[1] is read below; a bare "qvt.conf" stops here.
    if (components.size() < 2 || components[0] != "qvt.conf") {
        return false;
    }
    // The lock qualifies only as exactly two components, so "qvt.conf/qvt.lock.yml/x" is refused,
    // while "qvt.conf/markers/a/b" passes below at any depth.
    if (components.size() == 2 && components[1] == "qvt.lock.yml") {
        return true;
    }
    return components[1] == "markers";
}

// A tree without the manifest is not an error: `found` turns false and the entry is null, so
// callers must test `found` before touching the entry. Other lookup failures are returned as
// errors.
Result<TreeEntryPtr> manifest_entry(git_tree* tree, bool& found) {
    git_tree_entry* raw = nullptr;
    const int code = git_tree_entry_bypath(&raw, tree, std::string(manifest_path).c_str());
    found = code == 0;
    if (code < 0 && !is_not_found(code)) {
        return std::unexpected(git_error());
    }
    return TreeEntryPtr(raw);
}

}  // namespace

// Answers each conflicted path once, in sorted order, or an empty list when the index has no
// conflicts.
Result<std::vector<std::string>> conflict_paths(git_index* index) {
    if (git_index_has_conflicts(index) == 0) {
        return std::vector<std::string>();
    }
    std::vector<std::string> paths;
    QVT_TRY(each_conflict(index, [&paths](const ConflictEntries& conflict) -> Result<bool> {
        // A side that lacks the file has a null entry, as the ancestor does when both sides added
        // it.
        for (const git_index_entry* entry : {conflict.ancestor, conflict.ours, conflict.theirs}) {
            if (entry != nullptr && entry->path != nullptr) {
                paths.emplace_back(entry->path);
            }
        }
        return false;
    }));
    // A path present on all three sides was collected three times; std::unique drops only adjacent
    // repeats, hence the sort.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty()) {
        return fail(ErrorCode::GitCommandFailed, "Git index reports conflicts but exposes no conflict paths");
    }
    return paths;
}

// True only when both trees hold the manifest as a blob with the same id and file mode. A missing
// manifest answers false, and so does equal content at mode 100644 on one side and 100755 on the
// other.
Result<bool> same_workspace_manifest(git_tree* a, git_tree* b) {
    bool found_a = false;
    bool found_b = false;
    auto entry_a = QVT_TRY(manifest_entry(a, found_a));
    if (!found_a) {
        return false;
    }
    auto entry_b = QVT_TRY(manifest_entry(b, found_b));
    if (!found_b) {
        return false;
    }
    return git_tree_entry_type(entry_a.get()) == GIT_OBJECT_BLOB &&
           git_tree_entry_type(entry_b.get()) == GIT_OBJECT_BLOB &&
           git_oid_equal(git_tree_entry_id(entry_a.get()), git_tree_entry_id(entry_b.get())) != 0 &&
           git_tree_entry_filemode(entry_a.get()) == git_tree_entry_filemode(entry_b.get());
}

// Leaves `path` in the index as the target tree has it, or absent if the target has none; the
// source's version is dropped either way.
Result<void> reset_generated_conflict_to_target(git_repository* repository, git_index* index, git_tree* target_tree,
                                                const std::string& path) {
    // Removing by path also clears the conflict stages, which would otherwise keep the index from
    // being written as a tree.
    if (const int code = git_index_remove_bypath(index, path.c_str()); code < 0 && !is_not_found(code)) {
        return std::unexpected(git_error());
    }
    git_tree_entry* raw = nullptr;
    const int code = git_tree_entry_bypath(&raw, target_tree, path.c_str());
    TreeEntryPtr entry(raw);
    if (is_not_found(code)) {
        // The target side deleted the path: it stays out of the index.
        return {};
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    const auto size = static_cast<std::uint64_t>(
        QVT_TRY(held_blob(repository, *git_tree_entry_id(entry.get()))).bytes.size());
    // The index entry stores the size in 32 bits: a blob of 4294967296 bytes would be recorded as
    // 0.
    if (size >= (std::uint64_t{1} << 32U)) {
        return fail(ErrorCode::GitCommandFailed, "generated root metadata blob is too large for the index");
    }
    // Zeroed flags mean stage 0, a resolved entry.
    git_index_entry added{};
    added.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
    added.id = *git_tree_entry_id(entry.get());
    added.file_size = static_cast<std::uint32_t>(size);
    added.path = path.c_str();
    if (git_index_add(index, &added) < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

// Answers the id of the reconciled tree, or an empty optional when this shortcut does not apply:
// some conflict lies outside the generated metadata, or the manifests differ. Errors are kept for
// failed steps. The index passed in is only read for its conflicts.
Result<std::optional<git_oid>> reconcile_generated_root_metadata_conflicts(git_repository* repository,
                                                                           const git_oid& target,
                                                                           const git_oid& source, git_index* index) {
    const std::vector<std::string> paths = QVT_TRY(conflict_paths(index));
    // One ordinary path among the conflicts rejects the whole attempt. An empty list passes, and
    // the merge then goes on with nothing to reset.
    if (!std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
            return is_generated_root_metadata(path);
        })) {
        return std::optional<git_oid>();
    }
    auto target_tree = QVT_TRY(tree_of_commit(repository, target));
    auto source_tree = QVT_TRY(tree_of_commit(repository, source));
    if (!QVT_TRY(same_workspace_manifest(target_tree.get(), source_tree.get()))) {
        return std::optional<git_oid>();
    }
    // The index given may be one several steps share: the settling edits a merge of its own.
    auto settled = QVT_TRY(in_memory_merge_index(repository, target, source));
    for (const std::string& path : paths) {
        QVT_TRY(reset_generated_conflict_to_target(repository, settled.get(), target_tree.get(), path));
    }
    // The paths came from the caller's index but were reset in a freshly merged one, so a conflict
    // that only the fresh merge has surfaces here.
    if (git_index_has_conflicts(settled.get()) != 0) {
        return fail(ErrorCode::GitCommandFailed, "generated root metadata reconciliation left index conflicts");
    }
    git_oid tree;
    // The in-memory index belongs to no repository, so the one to receive the tree objects is
    // named. No reference moves.
    if (git_index_write_tree_to(&tree, settled.get(), repository) < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<git_oid>(tree);
}

// The Git directory path from libgit2 ends in a slash, so `name` is appended directly. A file that
// does not exist is an error, not empty text.
Result<std::string> read_git_dir_file(git_repository* repository, const std::string& name) {
    const std::string file = std::string(git_repository_path(repository)) + name;
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, and O_NONBLOCK
    // keeps it from hanging on a FIFO without a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return fail(ErrorCode::GitCommandFailed, "failed to read " + name + ": " + io_error(errno).message());
    }
    std::string text;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Saved at once, since the close below may overwrite errno.
            error = errno;
            break;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (error != 0) {
        return fail(ErrorCode::GitCommandFailed, "failed to read " + name + ": " + io_error(error).message());
    }
    return text;
}

}  // namespace qvt::git::merge
