/*
 * Runs pulls against real repositories, from validating a member through fetching and planning to
 * the drift check, the apply step and a whole request. Each member gets a bare remote and, when
 * needed, a second clone that publishes to it, so a test can leave the member behind, ahead of or
 * diverged from its remote. Most tests go through `preflight`, which validates the listed members
 * before it fetches from one and answers with their plans; `validate_pull_barrier` and
 * `apply_pull_action` then work on those plans. The tracking ref shows whether a fetch took place,
 * and HEAD whether the branch moved.
 */
#include <gtest/gtest.h>

#include "commands/pull/barrier.hpp"
#include "commands/pull/member_preflight.hpp"
#include "commands/pull/pull.hpp"
#include "commands/pull/validation.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/merge_support.hpp"
#include "records/store.hpp"
#include "support/forwarding_git.hpp"
#include "support/collecting_sink.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::pull {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::SyncBehavior;
using test::HandWorkspace;

// A fixed time in milliseconds for the calls that take the signing time as an argument, so these
// tests don't depend on the wall clock.
constexpr std::int64_t signing_ms = 1'600'000'000'000;

// Members cloned from bare remotes over file://, and a second clone of each remote that
// publishes commits the members have not seen yet.
class PullBench : public ::testing::Test {
protected:
    HandWorkspace ws;
    git::Git2Repository backend = git::Git2Repository::create();

    // gtest constructs the fixture first, so this runs after `backend` exists but before a test
    // body touches a repository.
    void SetUp() override { test::isolate_libgit2_configuration(); }

    // Remotes and second clones lie beside the workspace, not inside it, so they can't show up as
    // untracked files of the root repository.
    fs::path remote_of(const std::string& name) const { return ws.root().parent_path() / "remotes" / (name + ".git"); }
    std::string member_path(const std::string& name) const { return ws.member_dir("libs/" + name).string(); }

    // Leaves the member level in four places: checkout, bare remote, tracking ref and lock row all
    // stand at the same commit. Tests then move one of them at a time. The order matters: the bare
    // repository must exist before the push, and the checkout before the lock row is taken from
    // it.
    void add_member(const std::string& name) {
        const fs::path bare = remote_of(name);
        test::git_output({"init", "-q", "--bare", "-b", "main", bare.string()});
        const std::string id = "mem_" + name;
        ws.declare(id, "libs/" + name).remotes = {{"origin", "file://" + bare.string(), true, true}};
        static_cast<void>(ws.make_member_repo("libs/" + name));
        HandWorkspace::git(member_path(name), {"remote", "add", "origin", "file://" + bare.string()});
        // Besides filling the bare remote, the push creates refs/remotes/origin/main in the
        // member, which `tracking_of` could not resolve otherwise.
        HandWorkspace::git(member_path(name), {"push", "-q", "-u", "origin", "main"});
        ws.lock_from_checkout(id);
    }

    // A commit published to the member's remote from elsewhere; answers its id.
    std::string publish(const std::string& name, const std::string& file, const std::string& text) {
        const fs::path other = ws.root().parent_path() / ("other-" + name);
        // The clone is made on the first call for a member and reused later, so a test can publish
        // several commits in a row.
        if (!fs::exists(other)) {
            test::git_output({"clone", "-q", remote_of(name).string(), other.string()});
        }
        // Takes in what has reached the remote since the clone was last used, so that the push
        // below is a fast-forward and isn't rejected.
        HandWorkspace::git(other, {"pull", "-q", "--ff-only"});
        test::write_file(other / file, text);
        HandWorkspace::git(other, {"add", "-A"});
        HandWorkspace::git(other, {"commit", "-q", "-m", "remote " + file});
        HandWorkspace::git(other, {"push", "-q", "origin", "main"});
        return HandWorkspace::git(other, {"rev-parse", "HEAD"});
    }

    // Moves just the member's branch; the tracking ref and the lock row stay where they were.
    // Called together with `publish`, in either order and without a fetch or pull between them, it
    // makes the member diverge.
    std::string commit_local(const std::string& name, const std::string& file, const std::string& text) {
        test::write_file(fs::path(member_path(name)) / file, text);
        HandWorkspace::git(member_path(name), {"add", "-A"});
        HandWorkspace::git(member_path(name), {"commit", "-q", "-m", "local " + file});
        return head_of(name);
    }

