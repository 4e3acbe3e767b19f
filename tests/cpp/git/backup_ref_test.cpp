// Backup refs checked against `git` itself: what exists, where it points, and its reflog.

#include <gtest/gtest.h>

#include <filesystem>

#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitFixture;

// Has the accepted shape refs/qvt/merge/<merge>/<target>/head, with m1 and mem_a in the two free
// places.
const std::string kRef = "refs/qvt/merge/m1/mem_a/head";

// The ref's target as `git` reads it, or empty when it does not exist.
std::string git_ref(const GitFixture& repo, const std::string& name) {
    // try_git hands back the exit code, so a missing ref can be told from a found one. The first
    // line is read only after exit code 0, when rev-parse has printed an id.
    const auto shown = repo.try_git({"rev-parse", "--verify", "-q", name});
    return shown.exit_code == 0 ? lines_of(shown.output).front() : std::string();
}

// A repository whose branch main is attached and stands at second, with first as its parent. Tests
// rely on that position: t.second is the true HEAD and t.first is an id main has already left.
struct TwoCommits {
    GitFixture repo;
    std::string first;
    std::string second;
    TwoCommits() {
        // Git keeps a reflog of refs outside refs/heads only when asked; the tests read it to see
        // each write and its message.
        repo.git({"config", "core.logAllRefUpdates", "always"});
        first = repo.commit_file("a.txt", "one\n", "one");
        second = repo.commit_file("a.txt", "two\n", "two");
    }
};

TEST(BackupRef, NamesAndCommitTexts) {
    TwoCommits t;
    const std::string name_refusal = "preservation ref must be a valid 'refs/qvt/merge/<merge>/<target>/head' name";
    // In order: a wrong last part, a name outside the preservation prefix, a space in the merge
    // part, nothing after the prefix, and "..", which git forbids in ref names. The target passed
    // along is a real commit, so the name alone causes the refusal.
    for (const std::string bad : {"refs/qvt/merge/m1/mem_a/tail", "refs/heads/x", "refs/qvt/merge/m 1/a/head",
                                  "refs/qvt/merge/", "refs/qvt/merge/m1/a..b/head"}) {
        const auto refused = backend().create_backup_ref(t.repo.str(), bad, t.first);
        ASSERT_FALSE(refused.has_value()) << bad;
        expect_error(refused.error(), ErrorCode::InvalidRequest, name_refusal);
    }
    std::string upper = t.first;
    for (char& c : upper) {
        // The cast matters because toupper is undefined for negative char values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The reason text begins with PreservationEvidenceMismatch, but the code on the error is
    // InvalidRequest. Upper case and a length of 39 instead of 40 get the same reason.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {upper, "PreservationEvidenceMismatch: preservation target id is not complete lowercase sha1"},
        {t.first.substr(0, 39), "PreservationEvidenceMismatch: preservation target id is not complete lowercase sha1"},
    };
    for (const auto& [text, reason] : texts) {
        const auto refused = backend().create_backup_ref(t.repo.str(), kRef, text);
        ASSERT_FALSE(refused.has_value()) << text;
        expect_error(refused.error(), ErrorCode::InvalidRequest, "invalid preservation target '" + text + "': " + reason);
    }
    // A well-formed id that names no commit is libgit2's failure.
    const auto unknown = backend().create_backup_ref(t.repo.str(), kRef, std::string(40, 'e'));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), ErrorCode::GitCommandFailed);
    // Covers the refusals above that used kRef: none of them may leave a ref behind.
    EXPECT_EQ(git_ref(t.repo, kRef), "");
}

