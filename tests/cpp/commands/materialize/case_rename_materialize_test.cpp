// A materialize of two members where the target of one renames a file in letter case alone
// ('README.md' to 'ReadMe.MD') and its work tree folds case (core.ignorecase, as git init and
// clone set it on such a file system): there the two names are one file. The whole materialize is
// refused before any member moves, naming that member, both paths and the git command that makes
// the move; that command run as written lets the next materialize finish.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/materialize/materialize.hpp"
#include "records/store.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/materialize_request.hpp"
#include "support/services.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using protocol::MaterializeTargetKind;
using test::HandWorkspace;

class CaseRenameMaterialize : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            static_cast<void>(ws_.make_member_repo(path));
            ws_.lock_from_checkout(id);
            git(path, {"checkout", "-q", "-b", "feat"});
        }
        // mem_a's target renames in case alone; mem_b's adds a file (its move would be first).
        git("libs/a", {"mv", "README.md", "ReadMe.MD"});
        test::write_file(ws_.member_dir("libs/b") / "more.txt", "more\n");
        git("libs/b", {"add", "-A"});
        for (const auto& [id, path] : members_) {
            git(path, {"commit", "-q", "-m", "feat"});
            tips_.push_back(git(path, {"rev-parse", "HEAD"}));
            befores_.push_back(git(path, {"rev-parse", "main"}));
            git(path, {"checkout", "-q", "main"});
            ws_.lock().members.at(id).commit = tips_.back();
            ws_.lock().members.at(id).branch = "feat";
        }
        git("libs/a", {"config", "core.ignorecase", "true"});
        ws_.commit_root();
    }

    std::string git(const std::string& path, std::vector<std::string> arguments) const {
        return HandWorkspace::git(ws_.member_dir(path), std::move(arguments));
    }

    model::Result<protocol::MaterializeResponse> materialize() const {
        return handle_materialize(test::native_services(), ws_.root(), test::materialize_request(MaterializeTargetKind::Lock),
                                  "op_r1");
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_b", "libs/b"}, {"mem_a", "libs/a"}};
    HandWorkspace ws_;
    std::vector<std::string> tips_;
    std::vector<std::string> befores_;
};

TEST_F(CaseRenameMaterialize, IsRefusedWholeBeforeAnyMemberMovesAndTheNamedWayFinishesIt) {
    auto refused = materialize();
    ASSERT_FALSE(refused) << "the materialize answered with status " << static_cast<int>(refused->envelope.meta.aggregate_status)
                          << " instead of refusing";
    const std::string message = refused.error().message();
    EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation) << refused.error().display();
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    EXPECT_NE(message.find("'README.md' to 'ReadMe.MD'"), std::string::npos) << message;
    // Neither member moved, the folding one's file where it was.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        EXPECT_EQ(git(members_[i].second, {"rev-parse", "HEAD"}), befores_[i]) << members_[i].first;
        EXPECT_EQ(git(members_[i].second, {"status", "--porcelain"}), "") << members_[i].first;
    }
    EXPECT_EQ(test::read_file(ws_.member_dir("libs/a") / "README.md"), "member libs/a\n");

    const std::size_t open = message.find('`');
    const std::size_t close = message.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << message;
    const std::string command = message.substr(open + 1, close - open - 1);
    EXPECT_EQ(command, "git -C '" + ws_.member_dir("libs/a").string() + "' checkout feat");
    ASSERT_EQ(std::system((command + " -q").c_str()), 0) << command;

    auto finished = materialize();
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    const auto lock = records::store::read_lock_in(test::native_file_system(), ws_.root());
    ASSERT_TRUE(lock) << lock.error().display();
    for (std::size_t i = 0; i < members_.size(); ++i) {
        EXPECT_EQ(git(members_[i].second, {"rev-parse", "HEAD"}), tips_[i]) << members_[i].first;
        EXPECT_EQ(git(members_[i].second, {"status", "--porcelain"}), "") << members_[i].first;
        EXPECT_EQ(lock->members.at(members_[i].first).commit, tips_[i]) << members_[i].first;
    }
}

}  // namespace
}  // namespace qvt::commands::materialize
