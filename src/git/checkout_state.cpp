// Reading HEAD and the checks that guard checkouts, remotes and clone targets.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/strings.hpp"
#include "git/case_names.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Closes the descriptor on every way out of the scope that holds it; a negative value stands for
// none. A copy would close the same descriptor a second time, so it stays a local of one function.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Reads until end of file, with no limit on size. A failure comes back as the bare errno, which
// the caller turns into its own error.
std::expected<std::string, int> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    FdCloser closer{fd};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // A signal came before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) {
                continue;
            }
            // errno is copied into the result before `closer` runs, so the close cannot overwrite
            // it.
            return std::unexpected(errno);
        }
        if (count == 0) {
            return text;
        }
        // A read may bring fewer bytes than the buffer holds; just those are appended, and only a
        // count of 0 ends the loop.
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// unique_ptr calls its deleter for non-null pointers only, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

}  // namespace

// On a branch the state gets both branch and commit, with a detached HEAD the commit alone, and on
// a branch without commits the branch alone.
Result<GitHeadState> repo_head(git_repository* repository) {
    git_reference* raw = nullptr;
    const int code = git_repository_head(&raw, repository);
    ReferencePtr reference(raw);
    GitHeadState state;
    // libgit2 has no reference to hand back here, so the name is read from the HEAD file: "ref:
    // refs/heads/main" and its newline give "main". The branch stays unset where HEAD names
    // something outside refs/heads/.
    if (code == GIT_EUNBORNBRANCH) {
        const std::string head_file = std::string(git_repository_path(repository)) + "HEAD";
        auto text = read_small_file(head_file);
        if (!text) {
            return std::unexpected(io_error(text.error()));
        }
        constexpr std::string_view prefix = "ref: refs/heads/";
        const std::string_view trimmed = base::trim(*text);
        if (trimmed.starts_with(prefix)) {
            state.branch = std::string(trimmed.substr(prefix.size()));
        }
        return state;
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    const bool is_branch = git_reference_is_branch(reference.get()) != 0;
    if (is_branch) {
        const char* name = nullptr;
        if (git_branch_name(&name, reference.get()) < 0) {
            return std::unexpected(git_error());
        }
        state.branch = name;
    }
    if (const git_oid* target = git_reference_target(reference.get()); target != nullptr) {
        state.commit = oid_hex(*target);
    }
    state.detached = !is_branch;
    return state;
}

namespace {

// Checks that HEAD is at `expected` first, then that index and work tree match it. A null `moved`
// compares the whole tree, a list compares those paths alone.
Result<void> verify_checkout_of(const std::string& path, const std::string& expected,
                                const std::vector<std::string>* moved) {
    auto repository = QVT_TRY(open_repo(path));
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    ReferencePtr head(head_raw);
    git_object* commit_raw = nullptr;
    if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr commit(commit_raw);
    const std::string actual = oid_hex(*git_object_id(commit.get()));
    if (actual != expected) {
        return fail(ErrorCode::GitCommandFailed, "post-update HEAD " + actual + " does not match target " + expected);
    }
    // Only tracked content is compared: untracked and ignored files may stay behind a checkout.
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Without the flag that includes untracked files, status does not list them.
    options.flags = 0;
    std::vector<char*> names;
    if (moved != nullptr) {
        // libgit2 takes an empty path list as no limit at all, so with nothing moved the check of
        // HEAD is enough.
        if (moved->empty()) {
            return {};
        }
        // Paths are matched literally; otherwise a file named 'a[1].txt' would be read as a
        // pattern and miss itself.
        options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        names.reserve(moved->size());
        for (const std::string& name : *moved) {
            // The pointers borrow from the strings in `moved`, which must stay unchanged until the
            // status is read.
            names.push_back(const_cast<char*>(name.c_str()));
        }
        options.pathspec = git_strarray{names.data(), names.size()};
    }
    const CaseStatusList list = QVT_TRY(status_as_git(repository.get(), options));
    constexpr unsigned tracked_change_bits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                                             GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
                                             GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_MODIFIED |
                                             GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;
    IndexPtr index;
    for (const git_status_entry* entry : list.entries) {
        const unsigned bits = compared_status_bits(*entry);
        // Compared for equality, not as a mask: a path deleted in the work tree that also has a
        // staged change is not excused and fails below.
        if (bits == GIT_STATUS_WT_DELETED) {
            // A file its index entry marks skip-worktree or assume-unchanged is one git does not
            // look at: its checkout leaves it absent where it keeps the entry, and so does this one.
            if (!index) {
                // Loaded at the first deleted path and kept for later ones, so a checkout with
                // none never opens it.
                index = QVT_TRY(repository_index_of(repository.get()));
            }
            const git_index_entry* kept = git_index_get_bypath(index.get(), entry->index_to_workdir->old_file.path, 0);
            if (kept != nullptr && ((kept->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
                                    (kept->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0)) {
                continue;
            }
        }
        // A submodule's own checkout is left as git's checkout leaves it (the gitlink in the index
        // moves, ` M sub` may remain).
        if ((bits & tracked_change_bits) != 0) {
            return fail(ErrorCode::GitCommandFailed, "post-update worktree does not match the target tree");
        }
    }
    return {};
}

}  // namespace

Result<void> verify_checkout_state(const std::string& path, const std::string& expected) {
    return verify_checkout_of(path, expected, nullptr);
}

// An empty `moved` checks HEAD alone.
Result<void> verify_checkout_state(const std::string& path, const std::string& expected,
                                   const std::vector<std::string>& moved) {
    return verify_checkout_of(path, expected, &moved);
}

// A path that does not exist passes, as does an empty directory. stat follows links, so a link to
// an empty directory passes too.
Result<void> ensure_clone_target_is_empty(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ErrorCode::PathCollision, "clone target exists and is not a directory");
    }
    std::unique_ptr<DIR, DirCloser> directory(::opendir(path.c_str()));
    if (!directory) {
        return std::unexpected(io_error(errno));
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end;
        // without clearing it first, an old value would look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(io_error(errno));
            }
            return {};
        }
        const std::string_view name = entry->d_name;
        // Each directory lists these two names even when empty; any other entry, hidden ones such
        // as '.git' included, makes the target non-empty.
        if (name != "." && name != "..") {
            return fail(ErrorCode::PathCollision, "clone target is not empty");
        }
    }
}

}  // namespace qvt::git
