/*
 * Runs the backend's stash operations, and its merge base and changed paths, on fixture
 * repositories and holds the results against what the git command line reports for the same work.
 * Two row helpers bring both stash lists to one shape, so that they compare as vectors. Where the
 * exact result of a push or pop matters, a test copies the changed repository to a twin, lets git
 * work in the twin and the backend in the original, then compares trees, index, modes and status.
 * The copy has to be taken after the change and before the first push, or the two sides would not
 * start from the same state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "git_test_env.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::test {
namespace {

// The clock the stashes below are signed at.

using model::ErrorCode;
using qvt::test::GitFixture;

// `git stash list` as (oid, message) rows, newest first.
std::vector<std::pair<std::string, std::string>> git_stash_rows(const GitFixture& repo) {
    std::vector<std::pair<std::string, std::string>> rows;
    // The format puts a 40-digit object id, one space and the ref-log subject on a line, so the id
    // is characters 0 to 39 and the message starts at 41. A line shorter than 41 characters would
    // make `substr` throw.
    for (const std::string& line : lines_of(repo.git({"stash", "list", "--format=%H %gs"}))) {
        rows.emplace_back(line.substr(0, 40), line.substr(41));
    }
    return rows;
}

// Keeps the order the backend answered in and leaves the index out, so one comparison with
// git_stash_rows covers order, ids and messages; the index is checked on its own.
std::vector<std::pair<std::string, std::string>> backend_stash_rows(const std::vector<GitStashEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const GitStashEntry& entry : entries) {
        rows.emplace_back(entry.oid, entry.message);
    }
    return rows;
}

// Two stashes of the same file give position, id and prefix something to tell apart: the apply
// reaches the older one by prefix, the pop takes the newer one by id, the drop falls back from an
// id to a prefix. Each step starts from the state the one before it left, so their order matters.
TEST(GitStash, PushListApplyPopDropAgreeWithGit) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write("a.txt", "first change\n");
    const GitStashPushResult first = QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_b: first", {.signed_at_ms = signed_at_ms}));
    EXPECT_EQ(first.message, "qvt:stash_b: first");
    // The push put the tracked file back to the committed text, so the second change starts from
    // the commit and not from the first change.
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
    repo.write("a.txt", "second change\n");
    repo.write("new.txt", "untracked\n");
    const GitStashPushResult second =
        QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_a: second", {.include_untracked = true, .signed_at_ms = signed_at_ms}));
    // An untracked file that goes into a stash also leaves the work tree, so the pop further down
    // writes it back where nothing stands in its way.
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "new.txt"));

    const std::vector<GitStashEntry> entries = QVT_ASSERT_OK(backend().stash_list(repo.str()));
    EXPECT_EQ(backend_stash_rows(entries), git_stash_rows(repo));
    ASSERT_EQ(entries.size(), 2U);
    // The listed message carries the "On main: " that a stash gets in front of its text, whereas
    // the push result above holds the bare text. Index 0 is the newest entry.
    EXPECT_EQ(entries[0], (GitStashEntry{0, second.oid, "On main: qvt:stash_a: second"}));
    EXPECT_EQ(entries[1].index, 1U);
    EXPECT_EQ(entries[1].oid, first.oid);

    // The fallback finds the older stash by its prefix after the branch part.
    QVT_ASSERT_OK(backend().stash_apply(repo.str(), {.oid = std::nullopt, .message_prefix = "qvt:stash_b:"}, false));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "first change\n");
    // An apply leaves its entry on the list; the pop and the drop below count on both stashes
    // still being there.
    EXPECT_EQ(git_stash_rows(repo).size(), 2U);
    // Both stashes change a.txt, so the applied text is taken out again before the second one is
    // popped; otherwise the pop would meet a local change of the same file.
    repo.git({"checkout", "-q", "--", "a.txt"});

    QVT_ASSERT_OK(backend().stash_pop(repo.str(), {.oid = second.oid, .message_prefix = std::nullopt}, false));
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "second change\n");
    EXPECT_EQ(qvt::test::read_file(repo.path() / "new.txt"), "untracked\n");
    EXPECT_EQ(backend_stash_rows(QVT_ASSERT_OK(backend().stash_list(repo.str()))), git_stash_rows(repo));

    // No stash has an id of forty f's, so the prefix decides and finds the one stash left. An id
    // that matches nothing does not end the search while a prefix is given as well.
    QVT_ASSERT_OK(backend().stash_drop(repo.str(), {.oid = std::string(40, 'f'), .message_prefix = "qvt:stash_b:"}));
    EXPECT_TRUE(git_stash_rows(repo).empty());
}

// One stash, stash_ab, stays on the list while each target is refused. The count of one after the
// loop shows that no refusal dropped it, and the last drop shows that its full prefix reaches it.
TEST(GitStash, TargetResolutionRefusals) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write("a.txt", "b\n");
    QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_ab: longer id", {.signed_at_ms = signed_at_ms}));
    struct Case {
        GitStashTarget target;
        ErrorCode code;
        std::string message;
    };
    // Two kinds of refusal are told apart. `qvt:stash_a` lacks its closing colon and `qvt:` names
    // no identifier, so both are invalid requests although the stash's own text begins with them.
    // `qvt:stash_a:` has the accepted form but finds nothing, because the stash has a `b` where
    // the prefix has its last colon. A target with neither id nor prefix also counts as not found.
    const Case cases[] = {
        // The prefix of one identifier must not reach a stash of a longer identifier.
        {{std::nullopt, "qvt:stash_a"},
         ErrorCode::InvalidRequest,
         "stash message prefix fallback is restricted to qvt: prefixes"},
        {{std::nullopt, "qvt:stash_a:"}, ErrorCode::GitCommandFailed, "stash entry not found"},
        {{std::nullopt, "On main"},
         ErrorCode::InvalidRequest,
         "stash message prefix fallback is restricted to qvt: prefixes"},
        {{std::nullopt, "qvt:"},
         ErrorCode::InvalidRequest,
         "stash message prefix fallback is restricted to qvt: prefixes"},
        {{std::string(40, 'f'), std::nullopt}, ErrorCode::GitCommandFailed, "stash entry not found"},
        {{std::nullopt, std::nullopt}, ErrorCode::GitCommandFailed, "stash entry not found"},
    };
    for (const Case& c : cases) {
        const auto answer = backend().stash_drop(repo.str(), c.target);
        ASSERT_FALSE(answer) << c.target.message_prefix.value_or("-");
        EXPECT_EQ(answer.error().code(), c.code);
        EXPECT_EQ(answer.error().message(), c.message);
    }
    // An id that is not hexadecimal gets the same code as one that is not found; its message is
    // left open here.
    const auto malformed = backend().stash_drop(repo.str(), {std::string("xyz"), std::nullopt});
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(git_stash_rows(repo).size(), 1U);
    QVT_ASSERT_OK(backend().stash_drop(repo.str(), {std::nullopt, "qvt:stash_ab:"}));
}

// The pushes share one repository, in which .gitignore is both the tracked file that changes and
// the rule that makes build.log an ignored file.
TEST(GitStash, FlagsAndFailures) {
    GitFixture repo;
    repo.commit_file(".gitignore", "*.log\n", "one");
    // The work tree equals the commit, so there is nothing to keep, and the push has to answer
    // with an error instead of a stash.
    const auto clean = backend().stash_push(repo.str(), "qvt:stash_x: nothing", {.signed_at_ms = signed_at_ms});
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_NE(clean.error().message().find("nothing to stash"), std::string::npos) << clean.error().message();

    // build.log matches `*.log` and new.txt matches no rule, so the pair shows that include_all
    // takes ignored and untracked files alike.
    repo.write("build.log", "ignored\n");
    repo.write("new.txt", "untracked\n");
    QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_x: all", {.include_all = true, .signed_at_ms = signed_at_ms}));
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "build.log"));
    EXPECT_FALSE(std::filesystem::exists(repo.path() / "new.txt"));

    repo.write(".gitignore", "*.log\n*.tmp\n");
    repo.git({"add", ".gitignore"});
    // The change was staged before the push. With keep_index the staged version outlives it, so
    // the cached diff still names the file afterwards.
    QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_y: keep", {.keep_index = true, .signed_at_ms = signed_at_ms}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), ".gitignore");

    // Applying over a local change of the same file is a restore conflict.
    repo.git({"reset", "-q", "--hard"});
    // The reset took away the staged version that keep_index left, so the index equals HEAD here
    // and this text is in the work tree alone. The stash holds another version of the same file,
    // which is what makes the apply conflict.
    repo.write(".gitignore", "local\n");
    const auto conflict = backend().stash_apply(repo.str(), {std::nullopt, "qvt:stash_y:"}, true);
    ASSERT_FALSE(conflict);
    // It names the file, as git's "would be overwritten" does, and writes nothing.
    EXPECT_EQ(conflict.error().message(),
              "stash restore conflict: the work tree holds changes to '.gitignore' that the checkout would overwrite, "
              "so nothing was written; commit or stash them, then run the command again");
    EXPECT_EQ(qvt::test::read_file(repo.path() / ".gitignore"), "local\n");
    // The stash was made from a staged change, so an empty cached diff shows that none of it
    // reached the index before the apply was refused.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

// A tracked file's mode as the work tree has it is part of the change a stash keeps, as in
// Git's own stash of the same work on a copy: the stash's trees are Git's, and a pop gives the
// mode back. Under `core.fileMode=false` the work tree's execute bit is no change at all.
TEST(GitStash, KeepsTheWorkTreesModeAsGitsStashKeepsIt) {
    // `edit` is the new text of tool.sh; without one the bytes stand and the mode is the only
    // change. `file_mode` set to false turns core.fileMode off once the first commit is made.
    struct Case {
        std::string name;
        bool executable_before;
        bool executable_after;
        std::optional<std::string> edit;
        bool file_mode = true;
    };
    const Case cases[] = {
        {"edited and made executable", false, true, "edited\n"},
        {"made executable alone", false, true, std::nullopt},
        {"edited and made plain", true, false, "edited\n"},
        {"made plain alone", true, false, std::nullopt},
        {"edited, execute bit not trusted", false, true, "edited\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.write("tool.sh", "echo one\n");
        repo.write("other.txt", "other\n");
        // Set before the commit, so the tree records tool.sh as 100755 in these cases and as
        // 100644 in the others; the later change is measured against that.
        if (c.executable_before) {
            make_executable(repo.path() / "tool.sh");
        }
        repo.commit_all("one");
        // Set after the commit, so the setting bears on the later change of mode and not on the
        // mode that was committed.
        if (!c.file_mode) {
            repo.git({"config", "core.fileMode", "false"});
        }
        if (c.edit) {
            repo.write("tool.sh", *c.edit);
        }
        const auto file = repo.path() / "tool.sh";
        using std::filesystem::perms;
        if (c.executable_after) {
            make_executable(file);
        } else {
            // All three execute bits go, while the check below reads the owner's alone, which is
            // the one git goes by when it records a file as executable.
            std::filesystem::permissions(file, perms::owner_exec | perms::group_exec | perms::others_exec,
                                         std::filesystem::perm_options::remove);
        }
        const auto executable = [](const std::filesystem::path& path) {
            return (std::filesystem::status(path).permissions() & perms::owner_exec) != perms::none;
        };
        // The twin is copied once the change is in place and before either side stashes. It has to
        // lie outside the repository's work tree, as the status expected after the push is empty
        // while the twin exists.
        const std::filesystem::path twin = repo.dir().path() / "twin";
        ASSERT_TRUE(qvt::test::copy_tree(repo.path(), twin));
        const qvt::test::GitCommandResult git_stash =
            qvt::test::run_git_command({"-C", twin.string(), "stash", "push", "-q", "-m", "twin"});
        const auto pushed = backend().stash_push(repo.str(), "qvt:stash_m: mode", {.signed_at_ms = signed_at_ms});
        // Git's exit code is the measure: where its push fails, the backend's must fail too, and
        // the case ends there because no stash is left to compare or pop. On a mismatch the text
        // shown is git's output if the backend pushed, and the backend's error if it did not.
        ASSERT_EQ(pushed.has_value(), git_stash.exit_code == 0) << (pushed ? git_stash.output : pushed.error().display());
        if (!pushed) {
            continue;
        }
        // `stash^{tree}` is the work tree as stashed and `stash^2^{tree}` the index at the push.
        // Equal tree ids mean equal paths, contents and modes, so no file needs comparing by
        // itself. The commit ids are left out, since the two messages differ and a commit id
        // depends on its message.
        for (const std::string tree : {"stash^{tree}", "stash^2^{tree}"}) {
            EXPECT_EQ(repo.rev(tree), qvt::test::git_output({"-C", twin.string(), "rev-parse", tree})) << tree;
        }
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        EXPECT_EQ(executable(file), executable(twin / "tool.sh"));
        QVT_ASSERT_OK(backend().stash_pop(repo.str(), {.oid = pushed->oid, .message_prefix = std::nullopt}, false));
        qvt::test::git_output({"-C", twin.string(), "stash", "pop", "-q"});
        EXPECT_EQ(executable(file), executable(twin / "tool.sh"));
        // The bit comes back where the repository trusts it.
        EXPECT_EQ(executable(file), c.file_mode && c.executable_after);
        EXPECT_EQ(qvt::test::read_file(file), c.edit.value_or("echo one\n"));
        EXPECT_EQ(repo.git({"status", "--porcelain"}), qvt::test::git_output({"-C", twin.string(), "status", "--porcelain"}));
        // A pop that restored its stash also drops it, and this was the only one.
        EXPECT_EQ(repo.git({"stash", "list"}), "");
    }
}

// The message of the commit `revision` names, byte for byte.
std::string commit_message(const std::filesystem::path& repo, const std::string& revision) {
    const std::string raw = qvt::test::run_git_command({"-C", repo.string(), "cat-file", "commit", revision}).output;
    // A commit object is its header lines, an empty line and the message. The first "\n\n"
    // therefore ends the header, and adding 2 steps over both newlines; empty lines inside the
    // message are kept, as only the first match counts. Output without an empty line gives an
    // empty string.
    const std::size_t body = raw.find("\n\n");
    return body == std::string::npos ? std::string() : raw.substr(body + 2);
}

// A push told that every change its status found is the work tree's alone makes the stash git's
// own `stash push` makes of the same work on a copy: the same trees on the same parents, the same
// messages and ref-log entry, the work tree as clean; and `git stash pop` of it gives the work back
// as git's pop of git's stash does.
TEST(GitStash, StashOfWorkTreeChangesIsTheStashGitMakes) {
    using std::filesystem::perms;
    // `change` gets the committed fixture and may alter the work tree only: a staged change would
    // make untrue what the push is told, and the assertion on the cached diff would stop the case.
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> change;
        bool file_mode = true;
    };
    const auto plain = [](const std::filesystem::path& file) {
        std::filesystem::permissions(file, perms::owner_exec | perms::group_exec | perms::others_exec,
                                     std::filesystem::perm_options::remove);
    };
    // create_symlink fails where the name is taken, so the old link goes first; `remove` deletes
    // the link itself and not the file it leads to.
    const auto relink = [](const GitFixture& repo, const std::string& link, const std::string& target) {
        std::filesystem::remove(repo.path() / link);
        std::filesystem::create_symlink(target, repo.path() / link);
    };
    // Some of these functions hold `plain` and `relink` by reference, so both have to be declared
    // before the table and live as long as it is used.
    const Case cases[] = {
        {"edited", [](const GitFixture& repo) { repo.write("a.txt", "edited\n"); }},
        {"deleted, its folder left empty", [](const GitFixture& repo) { repo.remove("dir/only.txt"); }},
        {"made executable alone", [](const GitFixture& repo) { make_executable(repo.path() / "a.txt"); }},
        {"edited and made plain, the bit not trusted",
         [&](const GitFixture& repo) {
             // tool.sh was committed as executable. With core.fileMode off the lost bit is no
             // change, so the new text is all the stash may record and the mode in its tree stays
             // 100755.
             repo.write("tool.sh", "echo two\n");
             plain(repo.path() / "tool.sh");
         },
         false},
        {"a link led elsewhere", [&](const GitFixture& repo) { relink(repo, "link", "tool.sh"); }},
        {"a link replaced by a file",
         [](const GitFixture& repo) {
             // The link leads to a.txt, and an ordinary write follows a link, so without this
             // removal the text would land in a.txt and the link would stay.
             std::filesystem::remove(repo.path() / "link");
             repo.write("link", "now a file\n");
         }},
        {"through the repository's filter", [](const GitFixture& repo) { repo.write("crlf.txt", "one\r\nthree\r\n"); }},
        {"several at once",
         [&](const GitFixture& repo) {
             repo.write("dir/deeper/b.txt", "b edited\n");
             repo.remove("tool.sh");
             // The link is made again with the target the fixture gave it, so its content stands
             // and only its stat data is new. `git diff --name-only` passes over such a path,
             // which leaves the edit and the deletion as the paths handed to the push.
             relink(repo, "link", "a.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.write("a.txt", "a\n");
        repo.write("dir/only.txt", "only\n");
        repo.write("dir/deeper/b.txt", "b\n");
        repo.write("tool.sh", "echo one\n");
        make_executable(repo.path() / "tool.sh");
        // With `eol=crlf` the file has CRLF in the work tree and LF in its blob, so the stash's
        // tree equals git's only if the changed bytes go through that conversion.
        repo.write(".gitattributes", "crlf.txt text eol=crlf\n");
        repo.write("crlf.txt", "one\r\ntwo\r\n");
        std::filesystem::create_symlink("a.txt", repo.path() / "link");
        // Git quotes only the subject of HEAD's message in the messages of a stash, so the body
        // would show up in the comparison below if it were taken along.
        repo.commit_all("one\n\nwith a body");
        if (!c.file_mode) {
            repo.git({"config", "core.fileMode", "false"});
        }
        c.change(repo);
        const std::filesystem::path twin = repo.dir().path() / "twin";
        ASSERT_TRUE(qvt::test::copy_tree(repo.path(), twin));
        qvt::test::git_output({"-C", twin.string(), "stash", "push", "-q", "-m", "qvt:stash_w: work"});
        // The paths come from git and are read before the backend's push, which empties this list.
        // With renames off, each line is one path. The two assertions then hold the push to its
        // terms: something has changed and nothing is staged.
        const std::vector<std::string> changed = lines_of(repo.git({"diff", "--name-only", "--no-renames"}));
        ASSERT_FALSE(changed.empty());
        ASSERT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
        const auto pushed = backend().stash_push(
            repo.str(), "qvt:stash_w: work",
            {.signed_at_ms = signed_at_ms, .changed_paths = changed, .changes_rewritten = true});
        QVT_ASSERT_OK(pushed);
        // The git commands below go by the ref, so this ties them to the stash the push answered
        // with.
        EXPECT_EQ(pushed->oid, repo.rev("refs/stash"));
        const auto in_twin = [&](const std::vector<std::string>& arguments) {
            std::vector<std::string> full = {"-C", twin.string()};
            full.insert(full.end(), arguments.begin(), arguments.end());
            return qvt::test::git_output(full);
        };
        // `stash^1` is the commit the work was based on, `stash^2` the commit of the index, and
        // `stash^2^1` that commit's parent, which is the base again. The twin was copied with its
        // history, so the base has one id on both sides and can be compared directly.
        for (const std::string revision : {"stash^{tree}", "stash^1", "stash^2^{tree}", "stash^2^1"}) {
            EXPECT_EQ(repo.rev(revision), in_twin({"rev-parse", revision})) << revision;
        }
        // The index commits can carry different times and so different ids, which is why only the
        // length of the line is compared. It tells the number of parents: two 40-digit ids and a
        // space make 81 characters, and a third parent, as git adds for untracked files, would
        // make 122.
        EXPECT_EQ(repo.git({"log", "-1", "--format=%P", "stash"}).size(),
                  in_twin({"log", "-1", "--format=%P", "stash"}).size());
        for (const std::string revision : {"stash", "stash^2"}) {
            EXPECT_EQ(commit_message(repo.path(), revision), commit_message(twin, revision)) << revision;
        }
        EXPECT_EQ(repo.git({"log", "-g", "--format=%gs", "refs/stash"}), in_twin({"log", "-g", "--format=%gs", "refs/stash"}));
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        // Each line holds an entry's mode, blob id, stage and path, so the two indexes are
        // compared entry by entry.
        EXPECT_EQ(repo.git({"ls-files", "-s"}), in_twin({"ls-files", "-s"}));
        EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "");
        // Git's pop of this stash and of its own give the same work back.
        repo.git({"stash", "pop", "-q"});
        in_twin({"stash", "pop", "-q"});
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}),
                  in_twin({"status", "--porcelain", "--untracked-files=all"}));
        // The raw diff gives the modes of each path, which the porcelain status does not, so an
        // execute bit lost on the way back would show here.
        EXPECT_EQ(repo.git({"diff", "--raw", "--no-abbrev"}), in_twin({"diff", "--raw", "--no-abbrev"}));
    }
}

TEST(GitStash, StasherIsTheConfiguredIdentityElseTheProductIdentity) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    repo.write("a.txt", "b\n");
    QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_a: configured", {.signed_at_ms = signed_at_ms}));
    // The stasher is the author of the commit refs/stash points at, so the log of that one commit
    // is enough.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>", "refs/stash"}), "Fixture User <fixture@example.invalid>");

    // `--unset` works on the repository's own configuration, where the fixture's identity is kept.
    // Both keys go, so the next push finds neither a name nor an address there.
    repo.git({"config", "--unset", "user.name"});
    repo.git({"config", "--unset", "user.email"});
    repo.write("a.txt", "c\n");
    QVT_ASSERT_OK(backend().stash_push(repo.str(), "qvt:stash_b: fallback", {.signed_at_ms = signed_at_ms}));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an", "refs/stash"}), "qvt");
}

// The work tree at `repo` as one tree id (every file, tracked or not, ignored ones aside), its
// index as `git ls-files -s` lists it and its status: what a restore left, to set beside git's.
std::string restored_state(const std::filesystem::path& repo) {
    // The scratch index keeps `add -A` away from the real one, which is listed further down just
    // as the restore left it. It lies beside the repository and so is not added itself, and as it
    // does not exist yet, the tree is built from the files on disk alone. `write-tree` needs the
    // same environment, or it would write the real index's tree.
    const std::string scratch = (repo.parent_path() / (repo.filename().string() + ".state-index")).string();
    const std::vector<std::string> env{"GIT_INDEX_FILE=" + scratch};
    qvt::test::git_output({"-C", repo.string(), "add", "-A"}, env);
    const std::string tree = qvt::test::git_output({"-C", repo.string(), "write-tree"}, env);
    // Removed so that a later call for the same repository starts from no index again, and not
    // from the entries of this one.
    std::filesystem::remove(scratch);
    return "work tree " + tree + "\nindex\n" + qvt::test::git_output({"-C", repo.string(), "ls-files", "-s"}) +
           "\nstatus\n" + qvt::test::git_output({"-C", repo.string(), "status", "--porcelain", "-uall"});
}

// A pop gives back what git's own pop of the same stash gives back, where HEAD stayed and where it
// moved since the stash was made: the restore's checkout writes each path the stash or HEAD's move
// changed, and no other.
TEST(GitStash, PopWritesWhatGitsPopWritesWhereHeadMoved) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> edits;  // written before the push; "" removes
        bool untracked = false;
        std::vector<std::vector<std::string>> moves;  // git commands run in both after the push
    };
    // In the rename case HEAD holds these eight lines as renamed.txt, while the stash holds them
    // as a.txt with a ninth line added. Where that line ends up is not spelt out; it is whatever
    // git's own pop makes of it.
    const std::string long_text = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
    // The moves go from none at all, through a new commit on an unchanged tree, to commits that
    // rename the stashed file or remove another one.
    const Case cases[] = {
        {"HEAD stayed", {{"a.txt", long_text + "stashed\n"}, {"d/x.txt", ""}}, false, {}},
        {"HEAD changed another file", {{"a.txt", long_text + "stashed\n"}},
         false, {{"commit", "-q", "--allow-empty", "-m", "noop"}}},
        {"HEAD renamed the stashed file", {{"a.txt", long_text + "stashed\n"}},
         false, {{"mv", "a.txt", "renamed.txt"}, {"commit", "-q", "-m", "rename"}}},
        {"HEAD removed a file the stash left alone", {{"d/y.txt", "stashed\n"}},
         false, {{"rm", "-q", "d/x.txt"}, {"commit", "-q", "-m", "remove"}}},
        {"untracked files kept", {{"a.txt", long_text + "stashed\n"}, {"new.txt", "new\n"}, {"n/deep.txt", "deep\n"}},
         true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.write("a.txt", long_text);
        repo.write("b.txt", "b\n");
        repo.write("d/x.txt", "x\n");
        repo.write("d/y.txt", "y\n");
        repo.commit_all("base");
        // An empty text means removal, so a case cannot ask for an empty file to be written.
        for (const auto& [path, text] : c.edits) {
            if (text.empty()) {
                repo.remove(path);
            } else {
                repo.write(path, text);
            }
        }
        const std::filesystem::path twin = repo.dir().path() / "twin";
        ASSERT_TRUE(qvt::test::copy_tree(repo.path(), twin));
        // Copied files have stat data of their own, which the copied index does not know; the
        // refresh brings the two together before git stashes.
        qvt::test::refresh_index(twin);
        std::vector<std::string> push{"-C", twin.string(), "stash", "push", "-q"};
        if (c.untracked) {
            push.push_back("-u");
        }
        qvt::test::git_output(push);
        const GitStashPushResult pushed = QVT_ASSERT_OK(backend().stash_push(
            repo.str(), "qvt:stash_h: moved", {.include_untracked = c.untracked, .signed_at_ms = signed_at_ms}));
        // Run when both pushes are done and both work trees are back at HEAD, so each command
        // meets the same state twice. The new commits may get different ids in the two
        // repositories, which does no harm: restored_state compares trees, indexes and statuses,
        // not commits.
        for (const std::vector<std::string>& move : c.moves) {
            repo.git(move);
            std::vector<std::string> in_twin{"-C", twin.string()};
            in_twin.insert(in_twin.end(), move.begin(), move.end());
            qvt::test::git_output(in_twin);
        }
        QVT_ASSERT_OK(backend().stash_pop(repo.str(), {.oid = pushed.oid, .message_prefix = std::nullopt}, false));
        qvt::test::git_output({"-C", twin.string(), "stash", "pop", "-q"});
        EXPECT_EQ(restored_state(repo.path()), restored_state(twin));
        EXPECT_EQ(repo.git({"stash", "list"}), "");
    }
}

// The history is one base commit with two tips, side and main. side edits a file, adds one and
// moves one, so the paths between base and side cover each of these changes.
TEST(GitHistory, MergeBaseAndChangedPathsAgreeWithGit) {
    GitFixture repo;
    repo.write("keep.txt", "k\n");
    repo.write("move-me.txt", "a file that moves somewhere else\n");
    const std::string base = repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "side"});
    // `git mv` does not make the folder it moves into, so it has to exist first.
    std::filesystem::create_directories(repo.path() / "moved");
    repo.git({"mv", "move-me.txt", "moved/here.txt"});
    repo.write("added.txt", "new\n");
    repo.write("keep.txt", "changed\n");
    const std::string side = repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    // Without this commit main would still be at base, and the merge base would simply be one of
    // the two commits asked about.
    const std::string main_tip = repo.commit_file("main.txt", "m\n", "main");

    EXPECT_EQ(QVT_ASSERT_OK(backend().merge_base(repo.str(), side, main_tip)),
              repo.git({"merge-base", side, main_tip}));
    EXPECT_EQ(QVT_ASSERT_OK(backend().merge_base(repo.str(), side, side)), std::optional<std::string>(side));
    EXPECT_EQ(QVT_ASSERT_OK(backend().merge_base(repo.str(), side, main_tip)), std::optional<std::string>(base));

    std::vector<std::string> oracle;
    // With renames off, the move shows as move-me.txt deleted and moved/here.txt added. Each line
    // is then a letter, a tab and one path, so what follows the first tab is the path.
    for (const std::string& line : lines_of(repo.git({"diff", "--name-status", "--no-renames", base, side}))) {
        oracle.push_back(line.substr(line.find('\t') + 1));
    }
    // The answers are compared as vectors, so the backend's list has to come in the byte order of
    // whole paths.
    std::sort(oracle.begin(), oracle.end());
    const auto changed = QVT_ASSERT_OK(backend().changed_paths_between(repo.str(), base, side));
    EXPECT_EQ(changed, oracle);
    EXPECT_EQ(changed, (std::vector<std::string>{"added.txt", "keep.txt", "move-me.txt", "moved/here.txt"}));
    EXPECT_TRUE(QVT_ASSERT_OK(backend().changed_paths_between(repo.str(), side, side)).empty());

    repo.git({"checkout", "-q", "--orphan", "unrelated"});
    // A new orphan branch keeps the index and files of the branch before it; they are cleared so
    // that the commit below holds u.txt alone. That commit has no parent and so shares no ancestor
    // with main.
    repo.git({"rm", "-rfq", "."});
    const std::string unrelated = repo.commit_file("u.txt", "u\n", "unrelated");
    // Two histories without a common commit are a valid question with an empty answer, whereas an
    // id that is not hexadecimal is an error.
    EXPECT_EQ(QVT_ASSERT_OK(backend().merge_base(repo.str(), unrelated, main_tip)), std::nullopt);
    EXPECT_FALSE(backend().merge_base(repo.str(), "nothex", main_tip));
}

}  // namespace
}  // namespace qvt::git::test
