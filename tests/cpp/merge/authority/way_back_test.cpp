#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/participant_live.hpp"
#include "merge/authority/way_back.hpp"
#include "member_repos.hpp"

namespace qvt::merge::authority::way_back {
namespace {

using namespace qvt::test::member_repos;
using PS = mv1::ParticipantState;

const std::string kMember = "apps/a";

// A member as the merge left it, and what the user did there afterwards.
struct Made {
    mv1::MergeParticipantRecord row;
    std::vector<std::string> user_commits;  // each must stay on a ref
    std::string at;                         // where the way must put the member
};

// main: base, then "main work" (a.txt); feature: from base, a.txt and f.txt changed. Merging
// conflicts on a.txt.
struct Repo {
    Workspace ws;
    std::string base, before, source;
    Repo() {
        base = ws.init(kMember);
        source = ws.side_commit(kMember, "feature", base, "a.txt", "feature\n");
        before = ws.commit(kMember, "a.txt", "main\n", "main work");
    }
    mv1::MergeParticipantRecord row(PS state) const {
        mv1::MergeParticipantRecord made = planned_row(kMember, before, source);
        made.state = state;
        return made;
    }
    // A fast-forward member: feature2 from before, the row fast-forwarded to it.
    Made fast_forwarded() {
        const std::string to = ws.side_commit(kMember, "feature2", before, "f.txt", "f\n");
        ws.git(kMember, {"merge", "-q", "--ff-only", to});
        Made made{row(PS::FastForwarded), {}, to};
        made.row.source_commit = to;
        made.row.resulting_commit = to;
        return made;
    }
    // The fast-forwarded member, and the user's branch "mine" from base changing a.txt: a
    // cherry-pick of it onto main, or a rebase of it onto main, stops on a.txt.
    Made beside_a_conflicting_branch() {
        Made made = fast_forwarded();
        made.user_commits.push_back(ws.side_commit(kMember, "mine", base, "a.txt", "mine\n"));
        return made;
    }
    Made rebase_stopped() {
        Made made = beside_a_conflicting_branch();
        ws.git(kMember, {"checkout", "-q", "mine"});
        EXPECT_NE(ws.try_git(kMember, {"rebase", "-q", "main"}).exit_code, 0);
        return made;
    }
    Made conflicted() { return conflicted_from(Made{row(PS::Conflicted), {}, before}); }
    Made conflicted_from(Made made) {
        EXPECT_NE(ws.try_git(kMember, {"merge", "-q", source}).exit_code, 0);
        made.row.expected_merge_head = source;
        return made;
    }
    // A directory of tracked files committed on main; the row's before commit is that commit.
    Made with_directory(mv1::MergeParticipantRecord row) {
        ws.commit(kMember, "d/x.txt", "x\n", "a directory");
        const std::string at = ws.git(kMember, {"rev-parse", "HEAD"});
        row.before_commit = at;
        return Made{std::move(row), {}, at};
    }
    // The directory replaced by a link to a directory outside the member.
    void link_over_directory() const {
        std::filesystem::remove_all(ws.root() / kMember / "d");
        std::filesystem::create_directory_symlink("../outside", ws.root() / kMember / "d");
    }
};

// The command quoted in one step, as written.
std::string quoted_command(const std::string& step) {
    const std::size_t open = step.find('`');
    const std::size_t close = step.find('`', open + 1);
    EXPECT_NE(close, std::string::npos) << step;
    return step.substr(open + 1, close - open - 1);
}

void run_in(const Workspace& ws, const std::string& command) {
    const std::string line = "cd " + git::shell_quoted((ws.root() / kMember).string()) + " && " + command +
                             " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << command;
}

TEST(WayBack, CommandsPutTheMemberWhereTheCommandGoesOnKeepingTheUsersWork) {
    struct Case {
        const char* name;
        std::function<Made(Repo&)> make;
        Command refused;
        // The commands expected, before their placeholders are filled: {before}, {to}, {tip}.
        std::vector<std::string> commands;
        Command next;
        // What the newest stash must hold once the commands ran (path, content): the user's edits kept.
        std::vector<std::pair<std::string, std::string>> stashed = {};
    };
    const std::vector<Case> cases = {
        {"checkout -b other in a fast-forwarded member, continue",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"checkout", "-q", "-b", "other"});
             return made;
         },
         Command::Continue, {"git checkout --force -B 'main' {to}"}, Command::Continue},
        {"amended result, abort",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"commit", "-q", "--amend", "-m", "amended"});
             made.user_commits.push_back(r.ws.git(kMember, {"rev-parse", "HEAD"}));
             return made;
         },
         Command::Abort, {"git branch merge-kept-{tip12} {tip}", "git reset --hard {to}"}, Command::Abort},
        {"amended result, preserve",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"commit", "-q", "--amend", "-m", "amended"});
             made.user_commits.push_back(r.ws.git(kMember, {"rev-parse", "HEAD"}));
             return made;
         },
         Command::Preserve, {"git branch merge-kept-{tip12} {tip}", "git reset --hard {to}"}, Command::Preserve},
        {"commit on a member not yet acted on, continue",
         [](Repo& r) {
             Made made{r.row(PS::Planned), {}, r.before};
             made.user_commits.push_back(r.ws.commit(kMember, "u.txt", "user\n", "user work"));
             return made;
         },
         Command::Continue, {"git branch merge-kept-{tip12} {tip}", "git reset --hard {before}"}, Command::Continue},
        {"rebase onto the user's own branch, continue",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             made.user_commits.push_back(r.ws.side_commit(kMember, "mine", r.base, "m.txt", "mine\n"));
             r.ws.git(kMember, {"rebase", "-q", "mine"});
             made.user_commits.push_back(r.ws.git(kMember, {"rev-parse", "HEAD"}));
             return made;
         },
         Command::Continue, {"git branch merge-kept-{tip12} {tip}", "git reset --hard {to}"}, Command::Continue},
        {"a commit checked out detached, continue",
         [](Repo& r) {
             Made made{r.row(PS::Planned), {}, r.before};
             r.ws.git(kMember, {"checkout", "-q", "--detach"});
             made.user_commits.push_back(r.ws.commit(kMember, "u.txt", "user\n", "detached work"));
             return made;
         },
         Command::Continue, {"git branch merge-kept-{tip12} {tip}", "git checkout --force -B 'main' {before}"},
         Command::Continue},
        {"reset to an older commit, abort",
         [](Repo& r) {
             Made made{r.row(PS::Planned), {}, r.before};
             r.ws.git(kMember, {"reset", "-q", "--hard", r.base});
             return made;
         },
         Command::Abort, {"git reset --hard {before}"}, Command::Abort},
        {"conflict put back with git merge --abort, continue",
         [](Repo& r) {
             Made made = r.conflicted();
             r.ws.git(kMember, {"merge", "--abort"});
             return made;
         },
         Command::Continue, {}, Command::Abort},
        {"untracked file beside the conflict, abort",
         [](Repo& r) {
             Made made = r.conflicted();
             r.ws.write(kMember, "notes.txt", "mine\n");
             return made;
         },
         Command::Abort, {"git --literal-pathspecs add -- 'a.txt'", "git stash push --include-untracked"}, Command::Abort},
        {"an edit in an up-to-date member, preserve",
         [](Repo& r) {
             Made made{r.row(PS::UpToDate), {}, r.before};
             made.row.resulting_commit = r.before;
             r.ws.write(kMember, "a.txt", "edited\n");
             r.ws.write(kMember, "it's new.txt", "new\n");
             return made;
         },
         Command::Preserve, {"git --literal-pathspecs stash push --include-untracked -- 'a.txt' 'it'\\''s new.txt'"}, Command::Preserve},
        {"files deleted, staged and not, beside an edit, abort",
         [](Repo& r) {
             Made made{r.row(PS::Planned), {}, r.before};
             r.ws.commit(kMember, "gone.txt", "staged away\n", "two more files");
             r.ws.commit(kMember, "lost.txt", "deleted\n", "two more files");
             made.row.before_commit = r.ws.git(kMember, {"rev-parse", "HEAD"});
             made.at = made.row.before_commit;
             r.ws.git(kMember, {"rm", "-q", "gone.txt"});
             std::filesystem::remove(r.ws.root() / kMember / "lost.txt");
             r.ws.write(kMember, "a.txt", "edited\n");
             return made;
         },
         Command::Abort, {"git --literal-pathspecs stash push --include-untracked -- 'a.txt'", "git reset --hard {to}"}, Command::Abort},
        {"a lock file left beside a commit on top, continue",
         [](Repo& r) {
             Made made{r.row(PS::Planned), {}, r.before};
             made.user_commits.push_back(r.ws.commit(kMember, "u.txt", "user\n", "user work"));
             r.ws.write(kMember, ".git/index.lock", "");
             return made;
         },
         Command::Continue,
         {"rm -f -- '{lock}'", "git branch merge-kept-{tip12} {tip}", "git reset --hard {before}"},
         Command::Continue},
        // Index shapes a stash of named paths cannot take (a rename's old path matches no pathspec;
        // a path out of the index beside its file, or a mode staged alone, is no patch git can
        // apply): every change is the user's, so one stash keeps them all.
        {"a staged rename in a fast-forwarded member, abort",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"mv", "a.txt", "k.txt"});
             return made;
         },
         Command::Abort, {"git stash push --include-untracked"}, Command::Abort, {{"k.txt", "main\n"}}},
        {"a path taken out of the index in a fast-forwarded member, preserve",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"rm", "-q", "--cached", "a.txt"});
             return made;
         },
         Command::Preserve, {"git stash push --include-untracked"}, Command::Preserve},
        {"a mode staged alone in a fast-forwarded member, continue",
         [](Repo& r) {
             Made made = r.fast_forwarded();
             r.ws.git(kMember, {"update-index", "--chmod=+x", "a.txt"});
             return made;
         },
         Command::Continue, {"git stash push --include-untracked"}, Command::Continue},
        // A Git operation of the user's stopped on its conflict, a resolution under way: its own
        // abort would take the edit away, so the edit is kept first. The stash ends a cherry-pick;
        // a rebase stays in progress until its abort.
        {"a cherry-pick stopped on its conflict, its resolution under way, abort",
         [](Repo& r) {
             Made made = r.beside_a_conflicting_branch();
             EXPECT_NE(r.ws.try_git(kMember, {"cherry-pick", "mine"}).exit_code, 0);
             r.ws.write(kMember, "a.txt", "resolution under way\n");
             return made;
         },
         Command::Abort, {"git --literal-pathspecs add -- 'a.txt'", "git stash push --include-untracked"}, Command::Abort,
         {{"a.txt", "resolution under way\n"}}},
        {"a rebase stopped on its conflict, its resolution under way, continue",
         [](Repo& r) {
             Made made = r.rebase_stopped();
             r.ws.write(kMember, "a.txt", "resolution under way\n");
             return made;
         },
         Command::Continue,
         {"git --literal-pathspecs add -- 'a.txt'", "git stash push --include-untracked", "git rebase --abort",
          "git checkout --force -B 'main' {to}"},
         Command::Continue, {{"a.txt", "resolution under way\n"}}},
        // An edit an index mark hides is neither in the status nor in a stash until the mark is
        // cleared, so that comes first.
        {"a rebase stopped on its conflict, a file marked assume-unchanged edited, abort",
         [](Repo& r) {
             Made made = r.rebase_stopped();
             r.ws.git(kMember, {"update-index", "--assume-unchanged", "f.txt"});
             r.ws.write(kMember, "f.txt", "edited under the mark\n");
             return made;
         },
         Command::Abort,
         {"git update-index --no-assume-unchanged -- 'f.txt'", "git --literal-pathspecs add -- 'a.txt'", "git stash push --include-untracked",
          "git rebase --abort", "git checkout --force -B 'main' {to}"},
         Command::Abort, {{"f.txt", "edited under the mark\n"}}},
        // A link the user put where a directory of tracked files is: git's stash of the work tree
        // refuses it ("beyond a symbolic link"), a stash of the index alone keeps it once nothing
        // else is staged, and puts the directory back.
        {"a link over a tracked directory beside an edit, abort",
         [](Repo& r) {
             Made made = r.with_directory(r.row(PS::Planned));
             r.link_over_directory();
             r.ws.write(kMember, "a.txt", "edited\n");
             return made;
         },
         Command::Abort,
         {"git --literal-pathspecs stash push --include-untracked -- 'a.txt'", "git --literal-pathspecs add -A -- 'd'",
          "git --literal-pathspecs stash push --staged -- 'd'"},
         Command::Abort, {{"d", "../outside\n"}}},
        {"a link over a tracked directory beside a staged rename, preserve",
         [](Repo& r) {
             Made made = r.with_directory(r.row(PS::Planned));
             r.link_over_directory();
             r.ws.git(kMember, {"mv", "a.txt", "k.txt"});
             return made;
         },
         Command::Preserve,
         {"git stash push --include-untracked -- ':(exclude,literal)d'", "git --literal-pathspecs add -A -- 'd'",
          "git --literal-pathspecs stash push --staged -- 'd'"},
         Command::Preserve, {{"d", "../outside\n"}}},
        // In the conflicted member the resolution is staged: every other change is kept first, then
        // the link, then git's own abort ends the merge with nothing left to lose. A continue cannot
        // keep the link apart from the staged resolution, so it goes on by the abort.
        {"a link over a tracked directory beside a staged resolution, continue",
         [](Repo& r) {
             Made made = r.with_directory(r.row(PS::Conflicted));
             made = r.conflicted_from(made);
             r.ws.write(kMember, "a.txt", "resolved\n");
             r.ws.git(kMember, {"add", "a.txt"});
             r.link_over_directory();
             return made;
         },
         Command::Continue,
         {"git stash push --include-untracked -- ':(exclude,literal)d'", "git --literal-pathspecs add -A -- 'd'",
          "git --literal-pathspecs stash push --staged -- 'd'", "git merge --abort"},
         Command::Abort, {{"d", "../outside\n"}}},
    };
    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    for (const Case& c : cases) {
        Repo repo;
        const Made made = c.make(repo);
        const std::filesystem::path repository = repo.ws.root() / kMember;
        const auto live = observe::read_live_participant(git, repository, "mem_a", made.row);
        ASSERT_TRUE(live.has_value()) << c.name << ": " << live.error().message();
        const auto way = find(git, *files, repository, "mem_a", made.row, *live, c.refused);
        ASSERT_TRUE(way.has_value()) << c.name << ": " << way.error().message();
        EXPECT_EQ(way->next, c.next) << c.name;

        const std::string tip = made.user_commits.empty() ? std::string() : made.user_commits.back();
        std::vector<std::string> expected;
        for (std::string command : c.commands) {
            for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                     {"{tip12}", tip.substr(0, 12)},
                     {"{tip}", tip},
                     {"{before}", repo.before},
                     {"{to}", made.at},
                     {"{lock}", (repository / ".git/index.lock").string()}}) {
                for (std::size_t at = command.find(from); at != std::string::npos; at = command.find(from)) {
                    command.replace(at, from.size(), to);
                }
            }
            expected.push_back(command);
        }
        std::vector<std::string> commands;
        if (!way->locks.empty()) commands.push_back(quoted_command(way->locks.substr(way->locks.find("run `") + 4)));
        for (const std::string& step : way->steps) commands.push_back(quoted_command(step));
        EXPECT_EQ(commands, expected) << c.name;
        const std::string text = way->text();
        EXPECT_TRUE(text.ends_with(going_on(c.next))) << c.name << ": " << text;

        // Run as written: the member ends where the command goes on, clean, every user commit on a ref.
        for (const std::string& command : commands) run_in(repo.ws, command);
        EXPECT_EQ(repo.ws.git(kMember, {"symbolic-ref", "--short", "HEAD"}), "main") << c.name;
        EXPECT_EQ(repo.ws.git(kMember, {"rev-parse", "HEAD"}), made.at) << c.name;
        EXPECT_EQ(repo.ws.git(kMember, {"status", "--porcelain"}), "") << c.name;
        for (const std::string& commit : made.user_commits) {
            EXPECT_NE(repo.ws.git(kMember, {"for-each-ref", "--contains", commit}), "") << c.name << ": " << commit;
        }
        for (const auto& [path, content] : c.stashed) {
            EXPECT_EQ(repo.ws.git(kMember, {"show", "stash@{0}:" + path}) + "\n", content) << c.name << ": " << path;
        }
    }
}

