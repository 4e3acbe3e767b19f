// The journal of a commit run reads back as it was written, the message byte for byte whatever
// it holds, and a journal that cannot be trusted is refused with a way out. The next commit
// finishes a run a kill stopped after its first commit, and says so; a run stopped before it
// moved anything is dropped, so no commit is made with its message.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/member_git/commit.hpp"
#include "commands/member_git/commit_journal.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

// Round-trips the commit journal through text and through a file, then checks what handle_commit
// does with one left behind by a stopped run. full_journal supplies a value with its optional
// parts set, including a member called "null" and a changed member without an earlier head, which
// a careless writer could confuse. The StoppedCommitRun fixture prepares real repositories and a
// journal that agrees with their heads. Its tests then move a member's head or leave it, and run
// an ordinary one-member commit, which has to deal with the journal before its own work.
CommitJournal full_journal(std::string message) {
    CommitJournal journal;
    journal.message = std::move(message);
    journal.all = true;
    journal.root_selected = true;
    journal.commit_root = true;
    journal.selected = {"mem_b", "mem_a", "null"};
    journal.changed = {{"mem_b", "1111111111111111111111111111111111111111"}, {"mem_a", std::nullopt}};
    journal.root_before = "2222222222222222222222222222222222222222";
    CommitMarkerContext marker;
    marker.commit_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    marker.workspace_id = "ws_one";
    marker.origin_url_hash = "sha256:" + std::string(64, 'a');
    marker.root_head.branch = "main";
    marker.root_head.commit = journal.root_before;
    journal.marker = marker;
    return journal;
}

TEST(CommitJournal, EveryFieldReadsBackAsWritten) {
    // Each text is one that YAML could alter: an empty string, a word that reads as null, mixed
    // line endings, leading spaces, list and comment signs, quotes, a backslash and a control
    // character.
    const std::string messages[] = {
        "plain",
        "",
        "null",
        "subject\r\n\n\n  indented: yes\n- dash\n# hash\r",
        "tab\there \"quoted\" 'single' \\ back \u00e9 \x01\n\nQVT-Commit-ID: x",
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        const CommitJournal written = full_journal(message);
        const auto text = render_commit_journal(written);
        ASSERT_TRUE(text) << text.error().display();
        const auto read = parse_commit_journal(*text);
        ASSERT_TRUE(read) << read.error().display() << "\n" << *text;
        // Compares whole journals, so a field lost or altered by either direction fails here.
        EXPECT_EQ(*read, written) << *text;
    }
    // The parts that may be missing must come back missing: no marker, no earlier root head and an
    // empty list of changed members.
    CommitJournal plain = full_journal("m");
    plain.marker.reset();
    plain.root_before.reset();
    plain.changed.clear();
    EXPECT_EQ(parse_commit_journal(render_commit_journal(plain).value()).value(), plain);
}

TEST(CommitJournal, WrittenReadAndRemovedBelowTheRoot) {
    test::TempDir dir;
    const filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    // No journal is the normal state, so it reads as success without a value, distinct from the
    // errors for a damaged one.
    EXPECT_EQ(read_commit_journal_in(*fs, dir.path()).value(), std::nullopt);
    // Nothing here creates the directory that holds the journal, so the write has to.
    ASSERT_TRUE(write_commit_journal_in(*fs, dir.path(), full_journal("m")));
    EXPECT_EQ(read_commit_journal_in(*fs, dir.path()).value(), full_journal("m"));
    ASSERT_TRUE(remove_commit_journal_in(*fs, dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / commit_journal_relative_path));
    // Removing a journal that is already gone succeeds, so cleaning up can be repeated.
    EXPECT_TRUE(remove_commit_journal_in(*fs, dir.path()));
}

TEST(CommitJournal, AnUntrustworthyJournalIsRefusedNamingItsPath) {
    // Each text gets one check further than the one before: it fails to parse, parses to a list,
    // names an unknown schema, and finally has an accepted schema but lacks a field.
    const std::pair<const char*, const char*> cases[] = {
        {"not: [closed", "is not YAML"},
        {"- a list\n", "is not a mapping"},
        {"schema: qvt.commit-in-progress/v9\n", "unknown schema"},
        {"schema: qvt.commit-in-progress/v0\nmessage: m\n", "lacks `all`"},
    };
    test::TempDir dir;
    const filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        // Every case overwrites the same file, so the reader sees one broken journal at a time.
        test::write_file(dir.path() / commit_journal_relative_path, text);
        const auto read = read_commit_journal_in(*fs, dir.path());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message().find(reason), std::string::npos) << read.error().message();
        EXPECT_NE(read.error().message().find(".qvt/commit-in-progress.yml"), std::string::npos);
        EXPECT_NE(read.error().message().find("remove it"), std::string::npos);
    }
}