// Creation may be repeated with the same target, as after an interrupted run, and the repeat must
// not write. A different target is refused and the ref stays where it was.
TEST(BackupRef, UnlockedCreationIsWrittenOnceAndRefusesAnotherTarget) {
    TwoCommits t;
    const GitBackupRef made = QVT_ASSERT_OK(backend().create_backup_ref(t.repo.str(), kRef, t.first));
    EXPECT_EQ(made, (GitBackupRef{kRef, t.first}));
    EXPECT_EQ(git_ref(t.repo, kRef), t.first);
    EXPECT_EQ(t.repo.git({"reflog", "show", "--format=%gs", kRef}), "qvt merge preservation");

    EXPECT_EQ(QVT_ASSERT_OK(backend().create_backup_ref(t.repo.str(), kRef, t.first)), made);
    // One reflog entry after two calls proves that the second call wrote nothing, which comparing
    // the targets alone could not show.
    EXPECT_EQ(lines_of(t.repo.git({"reflog", "show", "--format=%gs", kRef})).size(), 1U) << "a repeat wrote again";

    const auto moved = backend().create_backup_ref(t.repo.str(), kRef, t.second);
    ASSERT_FALSE(moved.has_value());
    expect_error(moved.error(), ErrorCode::MergeDrift,
                 "preservation ref '" + kRef + "' points to '" + t.first + "' instead of '" + t.second + "'");
    EXPECT_EQ(git_ref(t.repo, kRef), t.first);

    // main stands at t.second, so following this symbolic ref would give the very commit asked for
    // below. The refusal shows that the ref itself is examined and not what it resolves to.
    t.repo.git({"symbolic-ref", kRef, "refs/heads/main"});
    const auto symbolic = backend().create_backup_ref(t.repo.str(), kRef, t.second);
    ASSERT_FALSE(symbolic.has_value());
    expect_error(symbolic.error(), ErrorCode::MergeDrift,
                 "preservation ref '" + kRef + "' points to 'a symbolic ref' instead of '" + t.second + "'");
}