TEST(WayBack, WhatDiffersNamesBranchesCommitsAndOperations) {
    const git::Git2Repository git = git::Git2Repository::create();
    Repo repo;
    const Made made = repo.fast_forwarded();
    repo.ws.git(kMember, {"checkout", "-q", "--detach", repo.base});
    repo.ws.write(kMember, "x.txt", "x\n");
    const auto live = observe::read_live_participant(git, repo.ws.root() / kMember, "mem_a", made.row);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(what_differs(made.row, *live), "recorded branch 'main' at " + made.at + ", live HEAD detached at " +
                                                 repo.base + " (branch 'main' at " + made.at + "), 1 untracked file");

    Repo conflicted;
    const Made stopped = conflicted.conflicted();
    const auto in_merge = observe::read_live_participant(git, conflicted.ws.root() / kMember, "mem_a", stopped.row);
    ASSERT_TRUE(in_merge.has_value());
    EXPECT_EQ(what_differs(stopped.row, *in_merge), "recorded branch 'main' at " + conflicted.before +
                                                        ", live branch 'main' at " + conflicted.before +
                                                        ", a merge in progress, 1 changed file");
}

// A member whose branch is named with a backquote and a byte that is not UTF-8 (Git allows both in a
// ref): the checkout that puts it back holds neither, and run as written ends on that very branch.
TEST(WayBack, ABranchOfAnyNameIsCheckedOutByACommandThatCarriesIt) {
    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    const std::string branch = "bq`touch${IFS}PWNED`non\xffutf8";
    Repo repo;
    Made made = repo.fast_forwarded();
    repo.ws.git(kMember, {"branch", "-m", "main", branch});
    repo.ws.git(kMember, {"checkout", "-q", "-b", "other"});
    made.row.target_branch = branch;
    const std::filesystem::path repository = repo.ws.root() / kMember;
    const auto live = observe::read_live_participant(git, repository, "mem_a", made.row);
    ASSERT_TRUE(live.has_value()) << live.error().message();
    const auto way = find(git, *files, repository, "mem_a", made.row, *live, Command::Continue);
    ASSERT_TRUE(way.has_value()) << way.error().message();
    ASSERT_EQ(way->steps.size(), 1U);
    const std::string& step = way->steps.front();
    EXPECT_TRUE(base::valid_utf8(step)) << step;
    EXPECT_EQ(std::ranges::count(step, '`'), 2) << step;
    EXPECT_TRUE(step.ends_with(", on branch '\"bq\\140touch${IFS}PWNED\\140non\\377utf8\"'")) << step;
    // What differs names both branches as they are shown everywhere: no byte of them breaks the text.
    const std::string shown = "\"bq\\140touch${IFS}PWNED\\140non\\377utf8\"";
    EXPECT_EQ(what_differs(made.row, *live), "recorded branch '" + shown + "' at " + made.at +
                                                 ", live branch 'other' at " + made.at + " (branch '" + shown +
                                                 "' at " + made.at + ")");

    run_in(repo.ws, quoted_command(step));
    EXPECT_EQ(repo.ws.git(kMember, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
    EXPECT_EQ(repo.ws.git(kMember, {"rev-parse", "HEAD"}), made.at);
    EXPECT_FALSE(std::filesystem::exists(repository / "PWNED"));
}

// A caller with only the repository: a member whose directory is gone is told so, with the command.
TEST(WayBack, ExplainReadsTheMemberOrSaysItIsGone) {
    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    Repo repo;
    Made made{repo.row(PS::Planned), {}, repo.before};
    const std::string user = repo.ws.commit(kMember, "u.txt", "user\n", "user work");
    const auto told = explain(git, *files, repo.ws.root() / kMember, "mem_a", made.row, Command::Continue, "refused");
    ASSERT_TRUE(told.has_value()) << told.error().message();
    EXPECT_EQ(*told, "refused; recorded branch 'main' at " + repo.before + ", live branch 'main' at " + user +
                         "; `git branch merge-kept-" + user.substr(0, 12) + " " + user +
                         "` in 'apps/a' keeps the commits up to " + user +
                         " on a branch of their own, then `git reset --hard " + repo.before +
                         "` in 'apps/a' puts it back at its before commit, then `qvt merge --continue` goes on");

    made.row.path = "apps/gone";
    const auto gone = explain(git, *files, repo.ws.root() / "apps/gone", "mem_a", made.row, Command::Abort, "refused");
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_EQ(*gone, "refused; the repository at 'apps/gone' is gone: put it back, then `qvt merge --abort` takes the "
                     "merge back");
}

}  // namespace
}  // namespace qvt::merge::authority::way_back

