/*
 * Reads the list of commits a repository's history is cut at, answers ancestry questions as though
 * those commits had no parents, and words the refusals for commands that cannot work on such a
 * history. The two ancestry questions share one traversal, which takes parents from a single
 * helper, so the cut is applied in one place. That helper searches the list by bisection on
 * lowercase hexadecimal text, so a list passed to the walks must be in the sorted form the reader
 * gives.
 */
#include "git/shallow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <unordered_map>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "git/git2_repository.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;

Result<std::vector<std::string>> shallow_commits_in(const std::string& common_dir) {
    std::string file = common_dir;
    // `git_repository_commondir` answers with a trailing slash; a directory given without one
    // works too.
    if (!file.empty() && file.back() != '/') {
        file += '/';
    }
    file += "shallow";
    // With `O_NOFOLLOW` a symbolic link named `shallow` fails to open and is reported as an error,
    // not read through.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file or path means a complete history. Any other failure, such as a
        // denied access, is returned, so that a cut history is not mistaken for a whole one.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::vector<std::string>{};
        }
        return std::unexpected(io_error(errno));
    }
    std::string text;
    char chunk[8192];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Saved first, since `close` may overwrite `errno`.
            const int error = errno;
            ::close(fd);
            return std::unexpected(io_error(error));
        }
        if (count == 0) break;
        text.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // One id a line, as git writes it; git takes a line it cannot read as a broken repository.
    std::vector<std::string> ids;
    for (const std::string_view read : base::split_lines(text)) {
        if (read.empty()) continue;
        std::string line(read);
        // The walks compare ids as text with what `oid_hex` gives, so case must not differ. The
        // `unsigned char` parameter matters: `tolower` is undefined for a negative `char`.
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (line.size() != GIT_OID_HEXSZ || !base::is_lower_hex(line)) {
            return model::fail(ErrorCode::GitCommandFailed, "bad shallow line '" + line + "' in " + file);
        }
        ids.push_back(std::move(line));
    }
    // `unique` drops only neighbouring duplicates, so the sort comes first; `parents_within_cut`
    // also depends on this order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

namespace {

Result<CommitPtr> commit_of(git_repository* repository, const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(raw);
}

// The parents of `id` as the cut history has them.
Result<std::vector<git_oid>> parents_within_cut(git_repository* repository, const git_oid& id,
                                                const std::vector<std::string>& cut) {
    std::vector<git_oid> parents;
    // Answered before the commit is read: its object still names parents, and following them would
    // fail on commits the repository does not hold.
    if (std::binary_search(cut.begin(), cut.end(), oid_hex(id))) {
        return parents;
    }
    const CommitPtr commit = QVT_TRY(commit_of(repository, id));
    const unsigned count = git_commit_parentcount(commit.get());
    for (unsigned index = 0; index < count; ++index) {
        if (const git_oid* parent = git_commit_parent_id(commit.get(), index); parent != nullptr) {
            parents.push_back(*parent);
        }
    }
    return parents;
}

// Every commit reached from `starts` through parents, `starts` included, by id.
Result<std::unordered_map<std::string, git_oid>> reached_within_cut(git_repository* repository,
                                                                    std::vector<git_oid> starts,
                                                                    const std::vector<std::string>& cut) {
    // Uses its own stack, not recursion, so a long history cannot exhaust the call stack. A
    // missing commit that the cut does not cover fails the whole walk.
    std::unordered_map<std::string, git_oid> reached;
    while (!starts.empty()) {
        const git_oid id = starts.back();
        starts.pop_back();
        // A commit can be pushed more than once: when B and C both have parent D, D is stacked
        // twice but expanded once.
        if (!reached.emplace(oid_hex(id), id).second) {
            continue;
        }
        for (const git_oid& parent : QVT_TRY(parents_within_cut(repository, id, cut))) {
            starts.push_back(parent);
        }
    }
    return reached;
}

}  // namespace

Result<bool> descends_within_cut(git_repository* repository, const git_oid& descendant, const git_oid& ancestor,
                                 const std::vector<std::string>& cut) {
    // Looked up only for its error: an absent ancestor would otherwise just not be reached, and
    // the answer would be a plain false.
    static_cast<void>(QVT_TRY(commit_of(repository, ancestor)));
    // The walk's result includes its start, so without this test a commit would count as its own
    // descendant.
    if (git_oid_equal(&descendant, &ancestor)) {
        return false;
    }
    return QVT_TRY(reached_within_cut(repository, {descendant}, cut)).contains(oid_hex(ancestor));
}

Result<std::vector<std::string>> merge_bases_within_cut(git_repository* repository, const git_oid& a, const git_oid& b,
                                                        const std::vector<std::string>& cut) {
    const auto from_a = QVT_TRY(reached_within_cut(repository, {a}, cut));
    const auto from_b = QVT_TRY(reached_within_cut(repository, {b}, cut));
    // Parents of the common ancestors. The walk starts from these and not from the common
    // ancestors themselves, which would all be reached and so all be removed. Say `a` and `b` are
    // both children of X, whose parent is R: X and R are common, `below` holds R, and only X
    // remains.
    std::vector<git_oid> below;
    std::vector<std::string> common;
    for (const auto& [hex, id] : from_a) {
        if (from_b.contains(hex)) {
            common.push_back(hex);
            for (const git_oid& parent : QVT_TRY(parents_within_cut(repository, id, cut))) {
                below.push_back(parent);
            }
        }
    }
    const auto behind_common = QVT_TRY(reached_within_cut(repository, std::move(below), cut));
    std::erase_if(common, [&](const std::string& hex) { return behind_common.contains(hex); });
    // The map's iteration order is unspecified; sorting keeps the answer repeatable.
    std::sort(common.begin(), common.end());
    return common;
}

namespace {

// The one command that gives a shallow repository its whole history, quoted for a POSIX shell.
std::string unshallow_command(std::string_view path) {
    return "`git -C " + shell_word(path) + " fetch --unshallow`";
}

}  // namespace

std::string shallow_clone_refusal(std::string_view path, std::size_t cut_commits) {
    return "is a shallow clone (its history is cut off at " + std::to_string(cut_commits) +
           (cut_commits == 1 ? " commit" : " commits") +
           " whose parents were never fetched), which the merge cannot read past; " + unshallow_command(path) +
           " in '.' (the workspace root) fetches the rest of its history";
}

// `action` is put in both as a noun and as a verb ("which pull needs", "then pull again"), so it
// must read well as either.
model::ModelError shallow_refusal(const std::string& id, const std::string& path, std::string_view action) {
    // The member's name and path lead the message once it carries them.
    std::string text = "a shallow clone, whose history ends at commits whose parents it does not hold, which " +
                       std::string(action) + " needs; run " + unshallow_command(path) +
                       " to fetch its whole history, then " + std::string(action) + " again";
    return model::ModelError(ErrorCode::UnsupportedOperation, std::move(text)).with_member(id, path);
}

Result<void> refuse_shallow(const GitReader& git, const std::string& repository, const std::string& id,
                            const std::string& path, std::string_view action) {
    // A failure to read the list is passed on as it is and does not let the action through.
    // `repository` is what gets read; `path` only appears in the message.
    if (!QVT_TRY(git.shallow_commits(repository)).empty()) {
        return std::unexpected(shallow_refusal(id, path, action));
    }
    return {};
}

Result<std::vector<std::string>> Git2Repository::shallow_commits(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    return shallow_commits_in(git_repository_commondir(repository.get()));
}

}  // namespace qvt::git