TEST(BackupRef, CheckedCreationNeedsThePersistedAttachedHead) {
    const std::string head_moved = "preservation action no longer has its persisted attached HEAD";
    // The ids do not exist until a repository is built inside the loop, so a case names a commit
    // by its place and pick turns that into an id.
    enum class Which { First, Second };
    struct Case {
        std::string name;
        std::vector<std::string> arrange;  // a git command, or nothing
        std::string branch;
        Which head;
        Which backup;
        ErrorCode code;
        std::string message;
    };
    // The first two cases leave HEAD at the recorded commit and change just how it is attached. In
    // the third, head and backup agree on first while main stands at second, so the stale HEAD is
    // what is left to refuse. In the fourth, HEAD is stale as well, yet the message speaks of the
    // backup target: the two given ids are compared before the stale HEAD is reported.
    const std::vector<Case> cases = {
        {"detached HEAD", {"checkout", "-q", "--detach"}, "main", Which::Second, Which::Second,
         ErrorCode::PreservationEvidenceMismatch, head_moved},
        {"HEAD on another branch", {"checkout", "-q", "-b", "other"}, "main", Which::Second, Which::Second,
         ErrorCode::PreservationEvidenceMismatch, head_moved},
        {"branch moved since persisted", {}, "main", Which::First, Which::First,
         ErrorCode::PreservationEvidenceMismatch, head_moved},
        {"backup differs from the persisted HEAD", {}, "main", Which::First, Which::Second,
         ErrorCode::PreservationEvidenceMismatch, "backup-ref target differs from its persisted attached HEAD"},
        {"unusable branch", {}, "a..b", Which::Second, Which::Second, ErrorCode::InvalidRequest,
         "invalid preservation branch 'a..b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since a checkout from one case would change where HEAD stands
        // for the next.
        TwoCommits t;
        if (!c.arrange.empty()) {
            t.repo.git(c.arrange);
        }
        const auto pick = [&](Which which) { return which == Which::First ? t.first : t.second; };
        const auto refused =
            backend().create_backup_ref_checked(t.repo.str(), {c.branch, pick(c.head)}, kRef, pick(c.backup));
        ASSERT_FALSE(refused.has_value());
        expect_error(refused.error(), c.code, c.message);
        // A refusal must come before the write, so the ref has to be absent whichever check
        // failed.
        EXPECT_EQ(git_ref(t.repo, kRef), "") << "a refused creation wrote the ref";
    }
}

TEST(BackupRef, CheckedCreationWritesOnceUnderItsLocks) {
    TwoCommits t;
    const GitBackupRef made =
        QVT_ASSERT_OK(backend().create_backup_ref_checked(t.repo.str(), {"main", t.second}, kRef, t.second));
    EXPECT_EQ(made, (GitBackupRef{kRef, t.second}));
    EXPECT_EQ(git_ref(t.repo, kRef), t.second);
    EXPECT_EQ(t.repo.git({"reflog", "show", "--format=%gs", kRef}), "qvt merge preservation");
    EXPECT_EQ(QVT_ASSERT_OK(backend().create_backup_ref_checked(t.repo.str(), {"main", t.second}, kRef, t.second)),
              made);
    // The repeat is accepted without a second write, as for the unlocked creation.
    EXPECT_EQ(lines_of(t.repo.git({"reflog", "show", "--format=%gs", kRef})).size(), 1U);

    // A ref already elsewhere is the persisted action's mismatch, not drift.
    const std::string other = "refs/qvt/merge/m1/mem_b/head";
    // The head and backup ids given below agree with the repository, so the ref's old position is
    // the one thing wrong.
    t.repo.git({"update-ref", other, t.first});
    const auto elsewhere = backend().create_backup_ref_checked(t.repo.str(), {"main", t.second}, other, t.second);
    ASSERT_FALSE(elsewhere.has_value());
    expect_error(elsewhere.error(), ErrorCode::PreservationEvidenceMismatch,
                 "preservation ref '" + other + "' points to '" + t.first + "' instead of persisted target '" +
                     t.second + "'");

    // Another writer holding the branch's lock keeps the creation from happening at all.
    const std::string third = "refs/qvt/merge/m1/mem_c/head";
    // Git guards a loose ref with a file of the same name plus ".lock", and a writer that finds
    // this file must not go on.
    const std::filesystem::path lock = t.repo.path() / ".git/refs/heads/main.lock";
    qvt::test::write_file(lock, t.second + "\n");
    const auto locked = backend().create_backup_ref_checked(t.repo.str(), {"main", t.second}, third, t.second);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(git_ref(t.repo, third), "");
    std::filesystem::remove(lock);
    // A HEAD.lock left behind by the refused call would block later commands that update HEAD.
    EXPECT_FALSE(std::filesystem::exists(t.repo.path() / ".git/HEAD.lock")) << "the HEAD lock was not released";
}

TEST(BackupRef, DeletionIsCheckedAndRepeatable) {
    TwoCommits t;
    t.repo.git({"update-ref", kRef, t.first});
    // The ref is at first while the caller recorded second, so deleting it would drop a position
    // the caller does not know of.
    const auto moved = backend().delete_backup_ref_checked(t.repo.str(), kRef, t.second);
    ASSERT_FALSE(moved.has_value());
    expect_error(moved.error(), ErrorCode::MergeDrift,
                 "preservation ref '" + kRef + "' no longer points to recorded commit '" + t.second + "'");
    EXPECT_EQ(git_ref(t.repo, kRef), t.first);

    QVT_ASSERT_OK(backend().delete_backup_ref_checked(t.repo.str(), kRef, t.first));
    EXPECT_EQ(git_ref(t.repo, kRef), "");
    // The ref is already gone. Success here lets a caller repeat a deletion without finding out
    // whether the earlier one got through.
    QVT_ASSERT_OK(backend().delete_backup_ref_checked(t.repo.str(), kRef, t.first));
    // The recorded commit need not exist any more for an absent ref.
    QVT_ASSERT_OK(backend().delete_backup_ref_checked(t.repo.str(), kRef, std::string(40, 'e')));
    // The ref is absent here too, but a malformed id is refused all the same, so absence does not
    // excuse bad input.
    const auto malformed = backend().delete_backup_ref_checked(t.repo.str(), kRef, "abc");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().code(), ErrorCode::InvalidRequest);
}

TEST(BackupRef, ObservationHasThreeOutcomes) {
    TwoCommits t;
    EXPECT_EQ(QVT_ASSERT_OK(backend().observe_direct_ref(t.repo.str(), kRef)), GitDirectRefObservation::absent());
    t.repo.git({"update-ref", kRef, t.first});
    EXPECT_EQ(QVT_ASSERT_OK(backend().observe_direct_ref(t.repo.str(), kRef)),
              GitDirectRefObservation::direct(t.first));
    // It resolves to an existing commit through main, yet the answer is not_direct instead of that
    // commit: the ref is not followed.
    t.repo.git({"symbolic-ref", "refs/qvt/other", "refs/heads/main"});
    EXPECT_EQ(QVT_ASSERT_OK(backend().observe_direct_ref(t.repo.str(), "refs/qvt/other")),
              GitDirectRefObservation::not_direct());
}

}  // namespace
}  // namespace qvt::git::test
