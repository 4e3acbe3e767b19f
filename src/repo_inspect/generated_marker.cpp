/*
 * Decides whether a modified integrity marker is merely a regenerated file that need not count as
 * work. open_snapshot fixes the HEAD commit, tree and index; the helpers then compare index with
 * commit and disk with blob, and admitted_marker_head finally compares the marker on disk with a
 * fresh canonical rendering. discount_generated_marker applies that verdict to an existing
 * observation, while source_marker_is_committed asks the stricter question of whether the marker
 * equals its committed version. Any failed lookup or read counts as a refusal.
 */
#include "repo_inspect/generated_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "records/conf_integrity.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/git_support.hpp"
#include "repo_inspect/paths.hpp"

namespace qvt::repo_inspect {

namespace fs = std::filesystem;

namespace {


// The repository at the workspace root, HEAD's commit and tree, and its index.
struct Snapshot {
    // Declared first so that it is destroyed last: the commit, tree and index are released while
    // their repository still exists.
    RepositoryPtr repository;
    CommitPtr commit;
    TreePtr tree;
    IndexPtr index;
};

// require_clean_state concerns only operations in progress, such as a merge or rebase; modified
// files do not make it fail. Index conflicts are refused in either case.
std::optional<Snapshot> open_snapshot(const fs::path& root, bool require_clean_state) {
    auto opened = open_exact(root, GIT_REPOSITORY_OPEN_NO_SEARCH);
    if (!opened) {
        return std::nullopt;
    }
    Snapshot snapshot;
    snapshot.repository = std::move(*opened);
    git_repository* repository = snapshot.repository.get();
    if (require_clean_state && git_repository_state(repository) != GIT_REPOSITORY_STATE_NONE) {
        return std::nullopt;
    }
    git_oid head{};
    // Follows a symbolic HEAD to the commit id, and fails on an unborn branch, so a repository
    // without commits gives no snapshot.
    if (git_reference_name_to_id(&head, repository, "HEAD") != 0) {
        return std::nullopt;
    }
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repository, &head) != 0) {
        return std::nullopt;
    }
    snapshot.commit.reset(commit);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, snapshot.commit.get()) != 0) {
        return std::nullopt;
    }
    snapshot.tree.reset(tree);
    git_index* index = nullptr;
    if (git_repository_index(&index, repository) != 0) {
        return std::nullopt;
    }
    snapshot.index.reset(index);
    if (git_index_has_conflicts(index) != 0) {
        return std::nullopt;
    }
    return snapshot;
}

// Every component from the root down exists and is not a link; the last is a regular file.
bool lies_plainly_on_disk(const fs::path& root, const std::string& relative) {
    // For "a/b" it checks root/a and then root/a/b. The root itself is not examined, so a link at
    // the root is not noticed here.
    fs::path current = root;
    const std::vector<std::string> parts = paths::components(relative);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        current /= parts[i];
        auto status = link_status(current);
        if (!status || S_ISLNK(status->st_mode)) {
            return false;
        }
        if (i + 1 == parts.size() && !S_ISREG(status->st_mode)) {
            return false;
        }
    }
    return !parts.empty();
}

// The index entry is exactly HEAD's, a plain non-executable file, with no flag hiding its state.
std::optional<git_oid> matches_commit(const Snapshot& snapshot, const std::string& relative) {
    // Stage 0 is the normal, unconflicted entry. The pointer is borrowed from the index and must
    // not be freed, unlike the tree entry below.
    const git_index_entry* entry = git_index_get_bypath(snapshot.index.get(), relative.c_str(), 0);
    if (entry == nullptr) {
        return std::nullopt;
    }
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, snapshot.tree.get(), relative.c_str()) != 0) {
        return std::nullopt;
    }
    const git::TreeEntryPtr tree_entry(raw);
    // Equal ids alone are not enough: an executable file or a link can have the same content id,
    // so both modes are checked as well. The flag tests refuse assume-unchanged, skip-worktree and
    // intent-to-add entries.
    if (git_oid_equal(&entry->id, git_tree_entry_id(tree_entry.get())) == 0 || entry->mode != mode_file ||
        static_cast<std::uint32_t>(git_tree_entry_filemode(tree_entry.get())) != mode_file ||
        (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 || (entry->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0) {
        return std::nullopt;
    }
    return entry->id;
}

// The whole file, read without following a link; none when it is not a regular file or when
// it is not `expected_size` bytes long (when given), so a large file is never read for nothing.
std::optional<std::string> read_plain_file(const fs::path& path, std::optional<std::size_t> expected_size) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. O_NOFOLLOW covers only the
    // last component, which is why callers check the parent directories with lies_plainly_on_disk.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer is about the very file that is read
    // below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    if (expected_size && static_cast<std::uint64_t>(status.st_size) != *expected_size) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // Reading goes on to end of file and not to the size seen earlier, so a file that grows or
        // shrinks meanwhile can return another length; callers compare again.
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool disk_equals_blob(const Snapshot& snapshot, const fs::path& root, const std::string& relative, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, snapshot.repository.get(), &id) != 0) {
        return false;
    }
    const git::BlobPtr blob(raw);
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    // Raw blob bytes are compared without Git's filters, so a file checked out with converted line
    // endings does not match.
    const std::optional<std::string> bytes = read_plain_file(root / relative, size);
    // The size test must come first: std::equal gets no end for the blob and would read past it if
    // the file were longer.
    return bytes && bytes->size() == size &&
           std::equal(bytes->begin(), bytes->end(), static_cast<const char*>(git_blob_rawcontent(blob.get())));
}

}  // namespace