    std::string head_of(const std::string& name) const {
        return HandWorkspace::git(member_path(name), {"rev-parse", "HEAD"});
    }
    // Reads the member's own record of the remote branch. It moves on a fetch or a push, not when
    // `publish` runs elsewhere, so an unchanged value proves that the member was not fetched.
    std::string tracking_of(const std::string& name) const {
        return HandWorkspace::git(member_path(name), {"rev-parse", "refs/remotes/origin/main"});
    }

    // Sets the sync mode alone and leaves the rest of the policy at its defaults, which includes
    // not forcing: a Reset built this way is still refused on a dirty member.
    static std::optional<protocol::OperationPolicy> mode(SyncBehavior sync) {
        protocol::OperationPolicy policy;
        policy.sync = sync;
        return policy;
    }

    model::Result<std::vector<PullHeadPlan>> preflight(const std::vector<std::string>& ids,
                                                       const std::optional<protocol::OperationPolicy>& policy,
                                                       operation::EventEmitter* emitter = nullptr) {
        // One backend fills all the git roles. Manifest and lock are read from `ws` at the time of
        // the call, so a test may edit them between two calls.
        return pull_head_preflight(test::native_file_system(), backend, backend, backend, backend, ws.root(), ws.manifest(), ws.lock(), ids, policy,
                                   signing_ms, emitter);
    }
};

// Validation of all members has to come before the first fetch; otherwise a refusal would leave
// some members fetched and others not. The clean member b sits between two dirty ones to show
// this.
TEST_F(PullBench, ValidationRefusesBeforeAnyMemberIsFetched) {
    for (const char* name : {"a", "b", "c"}) {
        add_member(name);
    }
    // The remote moves past this commit in the next step, so a fetch of b would from now on show
    // up as a changed tracking ref.
    const std::string before = tracking_of("b");
    static_cast<void>(publish("b", "new.txt", "b\n"));
    test::write_file(fs::path(member_path("a")) / "dirty.txt", "x\n");
    test::write_file(fs::path(member_path("c")) / "dirty.txt", "x\n");

    // Both a and c are dirty, and the error names a, the first in the list.
    auto refused = preflight({"mem_a", "mem_b", "mem_c"}, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "member 'mem_a' at 'libs/a': has uncommitted changes in 'dirty.txt'");
    EXPECT_EQ(refused.error().code(), ErrorCode::DirtyMember);
    EXPECT_EQ(refused.error().member_id(), "mem_a");
    EXPECT_EQ(refused.error().member_path(), "libs/a");
    EXPECT_EQ(tracking_of("b"), before);

    // Here the dirty member comes first and b after it. The policy doesn't force, so the reset is
    // refused, with the added warning that the changes would be lost.
    auto reset = preflight({"mem_c", "mem_b"}, mode(SyncBehavior::Reset));
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().message(),
              "member 'mem_c' at 'libs/c': has uncommitted changes in 'dirty.txt'; reset would discard them");
    EXPECT_EQ(tracking_of("b"), before);

    // Fetch-only leaves uncommitted work alone and fetches.
    auto fetched = preflight({"mem_a", "mem_b"}, mode(SyncBehavior::FetchOnly));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_NE(tracking_of("b"), before);
}

