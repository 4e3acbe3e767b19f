/*
 * These tests check that a workspace root is pushed only when the member commits pinned in its
 * committed documents can be shown to exist on the members' remotes. A fixture builds a real root,
 * a member and a bare remote, and each test moves one of them out of step before asking for the
 * push. The checked request comes back with its source replaced by a commit id, so what was proven
 * is what gets pushed. The remaining tests cover the parts around that proof: remote preflight,
 * refspec freezing, the choice of read URL and the handling of tag names and errors.
 */
#include <gtest/gtest.h>

#include "commands/publish/publication.hpp"
#include "commands/publish/tag.hpp"
#include "git/git2_repository.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::publish {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using test::HandWorkspace;

// A workspace whose root commits its documents, with member mem_a at "a" cloned from a bare
// remote that holds its first commit.
class RootProof : public ::testing::Test {
protected:
    HandWorkspace ws;
    git::Git2Repository backend = git::Git2Repository::create();
    // The bare repository lies beside the root, not inside it, so it never becomes part of the
    // workspace being published.
    fs::path bare;
    std::string url;
    std::string first;

    // The bare repository has to exist before the member pushes to it. Nothing is committed in the
    // root yet: each test calls commit_root itself, once the member's checkout is at the commit it
    // wants pinned.
    void SetUp() override {
        bare = ws.root().parent_path() / "a.git";
        test::git_output({"init", "-q", "--bare", "-b", "main", bare.string()});
        url = "file://" + bare.string();
        ws.declare("mem_a", "a").remotes = {{"origin", url, true, true}};
        first = ws.make_member_repo("a");
        HandWorkspace::git(ws.member_dir("a"), {"remote", "add", "origin", url});
        HandWorkspace::git(ws.member_dir("a"), {"push", "-q", "origin", "main"});
    }

    // The pin is whatever the member has checked out at the time of the call. The lock is updated
    // in memory, then written, then committed; stopping before the commit changes the working tree
    // alone, which one test relies on.
    void commit_root() {
        ws.lock_from_checkout("mem_a");
        ws.write();
        HandWorkspace::git(ws.root(), {"add", "qvt.conf"});
        HandWorkspace::git(ws.root(), {"commit", "-q", "-m", "pin"});
    }

    // The new commit stays local until a test pushes it, and its id is returned for comparison
    // with messages.
    std::string member_commit(const std::string& message) {
        HandWorkspace::git(ws.member_dir("a"), {"commit", "-q", "--allow-empty", "-m", message});
        return HandWorkspace::git(ws.member_dir("a"), {"rev-parse", "HEAD"});
    }

    [[nodiscard]] protocol::PushRequest request(const std::string& refspec) const {
        protocol::PushRequest out;
        out.refspec = refspec;
        return out;
    }
};

TEST_F(RootProof, APinnedCommitOnTheRemoteOrBehindAnAdvertisedHeadIsProven) {
    commit_root();
    const std::string root_head = HandWorkspace::git(ws.root(), {"rev-parse", "HEAD"});
    auto exact = checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("+main:refs/heads/main"));
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    // The branch name is replaced by the commit it resolved to, so a later move of main cannot
    // change what is pushed. The leading plus, which asks for a forced update, is carried over.
    EXPECT_EQ(exact->refspec, "+" + root_head + ":refs/heads/main");

    // The remote moves on past the pinned commit: a descendant the member holds proves it.
    static_cast<void>(member_commit("later"));
    // The remote's head is now one commit past the pin, so comparing ids no longer proves it. The
    // member's own history, which holds both commits, shows that the pin is an ancestor.
    HandWorkspace::git(ws.member_dir("a"), {"push", "-q", "origin", "main"});
    auto behind = checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main"));
    ASSERT_TRUE(behind.has_value()) << behind.error().display();
    EXPECT_EQ(behind->refspec, root_head + ":refs/heads/main");
}

