// Preservation stashes, checked against `git stash list` and the checkout left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "filesystem/native.hpp"
#include "git/merge/preservation.hpp"
#include "git_test_env.hpp"
#include "support/forwarding_git.hpp"

namespace qvt::git::test {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using qvt::test::GitFixture;

// Gives one line per entry, newest first, as the stash commit's id, a space and the ref-log
// subject, for example `<oid> On main: mine`. The list is read through the ref log of
// `refs/stash`, so a stash that no log entry names does not show up here.
std::vector<std::string> git_stashes(const GitFixture& repo) {
    return lines_of(repo.git({"stash", "list", "--format=%H %gs"}));
}

// Captures the preimage hash that the checked form compares with the checkout. `include_untracked`
// has to agree with the flag in the inputs the hash goes into. A failed capture is recorded as a
// test failure and yields an empty string instead of ending the test; the error is read only then,
// since gtest evaluates the streamed text only when the expectation fails.
std::string digest(const GitFixture& repo, bool include_untracked) {
    auto captured = backend().preservation_image(repo.str(), include_untracked);
    EXPECT_TRUE(captured.has_value()) << captured.error().display();
    return captured ? captured->preimage_sha256 : std::string();
}

// Both forms sign the stash commits at the caller's time, so that one work stashed again at the
// same time is the same stash commit.
TEST(PreservationStash, BothFormsSignAtTheCallersTime) {
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        GitFixture repo;
        const std::string head = repo.commit_file("a.txt", "a\n", "one");
        std::vector<std::string> made;
        // Both runs build the same work on the same base commit, so tree, parents, message and
        // identity are equal and the commit time is the one thing left that could make the ids
        // differ.
        for (int run = 0; run < 2; ++run) {
            repo.write("a.txt", "work\n");
            repo.write("new.txt", "untracked\n");
            // The time is in milliseconds while git stores whole seconds: 1700000000999 has to
            // become 1700000000, and the 999 would expose rounding up to 1700000001.
            const auto stashed = checked ? backend().stash_for_merge_preservation_checked(
                                               repo.str(), {"main", head, digest(repo, true), "p1", true, 1700000000999})
                                         : backend().stash_for_merge_preservation(repo.str(), {"p1", true, 1700000000999});
            made.push_back(QVT_ASSERT_OK(stashed).oid);
            EXPECT_EQ(repo.git({"log", "-1", "--format=%ct %at", "stash@{0}"}), "1700000000 1700000000");
            // Without the drop, the second run would meet the first run's stash under the id `p1`
            // and would no longer be making a stash of its own.
            repo.git({"stash", "drop", "-q"});
        }
        EXPECT_EQ(made[0], made[1]);
    }
}

