// Materialize apply: members in parallel under the per-host bound, rows in plan order, and a run
// with a failing member that leaves the lock alone and takes back only its own clones.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/materialize/apply.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/collecting_sink.hpp"
#include "support/forwarding_git.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::materialize {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using test::HandWorkspace;

// Clones that make an empty repository at the target, counting how many run at
// once; clones of URLs ending in "fail" or "private" (refused by the remote) and checkouts of the
// paths in `failing` fail instead.
class CountingClones final : public test::ForwardingGitRepository {
public:
    using ForwardingGitRepository::ForwardingGitRepository;

    git::Result<git::GitCloneResult> clone_repo_named(const std::string& url, const std::string& target,
                                                      const std::string&,
                                                      const git::GitProgressCallback&) const override {
        {
            std::unique_lock held(mutex_);
            most_ = std::max(most_, ++running_);
            // The first `overlap` clones meet before any goes on, so that clones which may run
            // together do, whatever the scheduler does; later clones pass straight through.
            if (running_ >= overlap) {
                met_ = true;
                all_met_.notify_all();
            }
            all_met_.wait(held, [&] { return met_; });
        }
        fs::create_directories(target);
        if (url.ends_with("fail")) {
            const std::lock_guard held(mutex_);
            --running_;
            return model::fail(ErrorCode::GitCommandFailed, "cannot reach " + url);
        }
        if (url.ends_with("private")) {
            const std::lock_guard held(mutex_);
            --running_;
            return model::fail(ErrorCode::RemoteRejected, "authentication required for " + url);
        }
        static_cast<void>(inner().create_repo(target));
        {
            const std::lock_guard held(mutex_);
            --running_;
        }
        return git::GitCloneResult{target, git::GitHeadState{"main", std::nullopt, false}};
    }
    git::Result<git::GitHeadUpdate> checkout_commit(const std::string& path, const std::string& commit,
                                                    const git::GitStatus* read_before = nullptr) const override {
        if (failing.contains(fs::path(path).filename().string())) {
            return model::fail(ErrorCode::GitCommandFailed, "checkout refused in " + path);
        }
        return inner().checkout_commit(path, commit, read_before);
    }

    std::size_t most() const {
        const std::lock_guard held(mutex_);
        return most_;
    }

    std::set<std::string> failing;
    // How many clones must be running at once before any of them finishes (0: none wait).
    std::size_t overlap = 0;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable all_met_;
    mutable bool met_ = false;
    mutable std::size_t running_ = 0;
    mutable std::size_t most_ = 0;
};

class MaterializeApply : public ::testing::Test {
protected:
    HandWorkspace ws;
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    std::shared_ptr<CountingClones> git =
        std::make_shared<CountingClones>(std::make_shared<git::Git2Repository>(git::Git2Repository::create()));
    test::CollectingSink sink;
    operation::OperationContext context;

    void SetUp() override { context.operation_id = "op_apply"; }

    // A member with a lock row at `commit` (none: no commit) and the remote URL given.
    void member(const std::string& name, const std::string& url, std::optional<std::string> commit) {
        ws.declare("mem_" + name, name).remotes.front().url = url;
        records::ResolvedMemberArtifact row;
        row.path = name;
        row.source_id = "src_" + name;
        row.commit = std::move(commit);
        ws.lock().members["mem_" + name] = row;
    }

    model::Result<protocol::ResponseEnvelope> run(std::size_t per_host, bool rewrite_lock = false,
                                                  bool skip_refused_private = false) {
        ws.write();
        std::vector<std::string> ids;
        for (const records::ManifestMember& declared : ws.manifest().members) {
            ids.push_back(declared.id);
        }
        auto plans = materialize_preflight(*native, *git, ws.root(), ws.manifest(), ws.lock(), ids, false,
                                           framework::UrlSchemeChoice{});
        if (!plans) {
            return std::unexpected(std::move(plans).error());
        }
        MaterializeApplyOptions options;
        options.policy = protocol::OperationPolicy{};
        options.policy->max_connections_per_host = static_cast<std::int64_t>(per_host);
        options.rewrite_lock = rewrite_lock;
        options.skip_refused_private = skip_refused_private;
        operation::EventEmitter emitter(context, sink, 0);
        return apply_materialize_plans(*native, *git, *git, *git, *git, ws.root(), ws.manifest(), std::move(*plans),
                                       options, context, emitter);
    }
};

