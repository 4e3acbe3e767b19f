// Committing through `git commit`, so that the user's hooks, identity and signing apply; the
// result is read back from HEAD.

#include "git/git2_repository.hpp"
#include "git/git_program.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

Result<std::string> Git2Repository::commit(const std::string& path, const std::string& message, bool all) const {
    std::optional<std::string> before;
    {
        auto repository = QVT_TRY(open_repo(path));
        before = QVT_TRY(repo_head(repository.get())).commit;
    }
    std::vector<std::string> arguments = {"-C", path, "commit"};
    if (all) {
        arguments.emplace_back("-a");
    }
    // The message goes in whole on standard input, never on the command line (whose length is
    // bounded), and verbatim: Git's clean-up would drop a trailing carriage return and collapse
    // runs of blank lines. Only the final line feed Git gives every message is added.
    arguments.insert(arguments.end(), {"--cleanup=verbatim", "-F", "-"});
    std::string text = message;
    if (!text.empty() && !text.ends_with('\n')) {
        text += '\n';
    }
    QVT_TRY(run_git_checked("git commit", arguments, text));
    auto repository = QVT_TRY(open_repo(path));
    const GitHeadState after = QVT_TRY(repo_head(repository.get()));
    if (!after.commit) {
        return fail(ErrorCode::GitCommandFailed, "HEAD is unborn after commit");
    }
    if (after.commit == before) {
        return fail(ErrorCode::GitCommandFailed, "git commit did not advance HEAD");
    }
    return *after.commit;
}

}  // namespace qvt::git