// Two members with a change each staged, and the journal of a workspace commit of both and the
// root, as a kill right after it was written leaves it.
class StoppedCommitRun : public ::testing::Test {
protected:
    // The order matters: the baseline is committed, then the member changes are staged, and the
    // journal comes last, so that the heads it records are those from before the stopped run
    // committed anything.
    void SetUp() override {
        test::isolate_libgit2_configuration();
        for (const std::string id : {"mem_a", "mem_b"}) {
            ws_.declare(id, path(id));
            ws_.make_member_repo(path(id));
            ws_.lock_from_checkout(id);
        }
        ws_.write();
        // Keeps the member repositories and the journal's directory out of the root's commits.
        test::write_file(ws_.root() / ".git" / "info" / "exclude", "/libs/\n/.qvt/\n");
        test::HandWorkspace::git(ws_.root(), {"add", "-A"});
        test::HandWorkspace::git(ws_.root(), {"commit", "-q", "-m", "workspace"});
        root_before_ = head(ws_.root());
        for (const std::string id : {"mem_a", "mem_b"}) {
            test::write_file(ws_.member_dir(path(id)) / "change.txt", "change of " + id + "\n");
            test::HandWorkspace::git(ws_.member_dir(path(id)), {"add", "change.txt"});
        }
        CommitJournal journal;
        journal.message = "the stopped run\n";
        journal.root_selected = true;
        journal.commit_root = true;
        journal.selected = {"mem_a", "mem_b"};
        // These are the heads before the run. The tests differ in whether mem_a still stands at
        // the head noted here.
        journal.changed = {{"mem_a", head(ws_.member_dir("libs/a"))}, {"mem_b", head(ws_.member_dir("libs/b"))}};
        journal.root_before = root_before_;
        CommitMarkerContext marker;
        marker.commit_id = "01890a5d-ac96-774b-bcce-b302099a8057";
        marker.workspace_id = "ws_hand";
        marker.root_head.branch = "main";
        marker.root_head.commit = root_before_;
        journal.marker = marker;
        // The journal on disk is all that the later commit learns about the stopped run; no state
        // is passed in memory.
        ASSERT_TRUE(write_commit_journal_in(test::native_file_system(), ws_.root(), journal));
    }

    // Drops the four characters of "mem_", so "mem_a" becomes "libs/a". An id shorter than that
    // would make substr throw.
    static std::string path(const std::string& id) { return "libs/" + id.substr(4); }
    static std::string head(const std::filesystem::path& repository) {
        return test::HandWorkspace::git(repository, {"rev-parse", "HEAD"});
    }
    // The result keeps the message's final line feed, which is why the expected texts end in one.
    static std::string message_of(const std::filesystem::path& repository) {
        return test::HandWorkspace::git(repository, {"log", "-1", "--format=%B"});
    }

    // A plain commit of one member alone.
    [[nodiscard]] model::Result<protocol::CommitResponse> commit_b(const std::string& id = "mem_b") const {
        protocol::CommitRequest request;
        request.meta.request_id = "r2";
        request.meta.schema_version = "v0";
        // The selection is optional and has to be created before its members are assigned.
        request.meta.selection = protocol::Selection{};
        request.meta.selection->members = {id};
        request.message = id == "mem_b" ? "b alone" : "a alone";
        request.marker = false;
        return handle_commit(test::native_services(), ws_.root(), request, "op_r2");
    }

    test::HandWorkspace ws_;
    std::string root_before_;
};