// Walks through the checks one by one, breaking one thing for each. The broken manifests and locks
// are copies, so the workspace itself stays intact until the last step.
TEST_F(PullBench, ValidationChecksEntryRowCheckoutAndAdvertisedBranch) {
    add_member("a");
    const auto policy = mode(SyncBehavior::Auto);
    // "mem_zz" is missing from the lock too, yet the answer is about the member and not the lock
    // record: the manifest is consulted first.
    auto unknown = pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), ws.lock(), "mem_zz", policy);
    EXPECT_EQ(unknown.error().message(), "member not found");
    EXPECT_EQ(unknown.error().code(), ErrorCode::MemberNotFound);

    records::LockArtifact no_row = ws.lock();
    no_row.members.clear();
    auto missing = pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), no_row, "mem_a", policy);
    EXPECT_EQ(missing.error().message(), "lock record missing for member 'mem_a'");
    EXPECT_EQ(missing.error().code(), ErrorCode::LockNotFound);

    records::LockArtifact elsewhere = ws.lock();
    // The checkout on disk and the manifest's path are untouched. Changing the lock row alone is
    // enough to lose the member, so the row's path decides where the checkout is looked for.
    elsewhere.members["mem_a"].path = "libs/nowhere";
    auto absent = pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), elsewhere, "mem_a", policy);
    EXPECT_EQ(absent.error().message(), "member 'mem_a' is not materialized");
    EXPECT_EQ(absent.error().code(), ErrorCode::MemberNotFound);

    // A local-only member needs no checkout at all.
    records::ManifestArtifact local = ws.manifest();
    local.members[0].desired = records::DesiredRefArtifact{};
    local.members[0].desired->local_only = true;
    // Reuses the lock that points to a directory that isn't there. Success therefore shows that a
    // local-only member passes without its checkout being looked for.
    EXPECT_TRUE(pull_validate_member(test::native_file_system(), backend, backend, ws.root(), local, elsewhere, "mem_a", policy).has_value());
    auto planned =
        pull_head_member_preflight(test::native_file_system(), backend, backend, backend, ws.root(), local, elsewhere, "mem_a", policy, signing_ms, nullptr);
    ASSERT_TRUE(planned.has_value());
    EXPECT_TRUE(std::holds_alternative<LocalOnly>(planned->action));

    records::LockArtifact topic = ws.lock();
    // The locked branch takes precedence over the default, and the remote has just "main". The
    // checkout is still on "main", which doesn't help.
    topic.members["mem_a"].branch = "topic";
    auto unadvertised = pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), topic, "mem_a", policy);
    EXPECT_EQ(unadvertised.error().message(), "remote 'origin' does not advertise branch 'topic' for member 'mem_a'");
    EXPECT_EQ(unadvertised.error().code(), ErrorCode::MissingRemote);

    protocol::OperationPolicy other_remote;
    // Asking for a remote that the member lacks is an error, unlike a member that has no fetch
    // remote, which is planned as `NoFetchRemote` below.
    other_remote.remote = "upstream";
    auto no_remote = pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), ws.lock(), "mem_a", other_remote);
    EXPECT_EQ(no_remote.error().code(), ErrorCode::MissingRemote);
    EXPECT_EQ(no_remote.error().message(), "member 'mem_a' at 'libs/a': missing remote 'upstream'");

    // Without a fetch remote there is nothing to ask and nothing to fetch.
    ws.manifest().members[0].remotes[0].fetch = false;
    EXPECT_TRUE(
        pull_validate_member(test::native_file_system(), backend, backend, ws.root(), ws.manifest(), ws.lock(), "mem_a", policy).has_value());
    // The manifest change above is made in the workspace itself, because `preflight` reads it from
    // there. It has to stay last, as the earlier checks rely on "origin" being a fetch remote.
    auto plans = preflight({"mem_a"}, policy);
    ASSERT_TRUE(plans.has_value());
    EXPECT_TRUE(std::holds_alternative<NoFetchRemote>(plans->front().action));
}

// Member a is attached and behind its remote, and stands first in the list. If members were
// handled one at a time, it would be fetched before the detached b was noticed.
TEST_F(PullBench, DetachedMembersAreRefusedBeforeAnyFetchUnlessFetchOnly) {
    add_member("a");
    add_member("b");
    const std::string before = tracking_of("a");
    static_cast<void>(publish("a", "new.txt", "a\n"));
    // Detaching keeps the same commit and a clean working tree, so the missing branch is the one
    // thing left to refuse.
    HandWorkspace::git(member_path("b"), {"checkout", "-q", "--detach"});
    // These modes would have to move a branch, and a detached HEAD has none. Fetch-only moves just
    // the tracking ref and is let through below.
    for (const SyncBehavior sync : {SyncBehavior::Auto, SyncBehavior::Merge, SyncBehavior::Rebase,
                                    SyncBehavior::Reset, SyncBehavior::FastForward}) {
        auto refused = preflight({"mem_a", "mem_b"}, mode(sync));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "member 'mem_b' is detached; pull requires an attached branch");
        EXPECT_EQ(refused.error().code(), ErrorCode::BranchDetachedHead);
        EXPECT_EQ(tracking_of("a"), before);
    }
    const std::string published = publish("b", "new.txt", "b\n");
    auto fetched = preflight({"mem_b"}, mode(SyncBehavior::FetchOnly));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_TRUE(std::holds_alternative<FetchOnly>(fetched->front().action));
    EXPECT_EQ(tracking_of("b"), published);
}