// git's stash writes its ref-log entry whatever `core.logAllRefUpdates` says; without it
// `git stash list` shows nothing and git's next stash leaves this one on no ref.
TEST(PreservationStash, EveryStashIsListedWithoutRefLogsConfigured) {
    const struct {
        const char* name;
        // Takes the head commit for the checked form's sake; the other two ignore it. The common
        // signature lets one loop drive three entry points whose inputs differ.
        std::function<Result<GitStashPushResult>(const GitFixture&, const std::string&)> stash;
        const char* message;
    } cases[] = {
        {"the unlocked preservation",
         [](const GitFixture& repo, const std::string&) {
             // The preservation forms build the message from the id, `p1` becoming `qvt:stash_p1:
             // merge preservation`, while the member stash below hands over its whole message.
             return backend().stash_for_merge_preservation(repo.str(), {"p1", true, 1700000000123});
         },
         "qvt:stash_p1: merge preservation"},
        {"the checked preservation",
         [](const GitFixture& repo, const std::string& head) {
             return backend().stash_for_merge_preservation_checked(
                 repo.str(), {"main", head, digest(repo, true), "p1", true, 1700000000123});
         },
         "qvt:stash_p1: merge preservation"},
        {"the member stash",
         [](const GitFixture& repo, const std::string&) {
             return backend().stash_push(repo.str(), "qvt:stash_s: workspace stash", {true, false, false, 1700000000123});
         },
         "qvt:stash_s: workspace stash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        const std::string head = repo.commit_file("a.txt", "a\n", "one");
        // Has to be set before the stash is made: with it off, git creates no ref log for an
        // ordinary reference update, so an entry appears only if the stash code writes it
        // regardless.
        repo.git({"config", "core.logAllRefUpdates", "false"});
        repo.write("a.txt", "work\n");
        repo.write("new.txt", "untracked\n");
        const GitStashPushResult made = QVT_ASSERT_OK(c.stash(repo, head));
        // Comparing the whole list also proves that there is exactly one entry, and that its
        // subject has the `On main: ` prefix git gives a stash with a message.
        EXPECT_EQ(git_stashes(repo), std::vector<std::string>{made.oid + " On main: " + c.message});
        // A second stash, made by git itself, moves `refs/stash` on to the user's work. From then
        // on the first stash is reachable only through its log entry.
        repo.write("a.txt", "the user's\n");
        repo.git({"stash", "push", "-q", "-m", "mine"});
        // Entry 0 is now the user's stash and entry 1 the one made above. If the log had lost it,
        // `at(1)` would throw and the test would fail rather than read past the end.
        EXPECT_EQ(lines_of(repo.git({"stash", "list", "--format=%H"})).at(1), made.oid);
    }
}

// The id becomes part of the stash message by which a later call finds the stash again, so both
// forms refuse an id with a character they do not accept before they look at the work.
TEST(PreservationStash, IdentifiersAreCheckedByBothForms) {
    GitFixture repo;
    const std::string head = repo.commit_file("a.txt", "a\n", "one");
    // The checkout is clean throughout this loop, which both forms also refuse, but with other
    // codes. Getting `InvalidRequest` therefore shows that the id is judged first.
    for (const std::string bad : {"", "a/b", "p 1", "p:1"}) {
        const auto unlocked = backend().stash_for_merge_preservation(repo.str(), {bad, false, 1700000000123});
        ASSERT_FALSE(unlocked.has_value()) << bad;
        expect_error(unlocked.error(), ErrorCode::InvalidRequest, "invalid merge preservation id '" + bad + "'");
        const auto checked = backend().stash_for_merge_preservation_checked(repo.str(), {"main", head, "", bad, false, 1700000000123});
        ASSERT_FALSE(checked.has_value()) << bad;
        EXPECT_EQ(checked.error().code(), ErrorCode::InvalidRequest);
    }
    repo.write("a.txt", "work\n");
    // Letters, digits, dot, underscore and hyphen are accepted, and they reach the message
    // unchanged.
    const GitStashPushResult made = QVT_ASSERT_OK(backend().stash_for_merge_preservation(repo.str(), {"a.b_c-9", false, 1700000000123}));
    EXPECT_EQ(made.message, "qvt:stash_a.b_c-9: merge preservation");
    EXPECT_EQ(git_stashes(repo), std::vector<std::string>{made.oid + " On main: qvt:stash_a.b_c-9: merge preservation"});
}

// Walks the unlocked form through its outcomes in one repository, each step relying on the state
// the last one left: nothing to stash, a stash made, a repeat that finds it, and new work on top
// of it. This form is given no preimage, so a repeat is recognised by the id in the stash list and
// by a checkout without work.
TEST(PreservationStash, UnlockedFormStashesOnceAndRefusesNewWork) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write("new.txt", "untracked\n");
    // The only work is an untracked file and the flag leaves untracked files out, so nothing is
    // eligible. The same call with the flag set succeeds below.
    const auto nothing = backend().stash_for_merge_preservation(repo.str(), {"p1", false, 1700000000123});
    ASSERT_FALSE(nothing.has_value());
    expect_error(nothing.error(), ErrorCode::MergeRecoveryRequired,
                 "repository has no eligible staged, unstaged, or untracked work to preserve");
    EXPECT_TRUE(git_stashes(repo).empty());

    const GitStashPushResult made = QVT_ASSERT_OK(backend().stash_for_merge_preservation(repo.str(), {"p1", true, 1700000000123}));
    EXPECT_FALSE(fs::exists(repo.path() / "new.txt"));
    // The checkout is clean now, which by itself would be the "no eligible work" error above. The
    // existing stash of the id turns it into a success that returns the same commit.
    EXPECT_EQ(QVT_ASSERT_OK(backend().stash_for_merge_preservation(repo.str(), {"p1", true, 1700000000123})).oid, made.oid);
    EXPECT_EQ(git_stashes(repo).size(), 1U) << "a repeat stashed again";

    // With a stash of `p1` already there, fresh work can be neither added to it nor put in a
    // second stash of the same id, so the call answers with drift and leaves the list at one
    // entry.
    repo.write("a.txt", "new work\n");
    const auto drift = backend().stash_for_merge_preservation(repo.str(), {"p1", true, 1700000000123});
    ASSERT_FALSE(drift.has_value());
    expect_error(drift.error(), ErrorCode::MergeDrift,
                 "repository contains new work after preservation stash '" + made.oid + "'");
    EXPECT_EQ(git_stashes(repo).size(), 1U);
}

