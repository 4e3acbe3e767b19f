// A pull whose fast-forward of a member or of the root was stopped half-way: the files of the
// upstream it already wrote (untracked, or staged when it got as far as the index; upstream's bytes
// and mode) are its own and the next pull
// finishes; beside a Git lock file of the stopped process it is refused naming the files, the lock
// and the command that removes it, and that command run as written lets the retry finish. A file the
// user made stays the user's.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "commands/pull/pull.hpp"
#include "records/store.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::pull {
namespace {

namespace fs = std::filesystem;
using test::HandWorkspace;

// Gives the root and one member a bare remote each, both exactly one commit ahead with one new
// file, so a pull has a plain fast-forward to make in both. The tests then imitate an interrupted
// pull in one of them.
class LeftoverPull : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        const fs::path remotes = ws_.root().parent_path() / "remotes";
        const auto bare = [&](const std::string& name) {
            const fs::path path = remotes / (name + ".git");
            test::git_output({"init", "-q", "--bare", "-b", "main", path.string()});
            return path;
        };
        const fs::path member_bare = bare("a");
        ws_.declare("mem_a", "libs/a").remotes = {{"origin", "file://" + member_bare.string(), true, true}};
        static_cast<void>(ws_.make_member_repo("libs/a"));
        git("libs/a", {"remote", "add", "origin", "file://" + member_bare.string()});
        git("libs/a", {"push", "-q", "-u", "origin", "main"});
        // The lock is taken before upstream moves on, so finding upstream's commit in it later
        // proves that the pull rewrote it.
        ws_.lock_from_checkout("mem_a");
        ws_.write();
        // Keeps the member's repository and the .qvt directory out of the root's commit. Without
        // it, 'add -A' would record libs/a as an embedded repository. The exclude file itself is
        // never committed.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        git(".", {"add", "-A"});
        git(".", {"commit", "-q", "-m", "workspace"});
        const fs::path root_bare = bare("root");
        git(".", {"remote", "add", "origin", "file://" + root_bare.string()});
        git(".", {"push", "-q", "-u", "origin", "main"});
        // Commits from a separate clone, so the workspace's own repositories know nothing of the
        // new commit until they fetch. Returns that commit's id.
        const auto publish = [&](const fs::path& from, const fs::path& into, const std::string& file) {
            test::git_output({"clone", "-q", from.string(), into.string()});
            test::write_file(into / file, "from upstream: " + file + "\n");
            HandWorkspace::git(into, {"add", "-A"});
            HandWorkspace::git(into, {"commit", "-q", "-m", "upstream " + file});
            HandWorkspace::git(into, {"push", "-q", "origin", "main"});
            return HandWorkspace::git(into, {"rev-parse", "HEAD"});
        };
        // The keys are paths relative to the workspace root, in the form git() takes, with '.' for
        // the root itself.
        upstream_["."] = publish(root_bare, remotes / "other-root", "README.root");
        upstream_["libs/a"] = publish(member_bare, remotes / "other-a", "up.txt");
    }

    std::string git(const std::string& repository, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.root() / repository, std::move(arguments));
    }

    model::Result<protocol::PullHeadResponse> pull() const {
        protocol::PullHeadRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.meta.selection = protocol::Selection{};
        // Both repositories are always asked for, so the one without leftovers has to move in the
        // same pull.
        request.meta.selection->targets = {"@root", "mem_a"};
        return handle_pull_head(test::native_services(), ws_.root(), request, "op_r1");
    }

    // What a fast-forward stopped in `repository` leaves: upstream fetched, its new file written
    // with upstream's bytes, HEAD and index where they were; or, stopped later, the index written
    // too and HEAD where it was.
    void leave_written_file(const std::string& repository, const std::string& file, bool index) const {
        // Both ways below read origin/main, which names upstream's new commit only after this
        // fetch.
        git(repository, {"fetch", "-q", "origin"});
        if (index) {
            // The two-tree merge updates index and files as a fast-forward would but does not move
            // HEAD, so the new file shows as staged.
            git(repository, {"read-tree", "-m", "-u", "HEAD", "origin/main"});
            return;
        }
        // The helper returns output without its final newline, so it is put back. One byte less
        // and the file would no longer match upstream's.
        test::write_file(ws_.root() / repository / file, git(repository, {"show", "origin/main:" + file}) + "\n");
    }

    void expect_finished() const {
        for (const auto& [repository, commit] : upstream_) {
            EXPECT_EQ(git(repository, {"rev-parse", "HEAD"}), commit) << repository;
        }
        EXPECT_EQ(git("libs/a", {"status", "--porcelain"}), "");
        const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
        ASSERT_TRUE(lock) << lock.error().display();
        EXPECT_EQ(lock->members.at("mem_a").commit, upstream_.at("libs/a"));
    }

    HandWorkspace ws_;
    // Upstream's new commit for each repository, which is where HEAD must stand after a finished
    // pull.
    std::map<std::string, std::string> upstream_;
};