// Takes one member through three states: level with its remote, behind it, and diverged from it.
// The last plan is also applied.
TEST_F(PullBench, FetchOnlyAndResetPlansAndTheirApply) {
    add_member("a");
    test::CollectingSink sink;
    const operation::OperationContext context =
        *operation::OperationRequest::of(protocol::ActionKind::PullHead, protocol::RequestMeta{}).context("op_t");
    operation::EventEmitter emitter(context, sink, 0);

    // With nothing new on the remote, fetch-only mode answers `UpToDate` and not `FetchOnly`. No
    // merge was worked out for it, so `prepared` is empty, but the source is still filled in.
    auto same = preflight({"mem_a"}, mode(SyncBehavior::FetchOnly), &emitter);
    ASSERT_TRUE(same.has_value()) << same.error().display();
    const auto* up = std::get_if<UpToDate>(&same->front().action);
    ASSERT_NE(up, nullptr);
    EXPECT_FALSE(up->prepared.has_value());
    EXPECT_EQ(up->source.remote_ref, "refs/remotes/origin/main");
    // Validating and planning this single member with an emitter is expected to produce two
    // events.
    EXPECT_EQ(sink.events().size(), 2U);

    const std::string local = head_of("a");
    const std::string published = publish("a", "new.txt", "remote\n");
    // Now the remote is ahead, so the action is `FetchOnly`: the tracking ref reaches the
    // published commit while HEAD stays at the local one.
    auto behind = preflight({"mem_a"}, mode(SyncBehavior::FetchOnly));
    ASSERT_TRUE(behind.has_value());
    EXPECT_TRUE(std::holds_alternative<FetchOnly>(behind->front().action));
    EXPECT_EQ(tracking_of("a"), published);
    EXPECT_EQ(head_of("a"), local);

    // Reset also throws away local commits the remote does not have.
    static_cast<void>(commit_local("a", "mine.txt", "local\n"));
    // The local change is committed, so the working tree is clean and the dirty guard has nothing
    // to refuse. That is why the reset needs no force although it drops a commit.
    auto reset = preflight({"mem_a"}, mode(SyncBehavior::Reset));
    ASSERT_TRUE(reset.has_value()) << reset.error().display();
    const auto* planned = std::get_if<Reset>(&reset->front().action);
    ASSERT_NE(planned, nullptr);
    EXPECT_EQ(planned->source.remote_commit, published);
    // Goes before the apply step: the plan was made from an earlier look at the repository, and
    // the barrier confirms that it still holds.
    ASSERT_TRUE(validate_pull_barrier(backend, ws.root(), nullptr, *reset).has_value());
    auto applied = apply_pull_action(backend, backend, member_path("a"), reset->front(), signing_ms);
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    EXPECT_TRUE(applied->empty());
    EXPECT_EQ(head_of("a"), published);
    EXPECT_FALSE(fs::exists(fs::path(member_path("a")) / "mine.txt"));
}

// One set of plans is made at the start and kept, while the repositories move on underneath it.
// The drift is added to b first and to a second, so the order of reporting can be told apart from
// the order in which it happened.
TEST_F(PullBench, TheBarrierRefusesDriftNamingTheFirstDriftedMember) {
    add_member("a");
    add_member("b");
    static_cast<void>(publish("a", "one.txt", "1\n"));
    // Reset mode gives a Reset just for a, which is behind. Member b already stands at the remote
    // commit and comes out as `UpToDate`.
    auto plans = preflight({"mem_a", "mem_b"}, mode(SyncBehavior::Reset));
    ASSERT_TRUE(plans.has_value()) << plans.error().display();
    ASSERT_TRUE(std::holds_alternative<Reset>((*plans)[0].action));
    ASSERT_TRUE(std::holds_alternative<UpToDate>((*plans)[1].action));

    // A commit in a member planned up to date without a prepared merge moves its branch.
    static_cast<void>(commit_local("b", "late.txt", "late\n"));
    // Nothing was due to be integrated in b, but its plan says "up to date" about a commit that
    // its branch has left, so the barrier refuses it as well.
    auto moved = validate_pull_barrier(backend, ws.root(), nullptr, *plans);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), "member 'mem_b' at 'libs/b': target branch 'main' changed after pull preparation");
    EXPECT_EQ(moved.error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(moved.error().member_id(), "mem_b");

    // A re-fetch to a newer remote commit is reported first: member a comes first.
    const std::string newer = publish("a", "two.txt", "2\n");
    // Moves a's tracking ref and not its branch, which is why the message names the ref this time.
    // The plan still holds the older remote commit, and resetting to it would miss "two.txt".
    HandWorkspace::git(member_path("a"), {"fetch", "-q", "origin"});
    ASSERT_EQ(tracking_of("a"), newer);
    auto refetched = validate_pull_barrier(backend, ws.root(), nullptr, *plans);
    ASSERT_FALSE(refetched.has_value());
    EXPECT_EQ(refetched.error().message(),
              "member 'mem_a' at 'libs/a': remote-tracking ref 'refs/remotes/origin/main' changed after pull "
              "preparation");
    EXPECT_EQ(refetched.error().member_path(), "libs/a");

    // Actions that integrate nothing are never checked.
    std::vector<PullHeadPlan> quiet;
    // Both members have still drifted at this point. The barrier passes because of the actions
    // alone, so these two plans prove that the action is looked at before the repository.
    quiet.push_back(PullHeadPlan{FetchOnly{}, "mem_a", "main", ws.lock().members.at("mem_a")});
    quiet.push_back(PullHeadPlan{SkippedConflict{{"x"}}, "mem_b", "main", ws.lock().members.at("mem_b")});
    EXPECT_TRUE(validate_pull_barrier(backend, ws.root(), nullptr, quiet).has_value());
}