// Two states the unlocked form cannot resolve by itself: an unfinished merge, and two stashes that
// both claim the id.
TEST(PreservationStash, UnlockedFormRefusesConflictsAndTwoStashesOfOneId) {
    GitFixture conflicted;
    conflicted.commit_file("f.txt", "base\n", "base");
    conflicted.git({"checkout", "-q", "-b", "side"});
    conflicted.commit_file("f.txt", "side\n", "side");
    conflicted.git({"checkout", "-q", "main"});
    conflicted.commit_file("f.txt", "main\n", "main");
    // Both branches changed the same line of `f.txt`, so the merge stops with a nonzero exit,
    // leaving unresolved entries in the index and the merge still in progress.
    EXPECT_NE(conflicted.try_git({"merge", "-q", "side"}).exit_code, 0);
    const auto refused = backend().stash_for_merge_preservation(conflicted.str(), {"p1", true, 1700000000123});
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), ErrorCode::MergeRecoveryRequired,
                 "merge preservation requires a clean integration state and an index without unresolved entries");

    GitFixture twice;
    twice.commit_file("a.txt", "a\n", "one");
    // Plain git makes both stashes with the message the form would compose for `p1`, so the match
    // rests on the message alone. Each push resets `a.txt`, so the checkout is clean at the call
    // and the refusal comes from the duplicate, not from pending work.
    for (const std::string contents : {"x\n", "y\n"}) {
        twice.write("a.txt", contents);
        twice.git({"stash", "push", "-q", "-m", "qvt:stash_p1: merge preservation"});
    }
    const auto two = backend().stash_for_merge_preservation(twice.str(), {"p1", false, 1700000000123});
    ASSERT_FALSE(two.has_value());
    expect_error(two.error(), ErrorCode::MergeRecoveryRequired, "multiple native stashes use preservation id 'stash_p1'");
}

// Follows one persisted action through its first run, a repeat, and a repeat after new work. The
// same inputs serve all three calls, as they would for a caller that stored them before the first
// attempt.
TEST(PreservationStash, CheckedFormWritesOnceForThePersistedPreimage) {
    GitFixture repo;
    const std::string head = repo.commit_file("a.txt", "a\n", "one");
    repo.write("a.txt", "work\n");
    repo.write("new.txt", "untracked\n");
    // Must be captured while the work is still in place; after the stash the checkout has a
    // different preimage, and the repeat below can then be matched only through the stash itself.
    const std::string persisted = digest(repo, true);
    const GitCheckedPreservationInputs inputs{"main", head, persisted, "p1", true, 1700000000123};
    const GitStashPushResult made = QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(repo.str(), inputs));
    EXPECT_EQ(git_stashes(repo), std::vector<std::string>{made.oid + " On main: qvt:stash_p1: merge preservation"});
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(repo.path() / "new.txt"));
    // Its answer carries the checkout it left, exactly as a capture of it reads it now.
    const GitPreservationImage left = QVT_ASSERT_OK(backend().preservation_image(repo.str(), true));
    EXPECT_FALSE(left.staged || left.unstaged || left.untracked);
    // The answer holds an optional image, so the comparison fails both for a missing image and for
    // one that differs from the fresh capture.
    EXPECT_EQ(made.left, std::optional<GitPreservationImage>(left));
    // A repeat after a crash right after the write finds the finished step, and the same checkout.
    const GitStashPushResult again = QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(repo.str(), inputs));
    EXPECT_EQ(again.oid, made.oid);
    EXPECT_EQ(again.left, std::optional<GitPreservationImage>(left));
    EXPECT_EQ(git_stashes(repo).size(), 1U);
    // Work that appeared since makes the finished stash disagree with the checkout.
    repo.write("a.txt", "later\n");
    // The unlocked form reports new work as `MergeDrift`; the checked form reports it as evidence
    // that no longer fits the persisted action.
    const auto later = backend().stash_for_merge_preservation_checked(repo.str(), inputs);
    ASSERT_FALSE(later.has_value());
    expect_error(later.error(), ErrorCode::PreservationEvidenceMismatch,
                 "native preservation stash is missing, duplicated, or disagrees with the persisted action");
}

