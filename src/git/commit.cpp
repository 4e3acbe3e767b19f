// Committing through `git commit`, so that the user's hooks, identity and signing apply; the
// result is read back from HEAD.

#include <cstdlib>
#include <string>
#include <vector>

#include "git/git2_repository.hpp"
#include "git/git_program.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Git's unambiguous date form, "@{seconds} {+|-}{hhmm}", at the local time zone's offset then.
Result<std::string> git_commit_date_text(std::int64_t signed_at_ms) {
    const std::int64_t seconds = merge::floor_seconds(signed_at_ms);
    const int offset = QVT_TRY(merge::local_offset_minutes(seconds));
    const int magnitude = std::abs(offset);
    std::string hhmm = std::to_string((magnitude / 60) * 100 + magnitude % 60);
    hhmm.insert(0, 4 - hhmm.size(), '0');
    return "@" + std::to_string(seconds) + (offset < 0 ? " -" : " +") + hhmm;
}

}  // namespace

Result<std::string> Git2Repository::commit(const std::string& path, const std::string& message, bool all,
                                           std::int64_t signed_at_ms) const {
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
    const std::string date = QVT_TRY(git_commit_date_text(signed_at_ms));
    QVT_TRY(run_git_checked("git commit", arguments, text, {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date}));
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