// Covers two refusals that depend on the commits and not on uncommitted files: branches that have
// split, and a branch without a first commit.
TEST_F(PullBench, UnbornAndDivergedMembersAreRefusedAtPlanning) {
    add_member("a");
    static_cast<void>(publish("a", "theirs.txt", "theirs\n"));
    static_cast<void>(commit_local("a", "ours.txt", "ours\n"));
    // Each side has one commit the other lacks, in different files. A merge would go through
    // without conflict, but Auto refuses just as FastForward does, so merging has to be asked for.
    for (const SyncBehavior sync : {SyncBehavior::Auto, SyncBehavior::FastForward}) {
        auto diverged = preflight({"mem_a"}, mode(sync));
        ASSERT_FALSE(diverged.has_value());
        EXPECT_EQ(diverged.error().message(), "member 'mem_a' has diverged from remote");
        EXPECT_EQ(diverged.error().code(), ErrorCode::DivergedMember);
    }
    // The same diverged state is accepted once the mode says how to join the two sides.
    auto rebase = preflight({"mem_a"}, mode(SyncBehavior::Rebase));
    ASSERT_TRUE(rebase.has_value()) << rebase.error().display();
    EXPECT_TRUE(std::holds_alternative<Rebase>(rebase->front().action));

    // An orphan branch has no commit yet but keeps the old index and files. The next two commands
    // empty the index and delete the files, so that leftover changes can't trigger the dirty guard
    // before the unborn branch is noticed.
    HandWorkspace::git(member_path("a"), {"checkout", "-q", "--orphan", "fresh"});
    HandWorkspace::git(member_path("a"), {"rm", "-rfq", "--cached", "."});
    HandWorkspace::git(member_path("a"), {"clean", "-fdq"});
    // Fetch-only is refused here although it accepts a detached member: a detached HEAD still
    // gives a commit to compare with the remote, and an unborn one doesn't.
    for (const SyncBehavior sync : {SyncBehavior::FetchOnly, SyncBehavior::Auto}) {
        auto unborn = pull_head_member_preflight(test::native_file_system(), backend, backend, backend, ws.root(), ws.manifest(), ws.lock(), "mem_a",
                                                 mode(sync), signing_ms, nullptr);
        ASSERT_FALSE(unborn.has_value());
        EXPECT_EQ(unborn.error().message(), "cannot fast-forward unborn member");
        EXPECT_EQ(unborn.error().code(), ErrorCode::DivergedMember);
    }
}

// The host is taken from the remote the pull would use and returned in lower case. There is none
// when that remote is a plain path, when the policy names an undeclared remote, or when no remote
// has fetch enabled.
TEST_F(PullBench, HostsGroupMembersByTheirPullRemote) {
    records::ManifestMember member;
    member.remotes = {{"origin", "https://Git.Example.com/a.git", true, true}, {"local", "/srv/a.git", true, false}};
    EXPECT_EQ(pull_remote_host(member, std::nullopt), "git.example.com");
    protocol::OperationPolicy policy;
    policy.remote = "local";
    EXPECT_EQ(pull_remote_host(member, policy), std::nullopt);
    policy.remote = "undeclared";
    EXPECT_EQ(pull_remote_host(member, policy), std::nullopt);
    member.remotes[0].fetch = false;
    member.remotes[1].fetch = false;
    EXPECT_EQ(pull_remote_host(member, std::nullopt), std::nullopt);
    // An empty list of members is no error and gives an empty list of plans.
    EXPECT_TRUE(preflight({}, std::nullopt)->empty());
}

