/*
 * Checks what a push decides around its transfers: which remote and refspec to use, whether there
 * is anything to send, how the rows add up to one status, and how long earlier reads of a
 * destination still count. The tests without a fixture feed plain structs to the deciding
 * functions and need no repository. The MemberPlan tests run real git commands against a bare
 * repository on disk, so planning sees true remote-tracking refs. Within them the steps build on
 * each other: a commit, push or reset changes what the next plan must answer.
 */
#include <gtest/gtest.h>

#include "commands/publish/destination_reads.hpp"
#include "commands/publish/push_plan.hpp"
#include "commands/publish/root_proof.hpp"
#include "git/git2_repository.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::publish {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::MemberStatus;
using test::HandWorkspace;

protocol::MemberResponse row_with(MemberStatus status) {
    protocol::MemberResponse row;
    row.status = status;
    return row;
}

TEST(PushAggregate, PushedWithTroubleIsPartialAndTroubleAloneIsItsWorst) {
    using protocol::AggregateStatus;
    struct Case {
        std::vector<MemberStatus> rows;
        AggregateStatus expected;
    };
    // Planned counts as success only while nothing is in trouble: with Noop it gives Ok, but with
    // Rejected the result is Rejected, not Partial. Partial needs a row that really pushed (Ok)
    // beside one that did not, and between two kinds of trouble Failed outranks Rejected.
    const std::vector<Case> cases = {
        {{}, AggregateStatus::Noop},
        {{MemberStatus::Noop, MemberStatus::Noop}, AggregateStatus::Noop},
        {{MemberStatus::Planned, MemberStatus::Noop}, AggregateStatus::Ok},
        {{MemberStatus::Ok, MemberStatus::Noop}, AggregateStatus::Ok},
        {{MemberStatus::Ok, MemberStatus::Skipped}, AggregateStatus::Partial},
        {{MemberStatus::Ok, MemberStatus::Rejected}, AggregateStatus::Partial},
        {{MemberStatus::Rejected, MemberStatus::Failed}, AggregateStatus::Failed},
        {{MemberStatus::Rejected, MemberStatus::Planned}, AggregateStatus::Rejected},
        // A skipped row without a pushed one is no success.
        {{MemberStatus::Planned, MemberStatus::Skipped}, AggregateStatus::Noop},
    };
    for (const Case& c : cases) {
        std::vector<protocol::MemberResponse> rows;
        for (const MemberStatus status : c.rows) {
            rows.push_back(row_with(status));
        }
        EXPECT_EQ(push_aggregate_status(rows), c.expected) << rows.size();
    }
}

TEST(PushRefspec, TheRequestsOwnElseTheAttachedBranch) {
    protocol::PushRequest request;
    // The fields are branch, commit and the detached flag. An attached head names its branch by
    // full ref on both sides of the colon.
    const git::GitHeadState attached{"topic", "abc", false};
    EXPECT_EQ(*resolve_push_refspec(attached, request), "refs/heads/topic:refs/heads/topic");
    // Without a branch there is no name to derive a destination from, so a detached head needs a
    // refspec in the request.
    auto detached = resolve_push_refspec(git::GitHeadState{std::nullopt, "abc", true}, request);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().message(), "push refspec is required for detached members");
    // An unborn branch has a name but no commit to send, so it fails with a message of its own.
    auto unborn = resolve_push_refspec(git::GitHeadState{"main", std::nullopt, false}, request);
    ASSERT_FALSE(unborn.has_value());
    EXPECT_EQ(unborn.error().message(), "cannot push a branch without commits");
    // A refspec in the request is used word for word, and lets the same detached head that failed
    // above succeed.
    request.refspec = "HEAD:refs/heads/x";
    EXPECT_EQ(*resolve_push_refspec(git::GitHeadState{std::nullopt, "abc", true}, request), "HEAD:refs/heads/x");
}

TEST(PushRemote, TheRequestThenThePolicyThenTheFirstPushRemote) {
    records::ManifestMember member;
    // The last flag is the push flag. The remote without it stands first, so simply taking the
    // first entry would give the wrong answer.
    member.remotes = {{"fetch-only", "u1", true, false}, {"mine", "u2", true, true}};
    protocol::PushRequest request;
    EXPECT_EQ(*resolve_push_remote(member, request), "mine");
    // The policy is optional and must be filled before a remote can be set through it.
    request.meta.policy = protocol::OperationPolicy{};
    request.meta.policy->remote = "policy";
    EXPECT_EQ(*resolve_push_remote(member, request), "policy");
    // The policy stays set, which shows that the request's own remote wins over it. Neither
    // 'policy' nor 'asked' is declared by the member, so such a name is returned without being
    // looked up there.
    request.remote = "asked";
    EXPECT_EQ(*resolve_push_remote(member, request), "asked");
    // Now no remote accepts pushes, and the fresh request carries neither a remote nor a policy to
    // use instead.
    member.remotes[1].push = false;
    auto none = resolve_push_remote(member, protocol::PushRequest{});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code(), ErrorCode::MissingRemote);
}