// Returns HEAD's commit id in hex when the marker may be discounted. All three managed files must
// match HEAD in the index, and the manifest and lock must also match it on disk, since a rendering
// from edited inputs would prove nothing about the commit.
std::optional<std::string> admitted_marker_head(const filesystem::FileSystem& file_system, const fs::path& root) {
    const std::optional<Snapshot> snapshot = open_snapshot(root, true);
    if (!snapshot) {
        return std::nullopt;
    }
    const std::string marker(records::conf_integrity_path);
    for (const std::string_view managed :
         {records::conf_manifest_path, records::conf_lock_path, records::conf_integrity_path}) {
        const std::string relative(managed);
        if (!lies_plainly_on_disk(root, relative)) {
            return std::nullopt;
        }
        const std::optional<git_oid> id = matches_commit(*snapshot, relative);
        if (!id) {
            return std::nullopt;
        }
        // The marker's committed version may be stale; only its rendering below decides.
        if (relative != marker && !disk_equals_blob(*snapshot, root, relative, *id)) {
            return std::nullopt;
        }
    }
    auto canonical = records::conf_integrity::canonical_conf_integrity_marker_in(file_system, root);
    // Two layers are tested: the call may fail, or succeed without a marker to offer. Both refuse.
    if (!canonical || !*canonical) {
        return std::nullopt;
    }
    // Passing the rendered size rejects a file of another length before its content is read.
    const std::optional<std::string> on_disk = read_plain_file(root / marker, (*canonical)->size());
    if (!on_disk || *on_disk != **canonical) {
        return std::nullopt;
    }
    return git::oid_hex(*git_commit_id(snapshot->commit.get()));
}

std::optional<std::string> discount_generated_marker(const filesystem::FileSystem& file_system, const fs::path& root,
                                                     Observation<WorkObservation>& observation) {
    WorkObservation* seen = observation.seen();
    // Any doubt, hidden entry or running operation refuses, because the remaining entries would
    // then not tell the whole story.
    if (seen == nullptr || !seen->suppressed.empty() || !seen->sparse_absent.empty() || !seen->unknown.empty() ||
        seen->native_operation || seen->entries.empty()) {
        return std::nullopt;
    }
    const std::string marker(records::conf_integrity_path);
    bool found = false;
    for (const WorkEntry& entry : seen->entries) {
        if (entry.path != marker) {
            continue;
        }
        // Every entry for the marker must be Unstaged. If the path is listed as both Unstaged and
        // Staged, the second one refuses the discount.
        if (entry.kind != WorkKind::Unstaged) {
            return std::nullopt;
        }
        found = true;
    }
    if (!found) {
        return std::nullopt;
    }
    std::optional<std::string> head = admitted_marker_head(file_system, root);
    if (!head) {
        return std::nullopt;
    }
    // Runs only after all checks, so a refusal leaves the observation untouched. Other entries
    // stay: with the marker and an untracked "notes", the head is returned and "notes" remains, so
    // callers still have to look at entries.
    std::erase_if(seen->entries, [&marker](const WorkEntry& entry) { return entry.path == marker; });
    return head;
}

bool source_marker_is_committed(const fs::path& root) {
    // An operation in progress is acceptable here, because only the marker's own index, commit and
    // disk contents matter.
    const std::optional<Snapshot> snapshot = open_snapshot(root, false);
    if (!snapshot) {
        return false;
    }
    const std::string marker(records::conf_integrity_path);
    const std::optional<git_oid> id = matches_commit(*snapshot, marker);
    return id && lies_plainly_on_disk(root, marker) && disk_equals_blob(*snapshot, root, marker, *id);
}

}  // namespace qvt::repo_inspect