// Ends in 999 milliseconds on purpose for the test below: cutting to whole seconds gives
// 1700000000, while rounding would give 1700000001. It is a plain function because the services
// hold a pointer to the clock.
std::int64_t fixed_pull_clock_ms() { return 1'700'000'000'999; }

// A diverged root and a diverged member, both merged by one pull: each merge commit is signed at
// the request's clock (whole seconds), with the local commit first and the remote one second.
TEST_F(PullBench, MergeCommitsAreSignedAtTheRequestsClock) {
    add_member("a");
    // Writes the workspace records to disk before the root is committed, so that they belong to
    // the commit that gets pushed.
    ws.write();
    // Keeps the member checkouts and the tool's own directory out of the root repository. Without
    // this, `add -A` would take the nested repositories in, and they would keep showing up in the
    // root's status.
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
    HandWorkspace::git(ws.root(), {"add", "-A"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    const fs::path root_bare = ws.root().parent_path() / "remotes" / "root.git";
    test::git_output({"init", "-q", "--bare", "-b", "main", root_bare.string()});
    HandWorkspace::git(ws.root(), {"remote", "add", "origin", "file://" + root_bare.string()});
    HandWorkspace::git(ws.root(), {"push", "-q", "-u", "origin", "main"});
    // Plays the same part for the root that `publish` plays for a member: a second clone pushes a
    // commit the root hasn't seen.
    const fs::path root_other = ws.root().parent_path() / "other-root";
    test::git_output({"clone", "-q", root_bare.string(), root_other.string()});
    test::write_file(root_other / "theirs.txt", "theirs\n");
    HandWorkspace::git(root_other, {"add", "-A"});
    HandWorkspace::git(root_other, {"commit", "-q", "-m", "remote root change"});
    HandWorkspace::git(root_other, {"push", "-q", "origin", "main"});
    const std::string root_remote = HandWorkspace::git(root_other, {"rev-parse", "HEAD"});
    test::write_file(ws.root() / "mine.txt", "mine\n");
    // Adds the one file by name; with the earlier push and the other clone's commit, this makes
    // the root diverge.
    HandWorkspace::git(ws.root(), {"add", "mine.txt"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "local root change"});
    const std::string root_local = HandWorkspace::git(ws.root(), {"rev-parse", "HEAD"});
    const std::string member_remote = publish("a", "theirs.txt", "theirs\n");
    const std::string member_local = commit_local("a", "mine.txt", "mine\n");

    git::OperationServices services = test::native_services();
    // Replaces just the clock; all other services stay the native ones. Without it the merge
    // commits would carry the current time and the expected strings couldn't be fixed.
    services.now_ms = &fixed_pull_clock_ms;
    protocol::PullHeadRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    // Merge has to be asked for, since the default mode refuses a diverged member.
    request.meta.policy = mode(SyncBehavior::Merge);
    auto pulled = handle_pull_head(services, ws.root(), request, "op_r1");
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();

    // Prints author time, committer time and the parents in order. Git keeps parent order, so the
    // strings below also fail if local and remote are swapped.
    const std::string format = "--format=%at %ct %P";
    EXPECT_EQ(HandWorkspace::git(ws.root(), {"show", "-s", format, "HEAD"}),
              "1700000000 1700000000 " + root_local + " " + root_remote);
    EXPECT_EQ(HandWorkspace::git(member_path("a"), {"show", "-s", format, "HEAD"}),
              "1700000000 1700000000 " + member_local + " " + member_remote);
}

// A backend whose merge of the member at `raced` lands and is then beaten to its check by a plain
// `git commit` of another process on top: the check the real call makes right after its branch
// move then finds HEAD moved on.
class CommittedOnTop final : public git::test_support::ForwardingGitRepository {
public:
    // The base class holds a real `Git2Repository` and forwards to it. The override relies on that
    // type when it casts `inner()`, so another backend can't be put here without changing the
    // cast.
    explicit CommittedOnTop(fs::path raced)
        : ForwardingGitRepository(std::make_shared<git::Git2Repository>(git::Git2Repository::create())),
          raced_(std::move(raced)) {}

    [[nodiscard]] git::Result<git::GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const std::string& path, const git::GitExecutePreparedMergeInputs& inputs,
        const std::string& message) const override {
        // The real merge, with its own check, runs to its end first, so the branch has already
        // moved when the racing commit is made.
        auto merged = ForwardingGitRepository::execute_prepared_merge_upstream_checked(path, inputs, message);
        // A failed merge and the merge of a different repository, such as the root's, go back
        // unchanged. The paths are compared as given, so `raced` must be spelled the way the pull
        // spells the member's path.
        if (!merged || fs::path(path) != raced_) return merged;
        // Has to be read before the racing commit: this is the merge's own commit, the one the
        // check expects to find at HEAD.
        const std::string result = HandWorkspace::git(raced_, {"rev-parse", "HEAD"});
        test::write_file(raced_ / "racing.txt", "committed meanwhile\n");
        HandWorkspace::git(raced_, {"add", "racing.txt"});
        HandWorkspace::git(raced_, {"commit", "-q", "-m", "another front end"});
        // Repeats the check with the merge commit's id while HEAD is one commit further on, which
        // is the state a real race would leave. Calling the library's own function gives the test
        // the real error text.
        auto checked = git::merge::verify_merge_result(
            static_cast<const git::Git2Repository&>(inner()), path, inputs.branch, result);
        // The failed check becomes the answer of the whole call, although the merge commit is in
        // the repository and stays there.
        if (!checked) return std::unexpected(std::move(checked).error());
        return merged;
    }

private:
    fs::path raced_;
};

// A pull whose member merge a plain `git commit` raced: the answer names the member, what moved and
// the way on, and that way, run as written, records where the member stands.
TEST_F(PullBench, AMergeAnotherProcessMovedOnBeforeItsCheckNamesTheMemberWhatMovedAndTheWay) {
    // The root gets no remote in this test, so the member's merge is the one integration that
    // matters. Its two sides change different files, so the merge itself can't stop on a conflict.
    add_member("a");
    ws.write();
    test::write_file(ws.root() / ".git" / "info" / "exclude", "/.qvt/\n/libs/\n");
    HandWorkspace::git(ws.root(), {"add", "-A"});
    HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "workspace"});
    static_cast<void>(publish("a", "theirs.txt", "theirs\n"));
    static_cast<void>(commit_local("a", "mine.txt", "mine\n"));

    protocol::PullHeadRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    request.meta.policy = mode(SyncBehavior::Merge);
    // The second argument wraps the member's path, so just its merge is raced; the rest of the
    // pull runs on the real repository and file system.
    const auto raced = handle_pull_head(
        test::services_over(filesystem::NativeFileSystem::create(), std::make_shared<CommittedOnTop>(member_path("a"))),
        ws.root(), request, "op_r1");
    // This is the racing commit, which sits on top of the merge commit, so it is the id that the
    // message must give as the branch's position.
    const std::string moved_to = head_of("a");
    std::string told;
    // The failure may come back as an error of the whole request or as entries in the envelope of
    // an answer. Both are gathered into one text, so the checks below hold for either.
    if (!raced) {
        told = raced.error().display();
    } else {
        for (const protocol::QvtError& error : raced->envelope.errors) told += error.message + "\n";
    }
    EXPECT_NE(told.find("mem_a"), std::string::npos) << told;
    EXPECT_NE(told.find("branch 'main' is at " + moved_to), std::string::npos) << told;
    EXPECT_NE(told.find("`qvt pull` again records where the member stands"), std::string::npos) << told;

    request.meta.request_id = "r2";
    // Follows the advice from the message, this time with the plain services and no race. The
    // branch already contains the remote's commit, so there is nothing left to merge and HEAD must
    // stay where it is.
    auto again = handle_pull_head(test::native_services(), ws.root(), request, "op_r2");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(head_of("a"), moved_to);
    // Read from disk, because that is where the pull records its result; `ws.lock()` is the
    // fixture's own copy from before the merge.
    const auto lock = records::store::read_lock_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->members.at("mem_a").commit, moved_to);
}

}  // namespace
}  // namespace qvt::commands::pull