TEST(PushUrl, TrackingRefsDescribeThePushSideOnlyForTheSameRepository) {
    // Each entry is a name, a fetch URL and an optional push URL. Without a push URL, pushes go to
    // the fetch URL, so 'plain' matches itself. 'other-form' writes the same host and path in SSH
    // form and must still match, while 'elsewhere' pushes to a different repository.
    const std::vector<git::GitRemote> remotes = {
        {"plain", "https://github.com/o/r.git", std::nullopt},
        {"other-form", "https://github.com/o/r.git", "git@github.com:o/r.git"},
        {"elsewhere", "https://github.com/o/r.git", "https://github.com/o/fork.git"},
        {"no-url", std::nullopt, "https://github.com/o/r.git"},
    };
    EXPECT_TRUE(push_url_reaches_fetch_repository(remotes, "plain"));
    EXPECT_TRUE(push_url_reaches_fetch_repository(remotes, "other-form"));
    EXPECT_FALSE(push_url_reaches_fetch_repository(remotes, "elsewhere"));
    // With no fetch URL there is nothing to compare the push URL with, and an unknown name has
    // neither. Both answer no, so tracking refs are not relied on for them.
    EXPECT_FALSE(push_url_reaches_fetch_repository(remotes, "no-url"));
    EXPECT_FALSE(push_url_reaches_fetch_repository(remotes, "missing"));
}

// A member cloned from a bare remote, for planning against its remote-tracking state.
class MemberPlan : public ::testing::Test {
protected:
    HandWorkspace ws;
    git::Git2Repository backend = git::Git2Repository::create();
    std::string path;

    void SetUp() override {
        const fs::path bare = ws.root().parent_path() / "a.git";
        test::git_output({"init", "-q", "--bare", "-b", "main", bare.string()});
        // The manifest and the member's git configuration get the same URL, so a test that takes
        // it from the manifest reaches the repository pushed to here.
        ws.declare("mem_a", "a").remotes = {{"origin", "file://" + bare.string(), true, true}};
        static_cast<void>(ws.make_member_repo("a"));
        path = ws.member_dir("a").string();
        HandWorkspace::git(path, {"remote", "add", "origin", "file://" + bare.string()});
        // This push also makes git record refs/remotes/origin/main in the member, so each test
        // starts with the tracking ref equal to HEAD.
        HandWorkspace::git(path, {"push", "-q", "origin", "main"});
    }

    // HEAD is read anew on each call, so commits and resets made between two calls count.
    [[nodiscard]] PlannedPush plan(const protocol::PushRequest& request, const std::string& refspec) const {
        const git::GitHeadState head = *backend.head(path);
        return planned_push(backend, path, request, "origin", head, refspec);
    }
};

TEST_F(MemberPlan, TheLastKnownStateDecidesUnlessForcedOrChecked) {
    const std::string spec = "refs/heads/main:refs/heads/main";
    const PlannedPush same = plan({}, spec);
    EXPECT_EQ(same.status, MemberStatus::Noop);
    EXPECT_EQ(same.change.summary, "up to date with origin/main as of the last fetch or push");

    protocol::PushRequest checked;
    // Asking for a check of the remote means the tracking ref may not settle the matter, so the
    // push stays planned although nothing differs locally.
    checked.remote_check = protocol::RemoteCheck::Check;
    EXPECT_EQ(plan(checked, spec).status, MemberStatus::Planned);
    // The leading plus forces the push, which also rules out the Noop shortcut.
    EXPECT_EQ(plan({}, "+" + spec).status, MemberStatus::Planned);

    // An empty commit puts HEAD one commit past origin/main without touching a file.
    HandWorkspace::git(path, {"commit", "-q", "--allow-empty", "-m", "ahead"});
    const PlannedPush ahead = plan({}, spec);
    EXPECT_EQ(ahead.status, MemberStatus::Planned);
    EXPECT_EQ(ahead.change.summary, "push to origin");
    EXPECT_EQ(ahead.change.commit, HandWorkspace::git(path, {"rev-parse", "HEAD"}));
    // The branch field of the change carries the whole refspec, not a bare branch name.
    EXPECT_EQ(ahead.change.branch, spec);

    // The push moves origin/main to the new commit and the reset takes HEAD back to its parent. An
    // unforced push has nothing to add then, so it is again a Noop, told apart only by its
    // summary.
    HandWorkspace::git(path, {"push", "-q", "origin", "main"});
    HandWorkspace::git(path, {"reset", "-q", "--hard", "HEAD~1"});
    const PlannedPush behind = plan({}, spec);
    EXPECT_EQ(behind.status, MemberStatus::Noop);
    EXPECT_EQ(behind.change.summary, "behind origin/main as of the last fetch or push");
}

