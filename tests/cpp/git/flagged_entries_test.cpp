// Index entries whose files git does not look at (skip-worktree, assume-unchanged) through the
// checkouts that read only the paths they move: a switch, a detached checkout of a tag and a stash
// pushed and popped, each run by the backend and by `git` on a twin of the repository made the same
// way, and the two compared: the refusal, the index entries with their marks (`git ls-files -v`),
// HEAD, the files and `git status`; or, where the backend keeps the user's work safer than git, its
// refusal.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "git_test_env.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::test {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;

// "s.txt" and "ks.txt" are marked skip-worktree, "a.txt" and "ka.txt" assume-unchanged, "p.txt"
// carries no mark. Branch "other" (and tag "t" on it) changes s.txt, a.txt and p.txt and leaves
// the two "k" files as they are.
const std::vector<std::string> files = {"a.txt", "ka.txt", "ks.txt", "p.txt", "s.txt"};

// What a user sees of the repository: the answer, the index with its marks, HEAD, the files and
// the status.
struct Seen {
    bool done = false;
    std::string index;
    std::string head;
    std::map<std::string, std::string> worktree;
    std::string status;

    friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << (seen.done ? "done" : "refused") << "\n[index]\n" << seen.index << "\n[head] " << seen.head << "\n";
    for (const auto& [name, bytes] : seen.worktree) out << name << ": " << bytes;
    return out << "[status]\n" << seen.status << "\n";
}

Seen seen_in(const fs::path& repo, bool done) {
    Seen seen{done, qvt::test::git_output({"-C", repo.string(), "ls-files", "-v"}),
              qvt::test::git_output({"-C", repo.string(), "rev-parse", "--symbolic-full-name", "HEAD"}) + " at " +
                  qvt::test::git_output({"-C", repo.string(), "log", "-1", "--format=%s"}),
              {},
              qvt::test::git_output({"-C", repo.string(), "status", "--porcelain"})};
    for (const std::string& name : files) {
        seen.worktree[name] = fs::exists(repo / name) ? qvt::test::read_file(repo / name) : "(absent)\n";
    }
    return seen;
}

enum class Local { Untouched, MovedEdited, MovedRemoved, KeptEdited, KeptRemoved };

const char* name_of(Local local) {
    switch (local) {
        case Local::Untouched: return "untouched";
        case Local::MovedEdited: return "edited where the move writes";
        case Local::MovedRemoved: return "removed where the move writes";
        case Local::KeptEdited: return "edited where the move keeps";
        case Local::KeptRemoved: return "removed where the move keeps";
    }
    return "";
}