// A stop inside the checked stash once its stash is recorded leaves the checkout between the work
// and the base commit: some files already reset, the rest as the stash holds them, or the reference
// behind the log entry that lists the stash. The repeat takes that as its own step and finishes it,
// one stash in git's list and the checkout clean; a checkout holding anything more is refused with
// nothing written.
TEST(PreservationStash, CheckedFormFinishesTheResetAStopCutShort) {
    const struct {
        const char* name;
        // From the stash made and its checkout reset, puts back what the stop left.
        std::function<void(const GitFixture&)> left;
        // Whether the repeat has to complete the reset; when false it has to refuse and leave
        // status and stash list as they were.
        bool finished;
        // The paths the checkout holds otherwise than the stash or its base.
        std::vector<std::string> beside = {};
    } cases[] = {
        {"an untracked file not yet removed",
         [](const GitFixture& repo) { repo.write("new.txt", "untracked\n"); }, true},
        {"the index not yet written, one file not yet reset",
         [](const GitFixture& repo) {
             // The stash's second parent is the commit of the index, so this loads the staged
             // `b.txt` back while the files stay reset. Writing `b.txt` then makes it the one file
             // still holding the stashed work, with `a.txt` already at its base.
             repo.git({"read-tree", "stash@{0}^2"});
             repo.write("b.txt", "staged\n");
         },
         true},
        {"the reference not yet moved, its first entry logged",
         [](const GitFixture& repo) {
             // The apply has to come first, because `stash@{0}` no longer resolves once the
             // reference file is gone. Removing only that file keeps the log, so the entry is left
             // without its reference.
             repo.git({"stash", "apply", "-q", "--index"});
             fs::remove(repo.path() / ".git" / "refs" / "stash");
         },
         true},
        {"the reference left on the user's own stash",
         [](const GitFixture& repo) {
             // The log still lists the new stash on top, while the reference is put back to the
             // older one, `stash@{1}`, as if the stop fell between the log entry and the move of
             // the reference.
             repo.git({"stash", "apply", "-q", "--index"});
             qvt::test::write_file(repo.path() / ".git" / "refs" / "stash",
                                   repo.git({"rev-parse", "stash@{1}"}));
         },
         true},
        {"a file changed since the stop", [](const GitFixture& repo) { repo.write("a.txt", "changed since\n"); }, false,
         {"a.txt"}},
        {"a file made since the stop", [](const GitFixture& repo) { repo.write("later.txt", "later\n"); }, false,
         {"later.txt"}},
        {"a file staged since the stop, another not yet reset",
         [](const GitFixture& repo) {
             // The apply puts back everything the stash holds, so `a.txt` counts as merely not yet
             // reset. `b.txt` is then staged with contents that are neither the base's `b` nor the
             // stash's `staged`, and it alone is reported.
             repo.git({"stash", "apply", "-q", "--index"});
             repo.write("b.txt", "staged again\n");
             repo.git({"add", "b.txt"});
         },
         false, {"b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.commit_file("b.txt", "b\n", "zero");
        const std::string head = repo.commit_file("a.txt", "a\n", "one");
        // The extra setup is chosen by the words "user's own" in the case name. Renaming that case
        // without them would leave no `stash@{1}` for its lambda to resolve.
        const bool with_users_stash = std::string_view(c.name).find("user's own") != std::string_view::npos;
        if (with_users_stash) {
            // The push resets `a.txt` to the base, so this case goes on with the same work as the
            // others and differs only in having an older stash below.
            repo.write("a.txt", "mine\n");
            repo.git({"stash", "push", "-q", "-m", "mine"});
        }
        repo.write("a.txt", "work\n");
        repo.write("b.txt", "staged\n");
        repo.git({"add", "b.txt"});
        repo.write("new.txt", "untracked\n");
        const GitCheckedPreservationInputs inputs{"main", head, digest(repo, true), "p1", true, 1700000000123};
        const GitStashPushResult made = QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(repo.str(), inputs));
        // Read before the stop is staged, since some cases damage the reference behind the list;
        // the repeat has to bring back exactly this list.
        const std::vector<std::string> listed = git_stashes(repo);
        c.left(repo);
        const std::string status = repo.git({"status", "--porcelain", "--untracked-files=all"});
        // Asked before the repeat, which would clear the leftovers. For a case that can be
        // finished the expected answer is an empty list, which differs from an empty optional.
        const auto beside = backend().paths_beside_preservation_stash(repo.str(), made.oid);
        EXPECT_EQ(QVT_ASSERT_OK(beside), std::optional<std::vector<std::string>>(c.beside));

        const auto again = backend().stash_for_merge_preservation_checked(repo.str(), inputs);
        if (!c.finished) {
            ASSERT_FALSE(again.has_value());
            expect_error(again.error(), ErrorCode::PreservationEvidenceMismatch,
                         "native preservation stash is missing, duplicated, or disagrees with the persisted action");
            // The status was read after the case changed the checkout, so equality means the
            // refusal undid neither the user's change nor the half-done reset.
            EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), status);
            EXPECT_EQ(git_stashes(repo), listed);
            continue;
        }
        EXPECT_EQ(QVT_ASSERT_OK(again).oid, made.oid);
        EXPECT_EQ(git_stashes(repo), listed);
        // The list comes from the log, so the reference is checked separately: in two cases it was
        // removed or pointed elsewhere, and the repeat has to move it to the stash.
        EXPECT_EQ(repo.git({"rev-parse", "refs/stash"}), made.oid);
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        // And git gives the work back whole from the one stash.
        repo.git({"stash", "pop", "-q", "--index"});
        EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "work\n");
        EXPECT_EQ(qvt::test::read_file(repo.path() / "new.txt"), "untracked\n");
        // Only `b.txt` was staged before the stash. `a.txt` coming back staged as well would mean
        // the stash had merged the index into the work tree's state.
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "b.txt");
    }
}