TEST_F(StoppedCommitRun, ARunThatMovedNothingIsDroppedAndMakesNoCommitWithItsMessage) {
    // The user takes the first member's change back before committing the second alone.
    test::HandWorkspace::git(ws_.member_dir("libs/a"), {"reset", "-q"});
    // The reset unstages the change without moving HEAD, so mem_a still matches the journal.
    const std::string a_before = head(ws_.member_dir("libs/a"));
    const auto made = commit_b();
    ASSERT_TRUE(made) << made.error().display();
    // Dropping a run that changed nothing is not reported in the answer.
    EXPECT_EQ(made->envelope.meta.message, std::nullopt);
    // Had the old run been finished instead, mem_b's staged change would carry its message.
    EXPECT_EQ(message_of(ws_.member_dir("libs/b")), "b alone\n");
    EXPECT_EQ(head(ws_.member_dir("libs/a")), a_before);
    EXPECT_EQ(head(ws_.root()), root_before_) << message_of(ws_.root());
    EXPECT_FALSE(std::filesystem::exists(ws_.root() / commit_journal_relative_path));
}

TEST_F(StoppedCommitRun, ARunStoppedAfterAMemberCommitIsFinishedAndTheAnswerSaysSo) {
    // Killed right after the first member's commit.
    test::HandWorkspace::git(ws_.member_dir("libs/a"), {"commit", "-q", "-m", "the stopped run"});
    // At this point mem_a has moved past its journalled head, while mem_b and the root have not.
    const auto made = commit_b();
    // Finishing the old run uses up mem_b's staged change, so the request has nothing left to
    // commit there and must still succeed.
    ASSERT_TRUE(made) << made.error().display();
    // The list names every target of the finished run, including mem_a, which was committed before
    // the interruption.
    EXPECT_EQ(made->envelope.meta.message,
              "an interrupted commit was finished first, with its own message: 'mem_a', 'mem_b', '@root'");
    // The stopped run took the second member's staged change with it; the root commit is its.
    EXPECT_EQ(message_of(ws_.member_dir("libs/b")), "the stopped run\n");
    // The exact match also shows that the journalled message is used as it stands: no trailers are
    // added, although the journal holds a marker.
    EXPECT_EQ(message_of(ws_.root()), "the stopped run\n");
    // The old head is the direct parent, so finishing the run added exactly one root commit.
    EXPECT_EQ(test::HandWorkspace::git(ws_.root(), {"rev-parse", "HEAD^"}), root_before_);
    EXPECT_FALSE(std::filesystem::exists(ws_.root() / commit_journal_relative_path));
}

TEST_F(StoppedCommitRun, AMemberThatRefusesWhenTheRunIsFinishedSettlesItAndTheCommitAskedForRuns) {
    test::HandWorkspace::git(ws_.member_dir("libs/a"), {"commit", "-q", "-m", "the stopped run"});
    const std::filesystem::path hook = ws_.member_dir("libs/b") / ".git" / "hooks" / "pre-commit";
    // The non-zero exit makes git abandon the commit, and the text sent to stderr is what the
    // answer quotes below.
    test::write_file(hook, "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
    // Git ignores a hook that is not executable; without this the commit of mem_b would go
    // through.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    const std::string b_before = head(ws_.member_dir("libs/b"));
    // The first change of mem_a is already committed, so the request needs a new one to have
    // something of its own to commit.
    test::write_file(ws_.member_dir("libs/a") / "more.txt", "more\n");
    test::HandWorkspace::git(ws_.member_dir("libs/a"), {"add", "more.txt"});
    const auto made = commit_b("mem_a");
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(made->envelope.meta.message);
    // Names the member that refused, the reason and what had been committed by then. Just the
    // beginning is compared, so further text may follow.
    EXPECT_TRUE(made->envelope.meta.message->starts_with(
        "an interrupted commit was settled first: member 'mem_b' at 'libs/b': git commit failed: refused by hook; "
        "the commit stopped at member 'mem_b': 'mem_a' was committed"))
        << *made->envelope.meta.message;
    EXPECT_EQ(message_of(ws_.member_dir("libs/a")), "a alone\n");
    EXPECT_EQ(head(ws_.member_dir("libs/b")), b_before);
    // The root commit of the stopped run is not made once a member has refused.
    EXPECT_EQ(head(ws_.root()), root_before_) << message_of(ws_.root());
    // The journal goes even though the run could not be completed; if it stayed, the next commit
    // would meet the same refusal again.
    EXPECT_FALSE(std::filesystem::exists(ws_.root() / commit_journal_relative_path));
}

}  // namespace
}  // namespace qvt::commands::member_git