// The repository on main with the marks set and `local` done to the marked files, and "p.txt"
// edited where `plain_edit` asks. Each side of a comparison is made so on its own: a copy would
// hold files whose stat data its index no longer matches, and git reads a marked entry so as stale.
void make(const GitFixture& repo, Local local, bool plain_edit) {
    for (const std::string& name : files) repo.write(name, name + "\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    for (const char* name : {"s.txt", "a.txt", "p.txt"}) repo.write(name, std::string(name) + " on other\n");
    repo.commit_all("other");
    repo.git({"tag", "t"});
    repo.git({"checkout", "-q", "main"});
    repo.git({"update-index", "--skip-worktree", "s.txt", "ks.txt"});
    repo.git({"update-index", "--assume-unchanged", "a.txt", "ka.txt"});
    const auto marked = [&](const char* skip, const char* assume, bool remove) {
        for (const char* name : {skip, assume}) {
            if (remove) {
                repo.remove(name);
            } else {
                repo.write(name, "local edit\n");
            }
        }
    };
    switch (local) {
        case Local::Untouched: break;
        case Local::MovedEdited: marked("s.txt", "a.txt", false); break;
        case Local::MovedRemoved: marked("s.txt", "a.txt", true); break;
        case Local::KeptEdited: marked("ks.txt", "ka.txt", false); break;
        case Local::KeptRemoved: marked("ks.txt", "ka.txt", true); break;
    }
    if (plain_edit) repo.write("p.txt", "p.txt edited\n");
}

// What the backend does against what git does on the same repository: the same (`git` refusing
// too, where it refuses), or a refusal that leaves everything as it was where git would go on over
// a marked file that is gone (its status and checks see a deleted file) or, for a stash, over a
// marked file whose change neither stash keeps (git's would write the entry over an
// assume-unchanged edit, libgit2's over either and drop the mark).
enum class Against { AsGit, RefusedAsBefore };

struct FlagRow {
    Local local;
    Against against;
};

// A refusal leaves everything as it was `before`, no stash made.
void expect_refused_as_before(const GitFixture& repo, const Seen& before, const Seen& by_core) {
    EXPECT_FALSE(by_core.done);
    EXPECT_EQ(by_core, (Seen{false, before.index, before.head, before.worktree, before.status}));
    EXPECT_EQ(repo.git({"stash", "list"}), "");
}

TEST(FlaggedEntries, SwitchAndTagCheckoutAsGitChecksOut) {
    struct Move {
        bool to_tag;
        std::vector<FlagRow> rows;
    };
    const std::vector<Move> moves = {
        {false,
         {{Local::Untouched, Against::AsGit},
          {Local::MovedEdited, Against::AsGit},
          {Local::MovedRemoved, Against::RefusedAsBefore},
          {Local::KeptEdited, Against::AsGit},
          {Local::KeptRemoved, Against::RefusedAsBefore}}},
        {true,
         {{Local::Untouched, Against::AsGit},
          {Local::MovedEdited, Against::AsGit},
          {Local::MovedRemoved, Against::RefusedAsBefore},
          {Local::KeptEdited, Against::AsGit},
          {Local::KeptRemoved, Against::AsGit}}},
    };
    for (const Move& move : moves) {
        for (const FlagRow& row : move.rows) {
            SCOPED_TRACE(std::string(move.to_tag ? "tag: " : "switch: ") + name_of(row.local));
            const GitFixture repo;
            make(repo, row.local, false);
            const Seen before = seen_in(repo.path(), true);
            const GitStatus read = QVT_ASSERT_OK(backend().status(repo.str()));
            const auto moved = move.to_tag ? backend().checkout_commit(repo.str(), repo.rev("t"), &read)
                                           : backend().switch_branch(repo.str(), "other", &read);
            if (row.against == Against::RefusedAsBefore) {
                expect_refused_as_before(repo, before, seen_in(repo.path(), moved.has_value()));
                continue;
            }
            const GitFixture twin("twin");
            make(twin, row.local, false);
            const auto by_git = twin.try_git(move.to_tag ? std::vector<std::string>{"checkout", "-q", "--detach", "t"}
                                                         : std::vector<std::string>{"checkout", "-q", "other"});
            EXPECT_EQ(seen_in(repo.path(), moved.has_value()), seen_in(twin.path(), by_git.exit_code == 0));
        }
    }
}

TEST(FlaggedEntries, StashPushAndPopAsGitStashesOrRefusedBeforeWriting) {
    const std::vector<FlagRow> rows = {{Local::Untouched, Against::AsGit},
                                   {Local::MovedEdited, Against::RefusedAsBefore},
                                   {Local::KeptRemoved, Against::RefusedAsBefore}};
    for (const FlagRow& row : rows) {
        SCOPED_TRACE(name_of(row.local));
        const GitFixture repo;
        make(repo, row.local, true);
        const Seen before = seen_in(repo.path(), true);
        const auto pushed = backend().stash_push(repo.str(), "qvt:stash_f: flagged", {.signed_at_ms = signed_at_ms});
        if (row.against == Against::RefusedAsBefore) {
            expect_refused_as_before(repo, before, seen_in(repo.path(), pushed.has_value()));
            continue;
        }
        const GitFixture twin("twin");
        make(twin, row.local, true);
        const bool pushed_by_git = twin.try_git({"stash", "push", "-q"}).exit_code == 0;
        EXPECT_EQ(seen_in(repo.path(), pushed.has_value()), seen_in(twin.path(), pushed_by_git));
        ASSERT_TRUE(pushed) << pushed.error().display();
        const auto popped =
            backend().stash_pop(repo.str(), {.oid = pushed->oid, .message_prefix = std::nullopt}, false);
        const bool popped_by_git = twin.try_git({"stash", "pop", "-q"}).exit_code == 0;
        EXPECT_EQ(seen_in(repo.path(), popped.has_value()), seen_in(twin.path(), popped_by_git));
    }
}

TEST(FlaggedEntries, AStashOverAChangedMarkedFileNamesTheMarksToClear) {
    const GitFixture repo;
    make(repo, Local::MovedEdited, true);
    const auto refused = backend().stash_push(repo.str(), "qvt:stash_f: flagged", {.signed_at_ms = signed_at_ms});
    ASSERT_FALSE(refused);
    expect_error(refused.error(), model::ErrorCode::DirtyMember,
                 "the files of index entries marked skip-worktree or assume-unchanged no longer match them ('a.txt', "
                 "'s.txt'); a stash would neither keep nor give back those changes, so nothing was stashed: clear "
                 "the marks (`git update-index --no-skip-worktree -- 's.txt'` and `git update-index "
                 "--no-assume-unchanged -- 'a.txt'`), then run the stash again");
    // The commands it quotes, run as written, let the stash keep the changes.
    repo.git({"update-index", "--no-skip-worktree", "--", "s.txt"});
    repo.git({"update-index", "--no-assume-unchanged", "--", "a.txt"});
    const auto pushed = QVT_ASSERT_OK(
        backend().stash_push(repo.str(), "qvt:stash_f: flagged", {.signed_at_ms = signed_at_ms}));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "s.txt"), "s.txt\n");
    QVT_ASSERT_OK(backend().stash_pop(repo.str(), {.oid = pushed.oid, .message_prefix = std::nullopt}, false));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "s.txt"), "local edit\n");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "local edit\n");
}

}  // namespace
}  // namespace qvt::git::test