namespace qvt::merge::authority::way_back {
namespace {

// The links a stash or reset would write through are found from the status, without following
// them: a link where a file is tracked, a link where a directory of tracked files is; a tracked
// link, an edit and a directory are none.
using qvt::test::write_file;

TEST(WayBack, LinksAtTrackedPathsAreFoundWithoutFollowingThem) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::vector<std::string> links;
    };
    const std::vector<Case> cases = {
        {"an edit", [](const std::filesystem::path& m) { write_file(m / "a.txt", "mine\n"); }, {}},
        {"a link to a file outside where a file is tracked",
         [](const std::filesystem::path& m) {
             std::filesystem::remove(m / "a.txt");
             std::filesystem::create_symlink("../../notes.txt", m / "a.txt");
         },
         {"a.txt"}},
        {"a link where a directory of tracked files is",
         [](const std::filesystem::path& m) {
             std::filesystem::remove_all(m / "d");
             std::filesystem::create_directory_symlink("..", m / "d");
         },
         {"d"}},
        {"a directory where a file is tracked",
         [](const std::filesystem::path& m) {
             std::filesystem::remove(m / "a.txt");
             write_file(m / "a.txt" / "note.txt", "mine\n");
         },
         {}},
        {"a tracked link, edited",
         [](const std::filesystem::path& m) {
             std::filesystem::remove(m / "link");
             std::filesystem::create_symlink("d/x.txt", m / "link");
         },
         {}},
    };
    const git::Git2Repository git = git::Git2Repository::create();
    const filesystem::FileSystemPtr files = filesystem::NativeFileSystem::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        ws.init(kMember);
        const std::filesystem::path member = ws.root() / kMember;
        std::filesystem::create_symlink("a.txt", member / "link");
        ws.commit(kMember, "d/x.txt", "x\n", "a directory and a link");
        c.make(member);
        const git::GitStatus status = git.status(member.string()).value();
        const auto links = links_at_tracked_paths(*files, member, status);
        ASSERT_TRUE(links.has_value()) << links.error().message();
        EXPECT_EQ(*links, c.links);
    }
}

}  // namespace
}  // namespace qvt::merge::authority::way_back
