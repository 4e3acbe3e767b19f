// Every checkout that moves a work tree over a rename in letter case alone ('Notes.TXT' to
// 'NOTES.txt'), where the work tree folds case (a case-folding directory, or core.ignorecase as
// git sets it there): the two names are one file, so each is refused before anything is written,
// naming both paths and the git command that makes the move, and that command run as written gets
// there. A work tree that keeps case apart takes the rename.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "git/git2_repository.hpp"
#include "git_test_env.hpp"
#include "support/case_folding_fs.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::GitFixture;

struct CheckoutCase {
    const char* name;
    // The move of `repo` to `target`, its expected way after `git -C <repo>`.
    std::function<Result<GitHeadUpdate>(const Git2Repository&, const std::string&, const std::string&)> move;
    std::function<std::string(const std::string&)> way;
};

const CheckoutCase checkout_cases[] = {
    {"CheckoutCommit", [](const Git2Repository& git, const std::string& repo,
                          const std::string& target) { return git.checkout_commit(repo, target); },
     [](const std::string& target) { return "checkout --detach " + target; }},
    {"CheckoutBranch", [](const Git2Repository& git, const std::string& repo,
                          const std::string& target) { return git.checkout_branch(repo, "renamed", target); },
     [](const std::string& target) { return "checkout -b renamed " + target; }},
    {"ResetHard", [](const Git2Repository& git, const std::string& repo,
                     const std::string& target) { return git.reset_hard(repo, "main", target, signed_at_ms); },
     [](const std::string& target) { return "reset --hard " + target; }},
    {"FastForward", [](const Git2Repository& git, const std::string& repo,
                       const std::string& target) { return git.fast_forward(repo, "main", target, signed_at_ms); },
     [](const std::string& target) { return "merge --ff-only " + target; }},
};

void PrintTo(const CheckoutCase& c, std::ostream* out) { *out << c.name; }

class CaseRenameCheckout : public ::testing::TestWithParam<CheckoutCase> {
protected:
    void SetUp() override {
        repo_.commit_file("Notes.TXT", "notes\n", "notes");
        before_ = repo_.rev("HEAD");
        repo_.git({"mv", "Notes.TXT", "NOTES.txt"});
        repo_.git({"commit", "-q", "-m", "rename in case alone"});
        target_ = repo_.rev("HEAD");
        repo_.git({"reset", "-q", "--hard", before_});
    }

    GitFixture repo_;
    std::string before_;
    std::string target_;
};

TEST_P(CaseRenameCheckout, IsRefusedBeforeAnythingIsWrittenAndTheWayGetsThere) {
    const CheckoutCase& c = GetParam();
    for (const bool folding_directory : {true, false}) {
        SCOPED_TRACE(folding_directory ? "a case-folding directory" : "core.ignorecase");
        if (!folding_directory) repo_.git({"config", "core.ignorecase", "true"});
        const Git2Repository git = folding_directory
                                       ? Git2Repository::with_file_system(qvt::test::CaseFoldingFileSystem::create())
                                       : Git2Repository::create();
        const std::string index = repo_.git({"ls-files", "-s"});
        auto refused = c.move(git, repo_.str(), target_);
        ASSERT_FALSE(refused) << "the checkout went through";
        EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation) << refused.error().display();
        const std::string message = refused.error().message();
        EXPECT_NE(message.find("'Notes.TXT' to 'NOTES.txt'"), std::string::npos) << message;
        EXPECT_EQ(repo_.rev("HEAD"), before_);
        EXPECT_EQ(repo_.git({"branch", "--list", "renamed"}), "");
        EXPECT_EQ(repo_.git({"ls-files", "-s"}), index);
        EXPECT_EQ(qvt::test::read_file(repo_.path() / "Notes.TXT"), "notes\n");
        EXPECT_FALSE(std::filesystem::exists(repo_.path() / "NOTES.txt"));
        EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
        const std::string way = "git -C '" + repo_.str() + "' " + c.way(target_);
        EXPECT_NE(message.find("`" + way + "`"), std::string::npos) << message;
        if (folding_directory) continue;
        ASSERT_EQ(std::system((way + " -q").c_str()), 0) << way;
        EXPECT_EQ(repo_.rev("HEAD^{tree}"), repo_.rev(target_ + "^{tree}"));
        EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
    }
}

TEST_P(CaseRenameCheckout, AWorkTreeThatKeepsCaseApartTakesTheRename) {
    const CheckoutCase& c = GetParam();
    ASSERT_TRUE(c.move(backend(), repo_.str(), target_)) << "the checkout was refused";
    EXPECT_EQ(repo_.rev("HEAD^{tree}"), repo_.rev(target_ + "^{tree}"));
    EXPECT_FALSE(std::filesystem::exists(repo_.path() / "Notes.TXT"));
    EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

INSTANTIATE_TEST_SUITE_P(Checkouts, CaseRenameCheckout, ::testing::ValuesIn(checkout_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qvt::git::test