// The stash keeps each changed file as `git add` stages it: bytes no filter can reach are kept as
// they are, however many reads they take; a file an attribute or the configuration converts is kept
// converted, and the reset after it writes the committed file back through the same filters.
TEST(PreservationStash, CheckedFormKeepsEachFileAsGitStagesIt) {
    std::string large;
    // Adds lines until the text reaches 200 KiB, that is 204800 bytes. The CRLF ends make any
    // unwanted line-end conversion change the blob's id.
    for (int line = 0; large.size() < (std::size_t{200} << 10); ++line) large += "line " + std::to_string(line) + "\r\n";
    const struct {
        const char* name;
        const char* attributes;  // committed as .gitattributes; none when null
        const char* autocrlf;    // the repository's core.autocrlf; unset when null
        bool attributes_deleted;  // the work tree's .gitattributes removed beside the edit
        // What `a.txt` is edited to. The contents `b` and a newline have the same two bytes'
        // length as the committed file, so size alone cannot reveal that edit.
        std::string contents;
        const char* reset_to;  // the committed file as the reset after the stash writes it back
    } cases[] = {
        {"no filter, line ends kept", nullptr, nullptr, false, "work\r\nmore\r\n", "a\n"},
        {"no filter, many reads long", nullptr, nullptr, false, large, "a\n"},
        {"no filter, an edit of the same size", nullptr, nullptr, false, "b\n", "a\n"},
        {"an attribute converting line ends", "*.txt text eol=crlf\n", nullptr, false, "work\r\nmore\r\n", "a\r\n"},
        {"an attribute file the reset writes back", "*.txt text eol=crlf\n", nullptr, true, "work\r\nmore\r\n",
         "a\r\n"},
        {"core.autocrlf converting line ends", nullptr, "true", false, "work\r\nmore\r\n", "a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        if (c.autocrlf != nullptr) {
            // Set before the first commit, so that every later add and checkout in this repository
            // runs under the same conversion.
            repo.git({"config", "core.autocrlf", c.autocrlf});
        }
        if (c.attributes != nullptr) {
            // Committed before `a.txt`, so the head passed to the stash contains the attributes
            // and the reset can restore them.
            repo.commit_file(".gitattributes", c.attributes, "attributes");
        }
        const std::string head = repo.commit_file("a.txt", "a\n", "one");
        repo.write("a.txt", c.contents);
        // Taken before the attribute file goes: `git add` then reads the one in the index.
        const std::string staged_as = repo.git({"hash-object", "a.txt"});
        if (c.attributes_deleted) {
            // The deletion is itself part of the work to stash. The reset then has to restore the
            // attribute file and still write `a.txt` with CRLF, although the rule was absent from
            // the work tree when it began.
            fs::remove(repo.path() / ".gitattributes");
        }
        const GitCheckedPreservationInputs inputs{"main", head, digest(repo, true), "p1", true, 1700000000123};
        QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(repo.str(), inputs));
        // Names the blob in the stash commit's own tree. `hash-object` with a path applies that
        // path's filters, so with `eol=crlf` both ids are those of `work` and `more` with LF ends.
        EXPECT_EQ(repo.git({"rev-parse", "stash@{0}:a.txt"}), staged_as);
        // Compares raw bytes: the committed blob holds `a` with LF, and a converting case must
        // find it written as CRLF.
        EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), c.reset_to);
        if (c.attributes != nullptr) {
            EXPECT_EQ(qvt::test::read_file(repo.path() / ".gitattributes"), c.attributes);
        }
        // A file written back without its filter, or an index entry that does not fit it, could
        // show as modified here.
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    }
}

