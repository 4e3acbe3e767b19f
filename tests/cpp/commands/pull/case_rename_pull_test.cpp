// A pull whose upstream renames a file in letter case alone ('Notes.TXT' to 'NOTES.txt') into a
// member whose work tree folds case (core.ignorecase, as git init and clone set it on such a file
// system, or a directory that folds case): there the two names are one file, and a checkout that
// removes one as it writes the other leaves the member half-moved. The pull refuses before anything
// moves, naming the member, both paths and the git command that makes the move; git's status of the
// member stays clean, and that command run as written lets the next pull finish.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/pull/pull.hpp"
#include "records/store.hpp"
#include "support/case_folding_fs.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::pull {
namespace {

namespace fs = std::filesystem;
using test::HandWorkspace;

class CaseRenamePull : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        const fs::path remotes = ws_.root().parent_path() / "remotes";
        const fs::path bare = remotes / "a.git";
        test::git_output({"init", "-q", "--bare", "-b", "main", bare.string()});
        ws_.declare("mem_a", "libs/a").remotes = {{"origin", "file://" + bare.string(), true, true}};
        static_cast<void>(ws_.make_member_repo("libs/a"));
        test::write_file(member() / "Notes.TXT", "read me\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "readme"});
        git({"remote", "add", "origin", "file://" + bare.string()});
        git({"push", "-q", "-u", "origin", "main"});
        ws_.lock_from_checkout("mem_a");
        ws_.write();
        const fs::path other = remotes / "other-a";
        test::git_output({"clone", "-q", bare.string(), other.string()});
        HandWorkspace::git(other, {"mv", "Notes.TXT", "NOTES.txt"});
        HandWorkspace::git(other, {"commit", "-q", "-m", "rename in case alone"});
        HandWorkspace::git(other, {"push", "-q", "origin", "main"});
        upstream_ = HandWorkspace::git(other, {"rev-parse", "HEAD"});
    }

    fs::path member() const { return ws_.root() / "libs/a"; }
    std::string git(std::vector<std::string> arguments) const { return HandWorkspace::git(member(), std::move(arguments)); }

    model::Result<protocol::PullHeadResponse> pull(const git::OperationServices& services) const {
        protocol::PullHeadRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "v0";
        request.meta.selection = protocol::Selection{};
        request.meta.selection->targets = {"mem_a"};
        return handle_pull_head(services, ws_.root(), request, "op_r1");
    }

    HandWorkspace ws_;
    std::string upstream_;
};

struct FoldingCase {
    const char* name;
    bool ignorecase;  // the member sets core.ignorecase
    bool folding_directory;  // the file system service answers that its directories fold case
};

class CaseRenamePullCases : public CaseRenamePull, public ::testing::WithParamInterface<FoldingCase> {};

TEST_P(CaseRenamePullCases, IsRefusedBeforeAnythingMovesAndTheNamedWayFinishesIt) {
    const FoldingCase& c = GetParam();
    if (c.ignorecase) {
        git({"config", "core.ignorecase", "true"});
    }
    const filesystem::FileSystemPtr file_system =
        c.folding_directory ? filesystem::FileSystemPtr(test::CaseFoldingFileSystem::create())
                            : filesystem::NativeFileSystem::create();
    const git::OperationServices services =
        git::Git2Repository::with_file_system(file_system).operation_services(&operation::wall_clock_ms);
    const std::string head = git({"rev-parse", "HEAD"});
    const std::string index = git({"ls-files", "-s"});

    auto refused = pull(services);
    ASSERT_FALSE(refused) << "the pull went through";
    const std::string message = refused.error().message();
    EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation) << refused.error().display();
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    EXPECT_NE(message.find("'Notes.TXT' to 'NOTES.txt'"), std::string::npos) << message;
    // Nothing moved: HEAD, index and the file where they were, git's status of the member clean.
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git({"ls-files", "-s"}), index);
    EXPECT_EQ(test::read_file(member() / "Notes.TXT"), "read me\n");
    EXPECT_FALSE(fs::exists(member() / "NOTES.txt"));
    EXPECT_EQ(git({"status", "--porcelain"}), "");

    const std::size_t open = message.find('`');
    const std::size_t close = message.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << message;
    const std::string command = message.substr(open + 1, close - open - 1);
    EXPECT_EQ(command, "git -C '" + member().string() + "' merge --ff-only " + upstream_);
    ASSERT_EQ(std::system((command + " -q").c_str()), 0) << command;

    auto finished = pull(services);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(git({"rev-parse", "HEAD"}), upstream_);
    EXPECT_EQ(git({"ls-files"}), "NOTES.txt\nREADME.md");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->members.at("mem_a").commit, upstream_);
}

INSTANTIATE_TEST_SUITE_P(Folding, CaseRenamePullCases,
                         ::testing::Values(FoldingCase{"IgnoreCase", true, false},
                                           FoldingCase{"FoldingDirectory", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CaseRenamePull, AWorkTreeThatKeepsCaseApartTakesTheRename) {
    auto finished = pull(test::native_services());
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(git({"rev-parse", "HEAD"}), upstream_);
    EXPECT_TRUE(fs::exists(member() / "NOTES.txt"));
    EXPECT_FALSE(fs::exists(member() / "Notes.TXT"));
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace qvt::commands::pull
