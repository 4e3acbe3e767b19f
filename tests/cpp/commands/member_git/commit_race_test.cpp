// A commit whose member another front end (a plain `git commit`) committed between the command's
// look at the member and its own commit: git answers "nothing to commit", which is the member
// already committed, not a failure. The command takes the commit it finds, pins it in the lock as
// it pins its own, commits the other members and the root, and says what it found.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/member_git/commit.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "support/forwarding_git.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

// A backend whose first commit of the repository at `raced` is beaten by a plain `git commit` of
// the same changes, made right before it.
class CommittedFirst final : public git::test_support::ForwardingGitRepository {
public:
    explicit CommittedFirst(std::filesystem::path raced)
        : ForwardingGitRepository(std::make_shared<git::Git2Repository>(git::Git2Repository::create())),
          raced_(std::move(raced)) {}

    [[nodiscard]] git::Result<std::string> commit(const std::string& path, const std::string& message, bool all,
                                                  std::int64_t signed_at_ms) const override {
        if (!beaten_ && std::filesystem::path(path) == raced_) {
            beaten_ = true;
            test::HandWorkspace::git(raced_, {"commit", "-q", "-m", "committed by another front end"});
        }
        return ForwardingGitRepository::commit(path, message, all, signed_at_ms);
    }

private:
    std::filesystem::path raced_;
    mutable bool beaten_ = false;
};

TEST(CommitRace, AMemberAnotherFrontEndCommittedFirstIsTakenAsCommittedAndPinned) {
    test::isolate_libgit2_configuration();
    test::HandWorkspace ws;
    for (const std::string id : {"mem_a", "mem_b"}) {
        ws.declare(id, "libs/" + id.substr(4));
        ws.make_member_repo("libs/" + id.substr(4));
        ws.lock_from_checkout(id);
    }
    ws.write();
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
    test::HandWorkspace::git(ws.root(), {"add", "-A"});
    test::HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    for (const std::string path : {"libs/a", "libs/b"}) {
        test::write_file(ws.member_dir(path) / "change.txt", "change of " + path + "\n");
        test::HandWorkspace::git(ws.member_dir(path), {"add", "change.txt"});
    }
    const std::string root_before = test::HandWorkspace::git(ws.root(), {"rev-parse", "HEAD"});

    protocol::CommitRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    request.message = "the workspace commit";
    const auto made = handle_commit(test::services_over(filesystem::NativeFileSystem::create(),
                                                        std::make_shared<CommittedFirst>(ws.member_dir("libs/a"))),
                                    ws.root(), request, "op_r1");
    ASSERT_TRUE(made) << made.error().display();
    const std::string a_head = test::HandWorkspace::git(ws.member_dir("libs/a"), {"rev-parse", "HEAD"});
    const std::string b_head = test::HandWorkspace::git(ws.member_dir("libs/b"), {"rev-parse", "HEAD"});
    EXPECT_EQ(test::HandWorkspace::git(ws.member_dir("libs/a"), {"log", "-1", "--format=%s"}),
              "committed by another front end");
    ASSERT_TRUE(made->envelope.meta.message);
    EXPECT_NE(made->envelope.meta.message->find("'mem_a'"), std::string::npos) << *made->envelope.meta.message;
    EXPECT_NE(made->envelope.meta.message->find(a_head), std::string::npos) << *made->envelope.meta.message;
    // Both members pinned at their heads, the root committed on top of where it was.
    const auto lock = records::store::read_lock_in(*filesystem::NativeFileSystem::create(), ws.root());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->members.at("mem_a").commit, a_head);
    EXPECT_EQ(lock->members.at("mem_b").commit, b_head);
    EXPECT_EQ(test::HandWorkspace::git(ws.root(), {"rev-parse", "HEAD^"}), root_before);
    EXPECT_EQ(test::HandWorkspace::git(ws.member_dir("libs/b"), {"log", "-1", "--format=%s"}).find("the workspace commit"),
              0u);
}

}  // namespace
}  // namespace qvt::commands::member_git