struct LeftoverCase {
    const char* name;
    std::string repository;
    std::string file;
    std::optional<std::string> lock;  // relative to the repository's Git directory
    bool index = false;  // the stopped fast-forward wrote the index too
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const LeftoverCase& c, std::ostream* out) { *out << c.name; }

const std::vector<LeftoverCase> leftover_cases{
    {"member, written file only", "libs/a", "up.txt", std::nullopt},
    {"member, beside its branch's lock", "libs/a", "up.txt", "refs/heads/main.lock"},
    {"root, written file only", ".", "README.root", std::nullopt},
    {"root, beside the index lock", ".", "README.root", "index.lock"},
    {"member, as far as the index", "libs/a", "up.txt", std::nullopt, true},
    {"root, as far as the index", ".", "README.root", std::nullopt, true},
};

class LeftoverPullCases : public LeftoverPull, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverPullCases, TheNextPullFinishesOrSaysWhatToRunFirst) {
    const LeftoverCase& c = GetParam();
    leave_written_file(c.repository, c.file, c.index);
    if (c.lock) {
        // Normalizing drops the '.' of the root case, so '<root>/./.git/index.lock' becomes
        // '<root>/.git/index.lock' and can be found as text in the message.
        const fs::path lock_file = (ws_.root() / c.repository / ".git" / *c.lock).lexically_normal();
        // An empty file is enough, because git takes the mere existence of a lock file as the lock
        // being held.
        test::write_file(lock_file, "");
        auto refused = pull();
        ASSERT_FALSE(refused);
        const std::string message = refused.error().message();
        EXPECT_NE(message.find("'" + c.file + "'"), std::string::npos) << message;
        EXPECT_NE(message.find(lock_file.string()), std::string::npos) << message;
        // The refusal must not present the pull's own leftovers as the user's uncommitted work.
        EXPECT_EQ(message.find("uncommitted"), std::string::npos) << message;
        EXPECT_EQ(refused.error().member_id(), c.repository == "." ? "@root" : "mem_a");
        EXPECT_EQ(refused.error().member_path(), c.repository);
        EXPECT_TRUE(fs::exists(ws_.root() / c.repository / c.file));
        const std::size_t open = message.find('`');
        // If there is no backtick at all, open is npos and open + 1 wraps to 0, so this search
        // fails too. Checking close therefore covers both.
        const std::size_t close = message.find('`', open + 1);
        ASSERT_NE(close, std::string::npos) << message;
        const std::string command = message.substr(open + 1, close - open - 1);
        // Run through the shell exactly as the message gives it, so its quoting is tested as well.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_FALSE(fs::exists(lock_file));
    }
    // The first pull in the cases without a lock, and the retry in the others.
    auto finished = pull();
    ASSERT_TRUE(finished) << finished.error().display();
    expect_finished();
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverPullCases, ::testing::ValuesIn(leftover_cases), [](const auto& param_info) {
    // Test names may hold only letters, digits and underscores, so 'root, written file only'
    // becomes 'root__written_file_only'.
    std::string name = param_info.param.name;
    for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

TEST_F(LeftoverPull, AFileTheUserMadeAtAnUpstreamPathStaysTheUsers) {
    git("libs/a", {"fetch", "-q", "origin"});
    // Same path and same fetched state as a leftover, but other bytes. The content alone marks the
    // file as the user's, so the pull has to refuse and leave it as it is.
    test::write_file(ws_.root() / "libs/a/up.txt", "the user's own\n");
    auto refused = pull();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember) << refused.error().display();
    EXPECT_EQ(test::read_file(ws_.root() / "libs/a/up.txt"), "the user's own\n");
}

}  // namespace
}  // namespace qvt::commands::pull