TEST_F(RootProof, AnUnpublishedPinIsRefusedNamingMemberCommitAndRemote) {
    // The member commits before the root does, so the root pins a commit that the remote has never
    // received.
    const std::string unpublished = member_commit("local only");
    commit_root();
    auto refused = checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::RemoteRejected);
    EXPECT_EQ(refused.error().message(),
              "root publication blocked: cannot prove member mem_a commit " + unpublished +
                  " is available at its committed fetch remote origin; publish the member, or fetch its "
                  "advertised history and retry");
    // The member is named in the text only; the error's member field stays empty.
    EXPECT_FALSE(refused.error().member_id().has_value());
}

TEST_F(RootProof, OnlyTheCommittedDocumentsCount) {
    // The working tree pins an unpublished commit, the committed root does not.
    commit_root();
    static_cast<void>(member_commit("local only"));
    // The lock file on disk now pins the local commit, but it is not committed. The push still
    // succeeds, because the proof reads the documents from the root commit being pushed.
    ws.lock_from_checkout("mem_a");
    ws.write();
    EXPECT_TRUE(checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main")).has_value());

    // A root commit without a lock has nothing to prove; a deletion neither.
    const std::string empty_tree = HandWorkspace::git(ws.root(), {"hash-object", "-t", "tree", "/dev/null"});
    // The commit is made straight from the empty tree and belongs to no branch, which is why the
    // request names it by id.
    const std::string bare_root = HandWorkspace::git(ws.root(), {"commit-tree", empty_tree, "-m", "no documents"});
    auto none = root_dependencies(test::native_file_system(), backend, ws.root(), request(bare_root + ":refs/heads/x"));
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_TRUE(none->empty());
    // An empty source deletes the remote ref. No root commit is sent, so there are no pins to
    // prove.
    EXPECT_TRUE(root_dependencies(test::native_file_system(), backend, ws.root(), request(":refs/heads/x"))->empty());
}

// Each case damages the documents in one way before they are committed, and the refusal has to
// name that defect with its own code or text.
TEST_F(RootProof, CommittedDocumentsThatAllowNoProofAreRefused) {
    struct Case {
        const char* name;
        std::function<void(HandWorkspace&)> spoil;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"local member",
         [](HandWorkspace& w) { w.lock().members["mem_a"].source_kind = records::ArtifactSourceKind::Local; },
         ErrorCode::UnsupportedSourceKind,
         "root publication blocked: member mem_a uses Local, whose remote availability cannot yet be verified"},
        {"no pinned commit", [](HandWorkspace& w) { w.lock().members["mem_a"].commit.reset(); },
         ErrorCode::RemoteRejected,
         "root publication blocked: Git member mem_a has no pinned commit; resolve and commit its lock state "
         "before publishing root"},
        {"no fetch remote", [](HandWorkspace& w) { w.manifest().members[0].remotes[0].fetch = false; },
         ErrorCode::RemoteRejected,
         "committed lock member mem_a has no fetch URL; publish it and record its remote before publishing root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the vector names its branch: the second case is one element past
        // the start, giving "case-1".
        const std::string branch = "case-" + std::to_string(&c - cases.data());
        // An orphan branch has no parent, so each case's documents form a new first commit.
        HandWorkspace::git(ws.root(), {"checkout", "-q", "--orphan", branch});
        ws.lock_from_checkout("mem_a");
        // The previous case may have changed the remotes, so they are restored, just as the pin
        // was refreshed above. This has to come before the spoiling, and the write after it, or
        // the defect would be undone or never saved.
        ws.manifest().members[0].remotes = {{"origin", url, true, true}};
        c.spoil(ws);
        ws.write();
        HandWorkspace::git(ws.root(), {"add", "qvt.conf"});
        HandWorkspace::git(ws.root(), {"commit", "-q", "-m", c.name});
        auto result = root_dependencies(test::native_file_system(), backend, ws.root(), request("HEAD:refs/heads/main"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST_F(RootProof, AMemberNotClonedIsProvenOnlyByTheExactCommit) {
    commit_root();
    // The documents still declare the member, but its directory is gone, as on a machine where it
    // was never cloned.
    fs::rename(ws.member_dir("a"), ws.root().parent_path() / "a-elsewhere");
    auto deps = root_dependencies(test::native_file_system(), backend, ws.root(), request("main:refs/heads/main"));
    ASSERT_TRUE(deps.has_value()) << deps.error().display();
    ASSERT_EQ(deps->size(), 1U);
    EXPECT_EQ((*deps)[0].read_origin, ReadUrlOrigin::Derived);
    EXPECT_FALSE((*deps)[0].local_repository().has_value());
    // The remote's head is still exactly the pinned commit, so equal ids are proof enough without
    // any local history.
    EXPECT_TRUE(checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main")).has_value());

    // The remote moved on: without the member's history nothing shows the pin is behind it.
    const fs::path other = ws.root().parent_path() / "other-a";
    // A second clone advances the remote, so the commit that follows is one the workspace has
    // never seen.
    test::git_output({"clone", "-q", url, other.string()});
    HandWorkspace::git(other, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
    HandWorkspace::git(other, {"push", "-q", "origin", "main"});
    auto refused = checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::RemoteRejected);
}

// The pin is unpublished and the remote's head is unknown to the member. In the earlier
// unpublished case the member held the advertised head and could answer that the pin was not
// behind it. Here the ancestry question itself fails, so the Git error is returned instead of a
// refusal.
TEST_F(RootProof, AnAdvertisedHeadTheMemberDoesNotHoldFailsWithTheGitError) {
    const std::string unpublished = member_commit("local only");
    commit_root();
    const fs::path other = ws.root().parent_path() / "other-a";
    test::git_output({"clone", "-q", url, other.string()});
    HandWorkspace::git(other, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
    HandWorkspace::git(other, {"push", "-q", "origin", "main"});
    auto failed = checked_root_request(test::native_file_system(), backend, backend, ws.root(), request("main:refs/heads/main"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), ErrorCode::GitCommandFailed) << failed.error().display();
}

// The last argument tells which use is checked: true asks for somewhere to push, false for a URL
// to read from.
TEST_F(RootProof, RemotePreflightNeedsTheRemoteAndItsUrl) {
    const std::string member = ws.member_dir("a").string();
    EXPECT_TRUE(preflight_remote(backend, backend, member, "origin", true).has_value());
    auto missing = preflight_remote(backend, backend, member, "upstream", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::MissingRemote);
    EXPECT_EQ(missing.error().message(), "remote is not configured");

    // A remote with only a push URL serves pushes, not reads of its URL.
    HandWorkspace::git(ws.member_dir("a"), {"config", "remote.pushonly.pushurl", url});
    // Only a push URL was configured, so the remote exists and can be pushed to, while the read
    // check below finds no URL.
    EXPECT_TRUE(preflight_remote(backend, backend, member, "pushonly", true).has_value());
    auto no_url = preflight_remote(backend, backend, member, "pushonly", false);
    ASSERT_FALSE(no_url.has_value());
    EXPECT_EQ(no_url.error().code(), ErrorCode::MissingRemote);
    EXPECT_EQ(no_url.error().message(), "remote has no destination URL");
}

TEST_F(RootProof, FreezingNeedsOneConcreteRefspec) {
    commit_root();
    // In turn these lack a destination, use a wildcard that could match many refs, and hold one
    // colon too many. None of them names a single source and destination.
    for (const std::string refspec : {"main", "refs/heads/*:refs/heads/*", "main:a:b"}) {
        SCOPED_TRACE(refspec);
        auto frozen = freeze_root_request(backend, ws.root(), request(refspec));
        ASSERT_FALSE(frozen.has_value());
        EXPECT_EQ(frozen.error().code(), ErrorCode::RemoteRejected);
    }
    // This refspec is well formed, so the refusal comes from looking up the source.
    auto unresolved = freeze_root_request(backend, ws.root(), request("nowhere:refs/heads/main"));
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error().message(), "root push source does not resolve");
    // A deletion has no source to resolve and comes back unchanged.
    EXPECT_EQ(freeze_root_request(backend, ws.root(), request(":refs/tags/x"))->refspec, ":refs/tags/x");
}

// A live URL is used only if it points to the same repository as the committed one, even when
// written in another form. The push URL is tried first, then the fetch URL, and the committed URL
// is the fallback. A remote without a push URL counts its fetch URL as one, hence LivePush in that
// case.
TEST(ReadUrl, TheLiveRemoteIsUsedOnlyWhenItNamesTheSameRepository) {
    const std::string https = "https://github.com/o/r.git";
    const std::string ssh = "git@github.com:o/r.git";
    struct Case {
        const char* name;
        ReadUrlSource source;
        std::string read_url;
        ReadUrlOrigin origin;
    };
    const std::vector<Case> cases = {
        {"no remote", {true, std::nullopt, protocol::UrlScheme::Manifest}, https, ReadUrlOrigin::Committed},
        {"push URL in the other form", {true, git::GitRemote{"origin", https, ssh}, {}}, ssh, ReadUrlOrigin::LivePush},
        {"no push URL", {true, git::GitRemote{"origin", https, std::nullopt}, {}}, https, ReadUrlOrigin::LivePush},
        {"unrelated push URL", {true, git::GitRemote{"origin", ssh, "https://example.com/x.git"}, {}}, ssh,
         ReadUrlOrigin::LiveFetch},
        {"unrelated URLs", {true, git::GitRemote{"origin", "https://example.com/x.git", std::nullopt}, {}}, https,
         ReadUrlOrigin::Committed},
        {"not cloned, ssh preferred", {false, std::nullopt, protocol::UrlScheme::Ssh}, ssh, ReadUrlOrigin::Derived},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select_read_url(https, c.source), std::make_pair(c.read_url, c.origin));
    }
    // Asking for SSH does not rewrite this address, unlike the one in the last case above: it
    // comes back as it was, still marked as derived.
    EXPECT_EQ(select_read_url("https://example.com/x.git", {false, std::nullopt, protocol::UrlScheme::Ssh}),
              std::make_pair(std::string("https://example.com/x.git"), ReadUrlOrigin::Derived));
}

TEST(TagNames, AdvertisedTagsAndTagErrors) {
    EXPECT_EQ(remote_tag_name("refs/tags/v1.0"), "v1.0");
    // The suffix marks the object an annotated tag points to. The tag is also advertised under its
    // plain name, so accepting both would list it twice.
    EXPECT_EQ(remote_tag_name("refs/tags/v1.0^{}"), std::nullopt);
    EXPECT_EQ(remote_tag_name("refs/heads/main"), std::nullopt);
    EXPECT_EQ(remote_tag_name("HEAD"), std::nullopt);

    // The member's id and path are moved into the message and the id field is cleared. Only the
    // code for an invalid request becomes TagInvalid here; the Git failure below keeps its own.
    const model::ModelError invalid =
        tag_error(model::ModelError(ErrorCode::InvalidRequest, "bad").with_member("mem_a", "a"));
    EXPECT_EQ(invalid.code(), ErrorCode::TagInvalid);
    EXPECT_EQ(invalid.message(), "member 'mem_a' at 'a': bad");
    EXPECT_FALSE(invalid.member_id().has_value());
    const model::ModelError other = tag_error(model::ModelError(ErrorCode::GitCommandFailed, "git tag failed: x"));
    EXPECT_EQ(other.code(), ErrorCode::GitCommandFailed);
}

}  // namespace
}  // namespace qvt::commands::publish