// Each case changes one thing between the capture of the preimage and the call, and names the
// message that belongs to it, so a check that fires for another reason fails the test too.
TEST(PreservationStash, CheckedFormRefusesWhatChangedSinceThePreimageAndWritesNothing) {
    struct Case {
        std::string name;
        // Runs after the digest is taken and before the stash is asked for, in the gap where a
        // persisted action can go stale.
        std::function<void(const GitFixture&)> after_digest;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"file edited", [](const GitFixture& r) { r.write("a.txt", "edited again\n"); },
         "preservation checkout no longer matches the persisted stash preimage"},
        {"file made executable",
         [](const GitFixture& r) {
             // The contents stay the same, so only the file's mode can make the preimage differ.
             fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         },
         "preservation checkout no longer matches the persisted stash preimage"},
        {"HEAD moved", [](const GitFixture& r) { r.commit_file("b.txt", "b\n", "two"); },
         "preservation action no longer has its persisted attached HEAD"},
        {"work gone", [](const GitFixture& r) { r.git({"checkout", "--", "a.txt"}); },
         "repository has no eligible work matching the persisted stash action"},
        {"a merge in progress",
         [](const GitFixture& r) { qvt::test::write_file(r.path() / ".git/MERGE_HEAD", r.rev("HEAD") + "\n"); },
         "preservation stash no longer has a clean native Git state"},
        {"a preservation stash of the id with other work",
         [](const GitFixture& r) {
             // Git stashes other contents under the message of `p1`, then `a.txt` is set back to
             // the contents the digest was taken from. The checkout therefore matches the preimage
             // and only the existing stash disagrees.
             r.write("a.txt", "other\n");
             r.git({"stash", "push", "-q", "-m", "qvt:stash_p1: merge preservation"});
             r.write("a.txt", "work\n");
         },
         "native preservation stash is missing, duplicated, or disagrees with the persisted action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        const std::string head = repo.commit_file("a.txt", "a\n", "one");
        repo.write("a.txt", "work\n");
        const std::string persisted = digest(repo, false);
        c.after_digest(repo);
        // Both snapshots are taken after the case made its change, so they hold the state the
        // refusal must leave. Porcelain v2 also prints modes and object ids, which makes a change
        // to the index visible that the short form could hide.
        const std::vector<std::string> stashes_before = git_stashes(repo);
        const std::string status_before = repo.git({"status", "--porcelain=v2"});
        const auto refused =
            backend().stash_for_merge_preservation_checked(repo.str(), {"main", head, persisted, "p1", false, 1700000000123});
        ASSERT_FALSE(refused.has_value());
        expect_error(refused.error(), ErrorCode::PreservationEvidenceMismatch, c.message);
        EXPECT_EQ(git_stashes(repo), stashes_before);
        EXPECT_EQ(repo.git({"status", "--porcelain=v2"}), status_before);
    }
}