TEST_F(MaterializeApply, OneHostSeesAtMostItsLimitAndRowsComeBackInPlanOrder) {
    for (const std::string name : {"c", "a", "b"}) {
        member(name, "https://example.invalid/" + name + ".git", std::nullopt);
    }
    git->overlap = 2;
    auto envelope = run(2, true);
    ASSERT_TRUE(envelope) << envelope.error().display();
    EXPECT_EQ(git->most(), 2U);
    std::vector<std::string> rows;
    for (const protocol::MemberResponse& row : envelope->members) {
        rows.push_back(row.member_id);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"mem_c", "mem_a", "mem_b"}));
    auto lock = records::store::read_lock_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->members.at("mem_a").materialized, true);
    // The lock is staged with the rest of `qvt.conf`.
    EXPECT_NE(HandWorkspace::git(ws.root(), {"diff", "--cached", "--name-only"}).find("qvt.conf/qvt.lock.yml"),
              std::string::npos);
}

TEST_F(MaterializeApply, AFailingMemberLeavesTheLockAndTakesBackOnlyThisRunsClones) {
    member("a", "https://example.invalid/a.git", std::nullopt);
    const std::string b_commit = ws.make_member_repo("b");
    member("b", "https://example.invalid/b.git", b_commit);
    member("c", "https://example.invalid/c.git", std::nullopt);
    git->failing = {"b"};
    ws.write();
    const std::string lock_before = test::read_file(ws.root() / "qvt.conf" / "qvt.lock.yml");

    auto failed = run(8, true);
    ASSERT_FALSE(failed);
    // The failure says which member it was.
    EXPECT_EQ(failed.error().message(), "member 'mem_b' at 'b': checkout refused in " + (ws.root() / "b").string());
    EXPECT_EQ(failed.error().member_id(), "mem_b");
    // Every member was worked, the clones of this run are gone, the existing checkout stays.
    EXPECT_FALSE(fs::exists(ws.member_dir("a")));
    EXPECT_FALSE(fs::exists(ws.member_dir("c")));
    EXPECT_TRUE(fs::exists(ws.member_dir("b") / ".git"));
    EXPECT_EQ(test::read_file(ws.root() / "qvt.conf" / "qvt.lock.yml"), lock_before);
    std::set<std::string> finished;
    for (const protocol::OperationEvent& event : sink.events()) {
        if (event.kind == protocol::OperationEventKind::MemberFinished && event.member_id) {
            finished.insert(*event.member_id);
        }
    }
    EXPECT_EQ(finished, (std::set<std::string>{"mem_a", "mem_c"}));
}

TEST_F(MaterializeApply, TheEarlierOfTwoFailuresInPlanOrderIsTheRunsError) {
    member("a", "https://example.invalid/a.git", std::nullopt);
    member("b", "https://example.invalid/b-fail", std::nullopt);
    member("c", "https://example.invalid/c-fail", std::nullopt);
    auto failed = run(8);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().member_id(), "mem_b");
    EXPECT_EQ(failed.error().member_path(), "b");
    EXPECT_NE(failed.error().message().find("cannot reach https://example.invalid/b-fail"), std::string::npos);
    for (const std::string name : {"a", "b", "c"}) {
        EXPECT_FALSE(fs::exists(ws.member_dir(name))) << name;
    }
}

TEST_F(MaterializeApply, APrivateMemberTheRemoteRefusesIsSkippedOnlyWhenAsked) {
    member("a", "https://example.invalid/a.git", std::nullopt);
    member("secret", "https://example.invalid/secret-private", std::nullopt);
    ws.manifest().members.back().private_ = true;

    auto skipped = run(8, false, true);
    ASSERT_TRUE(skipped) << skipped.error().display();
    ASSERT_EQ(skipped->members.size(), 1U);
    EXPECT_EQ(skipped->members[0].member_id, "mem_a");
    EXPECT_TRUE(fs::exists(ws.member_dir("a") / ".git"));
    EXPECT_FALSE(fs::exists(ws.member_dir("secret")));
    for (const protocol::OperationEvent& event : sink.events()) {
        EXPECT_NE(event.member_id, "mem_secret");
    }

    // Without the allowance (a snapshot target) the refusal is the run's error, with the member named.
    fs::remove_all(ws.member_dir("a"));
    auto failed = run(8, false, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ErrorCode::RemoteRejected);
    EXPECT_EQ(failed.error().member_id(), "mem_secret");
    EXPECT_FALSE(fs::exists(ws.member_dir("a")));
}

}  // namespace
}  // namespace qvt::commands::materialize