TEST_F(MemberPlan, AFailedPushIsNamedAndKeepsOnlyAMissingRemoteCode) {
    protocol::MemberResponse row;
    row.member_id = "mem_a";
    row.member_path = "a";
    // Filled in beforehand, so that the check below shows a failure clearing the plan.
    row.planned = protocol::PlannedChange{};
    // A general git failure is reported as RemoteRejected, and its text gets the member's id and
    // path in front.
    finish_prepared_push(model::Result<git::GitPushResult>(std::unexpected(
                             model::ModelError(ErrorCode::GitCommandFailed, "refused"))),
                         row);
    EXPECT_EQ(row.status, MemberStatus::Failed);
    EXPECT_FALSE(row.planned.has_value());
    EXPECT_EQ(row.error->code, ErrorCode::RemoteRejected);
    EXPECT_EQ(row.error->message, "member 'mem_a' at 'a': refused");
    // MissingRemote keeps its code, so a caller can still tell it from a refusal by the remote.
    finish_prepared_push(model::Result<git::GitPushResult>(std::unexpected(
                             model::ModelError(ErrorCode::MissingRemote, "missing remote 'x'"))),
                         row);
    EXPECT_EQ(row.error->code, ErrorCode::MissingRemote);
    finish_prepared_push(git::GitPushResult{}, row);
    EXPECT_EQ(row.status, MemberStatus::Ok);
}

TEST(Preflight, OnlyTransfersThatCannotRewindKeepTheReads) {
    struct Case {
        std::vector<std::string> refspecs;
        bool rewinds;
    };
    // One rewinding refspec marks the whole push, as the second case shows. A plus forces, an
    // empty source deletes the destination, and a name without a colon is counted as rewinding
    // too.
    const std::vector<Case> cases = {
        {{"abc:refs/heads/main"}, false},
        {{"abc:refs/heads/main", "+abc:refs/heads/x"}, true},
        {{":refs/heads/gone"}, true},
        {{"refs/heads/main"}, true},
    };
    for (const Case& c : cases) {
        // The last refspec labels a failure, because the first two cases begin with the same one.
        EXPECT_EQ(may_rewind(git::GitPreparedPush{"origin", "u", c.refspecs}), c.rewinds) << c.refspecs.back();
    }
}

TEST_F(MemberPlan, ReadsBeforeTransfersShowWhatIsAlreadyThere) {
    const std::string head = HandWorkspace::git(path, {"rev-parse", "HEAD"});
    const std::string url = ws.manifest().members[0].remotes[0].url;
    const git::GitPreparedPush there{"origin", url, {head + ":refs/heads/main"}};
    // Same commit and repository, but a branch that SetUp never pushed.
    const git::GitPreparedPush elsewhere{"origin", url, {head + ":refs/heads/other"}};
    auto read = ReadPreflight::read_before_transfers(test::native_file_system(), backend, backend, ws.root(), {PreflightTarget{path, there, std::nullopt}},
                                                     ReadLimits{});
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // Bound by reference, so the calls below change the preflight held in the result. The errors
    // hold one optional entry per target, in target order.
    auto& [preflight, errors] = *read;
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_FALSE(errors[0].has_value());
    EXPECT_TRUE(preflight.already_on_origin(path, there));
    // A trailing slash still names the same member.
    EXPECT_TRUE(preflight.already_on_origin(path + "/", there));
    EXPECT_FALSE(preflight.already_on_origin(path, elsewhere));

    // An unforced transfer to another branch leaves the reads valid.
    preflight.expect_transfers({elsewhere});
    EXPECT_TRUE(preflight.already_on_origin(path, there));
    // A forced transfer drops all of them, even the answer for main, which this refspec does not
    // touch.
    preflight.expect_transfers({git::GitPreparedPush{"origin", url, {"+" + head + ":refs/heads/x"}}});
    EXPECT_TRUE(preflight.invalidated());
    EXPECT_FALSE(preflight.already_on_origin(path, there));

    // A destination that cannot be read is that target's error, not the whole round's.
    const git::GitPreparedPush missing{"origin", "file://" + (ws.root().parent_path() / "none.git").string(), {}};
    auto failed = ReadPreflight::read_before_transfers(test::native_file_system(), 
        backend, backend, ws.root(), {PreflightTarget{path, missing, std::nullopt}, PreflightTarget{path, there, std::nullopt}},
        ReadLimits{});
    ASSERT_TRUE(failed.has_value());
    // The unreadable target comes first, so this also shows that the reads go on after a failure.
    EXPECT_TRUE(failed->second[0].has_value());
    EXPECT_FALSE(failed->second[1].has_value());
}

}  // namespace
}  // namespace qvt::commands::publish