// Every index shape git makes is stashed by the checked form and given back by git's own
// `git stash apply --index` exactly as it was staged; a submodule's own checkout is never read nor
// written, whatever the member's stash holds of it.
TEST(PreservationStash, CheckedFormKeepsEveryIndexShapeAndGitGivesItBack) {
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> make;
    };
    // Makes a nested repository and stages it as a gitlink without a `.gitmodules` file. It needs
    // a commit of its own first, as git has no commit to record for an empty one; the identity is
    // given on the command line, and the advice setting silences git's hint about embedded
    // repositories.
    const auto submodule = [](const GitFixture& r) {
        r.git({"init", "-q", "-b", "main", "sub"});
        qvt::test::write_file(r.path() / "sub/t.txt", "in the submodule\n");
        r.git({"-C", "sub", "add", "t.txt"});
        r.git({"-C", "sub", "-c", "user.name=u", "-c", "user.email=u@e", "commit", "-q", "-m", "sub"});
        r.git({"-c", "advice.addEmbeddedRepo=false", "add", "sub"});
    };
    const std::vector<Case> cases = {
        {"a gitlink staged", submodule},
        {"a gitlink staged beside an edit inside its checkout and a tracked edit",
         [&](const GitFixture& r) {
             // The edit inside `sub` belongs to the nested repository, so the outer stash must
             // leave it in place while it takes the gitlink and the edit of `a.txt`.
             submodule(r);
             qvt::test::write_file(r.path() / "sub/t.txt", "edited inside\n");
             r.write("a.txt", "edited\n");
         }},
        {"a staged rename", [](const GitFixture& r) { r.git({"mv", "h.txt", "k.txt"}); }},
        {"a staged case-only rename", [](const GitFixture& r) { r.git({"mv", "h.txt", "H.txt"}); }},
        {"a path taken out of the index", [](const GitFixture& r) { r.git({"rm", "-q", "--cached", "h.txt"}); }},
        {"a mode staged alone", [](const GitFixture& r) { r.git({"update-index", "--chmod=+x", "h.txt"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        const std::string head = repo.commit_file("h.txt", "h\n", "two");
        c.make(repo);
        const std::string staged = repo.git({"ls-files", "--stage"});
        const std::string status = repo.git({"status", "--porcelain=v1", "--untracked-files=all"});
        // Empty when the case has no submodule, which later serves as the switch for the submodule
        // checks.
        const std::string sub_head = fs::exists(repo.path() / "sub") ? repo.git({"-C", "sub", "rev-parse", "HEAD"}) : "";
        const std::string sub_file = fs::exists(repo.path() / "sub") ? qvt::test::read_file(repo.path() / "sub/t.txt") : "";

        const GitCheckedPreservationInputs inputs{"main", head, digest(repo, true), "p1", true, 1700000000123};
        const GitStashPushResult made = QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(repo.str(), inputs));
        EXPECT_EQ(git_stashes(repo), std::vector<std::string>{made.oid + " On main: qvt:stash_p1: merge preservation"});
        // After the reset the index must equal the tree of HEAD. The format prints tree entries
        // the way `ls-files --stage` prints index entries, with stage 0 and a tab before the path,
        // so the two texts compare directly.
        EXPECT_EQ(repo.git({"ls-files", "--stage"}), repo.git({"ls-tree", "-r", "--format=%(objectmode) %(objectname) 0\t%(path)", "HEAD"}));
        if (!sub_head.empty()) {
            // The reset takes the gitlink out of the outer index, yet the nested repository must
            // keep its own commit and its file, including the edit made inside it.
            EXPECT_EQ(repo.git({"-C", "sub", "rev-parse", "HEAD"}), sub_head);
            EXPECT_EQ(qvt::test::read_file(repo.path() / "sub/t.txt"), sub_file);
        }

        // git's apply answers 1 for a path taken out of the index (its untracked file stands where
        // the reset put the tracked one back), though it leaves the state exactly as it was staged.
        (void)repo.try_git({"stash", "apply", "-q", "--index"});
        EXPECT_EQ(repo.git({"ls-files", "--stage"}), staged);
        // The index listing above shows only what is staged; the status adds the unstaged and
        // untracked part, such as `h.txt` standing untracked after `rm --cached`.
        EXPECT_EQ(repo.git({"status", "--porcelain=v1", "--untracked-files=all"}), status);
        if (!sub_head.empty()) {
            EXPECT_EQ(qvt::test::read_file(repo.path() / "sub/t.txt"), sub_file);
        }
    }
}

// A user's stash pushed after the checked form observed the stash list, just before it writes.
class StashBetweenObservationAndWrite final : public test_support::ForwardingGitRepository {
public:
    // Wraps a real repository, so calls other than `stash_list` go on to it as usual. The fixture
    // is held by reference and has to outlive this object.
    explicit StashBetweenObservationAndWrite(const GitFixture& repo)
        : ForwardingGitRepository(std::make_shared<Git2Repository>(Git2Repository::create())), repo_(repo) {}
    [[nodiscard]] Result<std::vector<GitStashEntry>> stash_list(const std::string& path) const override {
        // The first call is the form's observation, the second its last look before writing. The
        // count depends on that sequence: another listing added earlier in the form would move the
        // user's stash to a different moment.
        if (++calls_ == 2) {
            repo_.write("b.txt", "user work\n");
            // Limited to `b.txt`, so the work in `a.txt` stays in the checkout and its preimage
            // still matches. It is pushed before the call is forwarded, so this second listing
            // already contains it.
            repo_.git({"stash", "push", "-q", "-m", "user", "--", "b.txt"});
        }
        return ForwardingGitRepository::stash_list(path);
    }

private:
    const GitFixture& repo_;
    // Mutable because `stash_list` is const in the interface and still has to count its calls.
    mutable int calls_ = 0;
};

// Calls the preservation function directly instead of through `backend()`, since that is how the
// racing repository can be passed in. The digest comes from the ordinary backend, so taking it
// does not advance the racing object's count.
TEST(PreservationStash, CheckedFormRefusesAStashMadeAtTheMutationBoundary) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    const std::string tip = repo.commit_file("b.txt", "b\n", "two");
    repo.write("a.txt", "work\n");
    const std::string persisted = digest(repo, false);
    const StashBetweenObservationAndWrite racing(repo);
    const auto file_system = filesystem::NativeFileSystem::create();
    const auto refused = merge::preservation::stash_for_merge_preservation_checked(
        racing, *file_system, repo.str(), {"main", tip, persisted, "p1", false, 1700000000123});
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), ErrorCode::PreservationEvidenceMismatch,
                 "preservation checkout or stash set changed at the native mutation boundary");
    // One entry, and it is the user's: the form noticed the change before recording a stash of its
    // own. The assertion stops the test on a wrong count, so `front()` is not called on an empty
    // list.
    ASSERT_EQ(git_stashes(repo).size(), 1U);
    EXPECT_NE(git_stashes(repo).front().find("On main: user"), std::string::npos);
    // The refused call must not have reset the checkout either, so the work is still where the
    // user left it.
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "work\n");
}

}  // namespace
}  // namespace qvt::git::test
