// Tags: listed through libgit2, created and deleted by `git tag` (so annotated and signed tags
// follow the user's Git configuration) and checked through libgit2 afterwards.

#include <algorithm>

#include "base/utf8.hpp"
#include "git/git2_repository.hpp"
#include "git/git_program.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

Result<std::vector<std::string>> Git2Repository::tag_list(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    OwnedStrarray names;
    if (git_tag_list(names.out(), repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    std::vector<std::string> tags;
    for (std::size_t position = 0; position < names.get().count; ++position) {
        const char* name = names.get().strings[position];
        if (name != nullptr && base::valid_utf8(name)) {
            tags.emplace_back(name);
        }
    }
    std::stable_sort(tags.begin(), tags.end());
    return tags;
}

Result<GitTagCreate> Git2Repository::tag_create(const std::string& path, const std::string& name,
                                                const std::optional<std::string>& message, bool is_signed) const {
    // `git -C` searches upward from the path; the backend acts only on a repository at exactly
    // that path.
    QVT_TRY(open_repo(path));
    std::vector<std::string> arguments = {"-C", path, "tag"};
    if (is_signed) {
        arguments.emplace_back("-s");
        if (message) {
            arguments.emplace_back("-m");
            arguments.push_back(*message);
        }
    } else if (message) {
        arguments.emplace_back("-a");
        arguments.emplace_back("-m");
        arguments.push_back(*message);
    }
    // A name beginning with a dash must reach `git` as a name, never as an option.
    arguments.emplace_back("--");
    arguments.push_back(name);
    QVT_TRY(run_git_checked("git tag", arguments));
    const std::vector<std::string> tags = QVT_TRY(tag_list(path));
    if (std::find(tags.begin(), tags.end(), name) == tags.end()) {
        return fail(ErrorCode::GitCommandFailed, "tag '" + name + "' missing after creation");
    }
    const std::optional<std::string> commit = QVT_TRY(read_ref(path, "refs/tags/" + name + "^{commit}"));
    if (!commit) {
        return fail(ErrorCode::GitCommandFailed, "tag '" + name + "' did not resolve");
    }
    return GitTagCreate{name, *commit};
}

Result<void> Git2Repository::tag_delete(const std::string& path, const std::string& name) const {
    QVT_TRY(open_repo(path));
    QVT_TRY(run_git_checked("git tag -d", {"-C", path, "tag", "-d", "--", name}));
    const std::vector<std::string> tags = QVT_TRY(tag_list(path));
    if (std::find(tags.begin(), tags.end(), name) != tags.end()) {
        return fail(ErrorCode::GitCommandFailed, "tag '" + name + "' still present after delete");
    }
    return {};
}

}  // namespace qvt::git
