// Stash identifiers and native stash recognition, stage routing, and the crash safety of a
// multi-member push: whichever bundle write fails or is cut short, the work is either still in
// the work trees with no bundle, or recorded in a bundle that list shows and pop finishes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/member_git/stage.hpp"
#include "commands/member_git/stash.hpp"
#include "git/git2_repository.hpp"
#include "git/stash_check.hpp"
#include "operation/context.hpp"
#include "filesystem/native.hpp"
#include "records/stash/store.hpp"
#include "support/fault_sweep.hpp"
#include "support/forwarding_git.hpp"
#include "support/hand_workspace.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::member_git {
namespace {

namespace fs = std::filesystem;
namespace st = records::stash;

// The accepted names show letters, digits, dot, dash and underscore behind the lowercase prefix.
// The bare prefix, a space, a slash and a non-ASCII letter are refused, as is a prefix in another
// case or one letter short.
TEST(StashIdentifiers, OnlyPortableIdentifiersBehindThePrefixAreAccepted) {
    const struct {
        const char* id;
        bool accepted;
    } cases[] = {
        {"stash_a", true},          {"stash_A.b-c_9", true},   {"stash_", false},
        {"stash_a b", false},       {"stash_\xc3\xa9", false}, {"Stash_a", false},
        {"stas_a", false},          {"stash_a/b", false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto checked = validate_stash_id(c.id);
        // An assertion, not an expectation: the lines below read `checked.error()`, which exists
        // only when the identifier was refused.
        ASSERT_EQ(checked.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(checked.error().code(), model::ErrorCode::InvalidRequest);
            EXPECT_EQ(checked.error().message(), stash_id_rule_message);
        }
    }
    // The generated name is the prefix with the clock's milliseconds in decimal. It has to pass
    // the same rule as an identifier the user gives, or a stash made without one could not be
    // named later.
    const std::string generated = generate_stash_id(1'600'000'000'123);
    EXPECT_EQ(generated, "stash_unix_ms_1600000000123");
    EXPECT_TRUE(validate_stash_id(generated)) << generated;
    // A clock before the epoch is held at zero, so -1 gives the same name as 0 would.
    EXPECT_EQ(generate_stash_id(-1), "stash_unix_ms_0");
}

// The identifier is the text between `qvt:` and the next colon, with or without the `On main: `
// that Git puts in front. It must also carry the stash prefix, so `other_x` yields nothing
// although the form around it is right.
TEST(StashIdentifiers, TheIdentifierIsReadFromANativeMessage) {
    const struct {
        const char* message;
        std::optional<std::string> id;
    } cases[] = {
        {"qvt:stash_x: wip", "stash_x"},
        {"On main: qvt:stash_x.1: wip", "stash_x.1"},
        {"On main: qvt:stash_x", std::nullopt},  // no closing colon
        {"qvt:: wip", std::nullopt},
        {"qvt:other_x: wip", std::nullopt},
        {"plain message", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(native_qvt_stash_id(c.message), c.id);
    }
}

TEST(StashIdentifiers, ANativeStashIsFoundByCommitOrByPrefix) {
    // The second entry has lost the workspace's marker, as its message was replaced, so nothing
    // but its commit can identify it.
    const std::vector<git::GitStashEntry> entries{{0, "aaaa", "On main: qvt:stash_x: wip"},
                                                  {1, "bbbb", "renamed by hand"}};
    // With no commit recorded, the message prefix alone decides.
    EXPECT_TRUE(native_stash_exists_in(entries, {std::nullopt, "qvt:stash_x:"}));
    // The commit is enough by itself: no message here holds `qvt:stash_y:`, yet `bbbb` is in the
    // list.
    EXPECT_TRUE(native_stash_exists_in(entries, {"bbbb", "qvt:stash_y:"}));
    EXPECT_FALSE(native_stash_exists_in(entries, {"cccc", "qvt:stash_y:"}));
    // The closing colon belongs to the prefix. `qvt:stash_x.1:` must not be satisfied by the stash
    // of `stash_x`, whose identifier is merely the beginning of the longer one.
    EXPECT_FALSE(native_stash_exists_in(entries, {std::nullopt, "qvt:stash_x.1:"}));
    EXPECT_FALSE(native_stash_exists_in({}, {"aaaa", "qvt:stash_x:"}));
}

// Pathspecs are read relative to the current directory, assigned to the member that contains them
// or else to the root, and rewritten relative to that repository. A pathspec above some members
// also adds each of those members as a whole.
TEST(StageRouting, PathsGoToTheRepositoryThatOwnsThem) {
    test::TempDir dir;
    const fs::path root = dir.path() / "ws";
    // Only directories are made. Files such as `src/x.c` and `docs/x` never exist, so routing has
    // to work from the paths alone; a deleted file must still be stageable.
    for (const char* sub : {"libs/a/src", "libs/b", "tools/c", "docs"}) {
        fs::create_directories(root / sub);
    }
    // Member paths are relative to the workspace root, the form in which the expected targets name
    // them.
    const std::vector<std::string> members{"libs/a", "libs/b", "tools/c"};
    using T = StageTarget;
    // In the expected targets the last field is true for a repository that a pathspec points into
    // or names, and false for one reached from a directory above it or through `all`. From
    // `libs/a`, for example, `../../docs/x` becomes `docs/x` of the root, and the repeated `src/z`
    // is kept once. The root's target comes before those of the members.
    const struct {
        const char* name;
        fs::path cwd;
        std::vector<std::string> pathspecs;
        bool all;
        std::vector<T> expected;
    } cases[] = {
        {"file in a member", root / "libs", {"a/src/x.c"}, false, {T{{"src/x.c"}, "libs/a", true}}},
        {"the whole workspace",
         root,
         {"."},
         false,
         {T{{"."}, std::nullopt, true}, T{{"."}, "libs/a", false}, T{{"."}, "libs/b", false},
          T{{"."}, "tools/c", false}}},
        {"a directory holding two members",
         root,
         {"libs"},
         false,
         {T{{"libs"}, std::nullopt, true}, T{{"."}, "libs/a", false}, T{{"."}, "libs/b", false}}},
        {"two pathspecs of one member, sorted and distinct",
         root / "libs" / "a",
         {"src/z", "README", "src/z", "../../docs/x"},
         false,
         {T{{"docs/x"}, std::nullopt, true}, T{{"README", "src/z"}, "libs/a", true}}},
        {"all ignores the pathspecs",
         root / "docs",
         {"nothing"},
         true,
         {T{{"."}, std::nullopt, false}, T{{"."}, "libs/a", false}, T{{"."}, "libs/b", false},
          T{{"."}, "tools/c", false}}},
        {"a member's own directory", root / "tools", {"c"}, false, {T{{"."}, "tools/c", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto targets = resolve_stage_targets(root, members, c.cwd, c.pathspecs, c.all);
        ASSERT_TRUE(targets) << targets.error().display();
        // Compares the whole list, so a target too many, a missing one or a changed order fails as
        // well.
        EXPECT_EQ(*targets, c.expected);
    }
    // No pathspec and no `all` is an error, not a silent request for everything.
    const auto empty = resolve_stage_targets(root, members, root, {}, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), nothing_to_stage_message);
    // From `ws/libs`, two steps up lead out of the workspace to a sibling of `ws`, which no
    // repository here owns.
    const auto escape = resolve_stage_targets(root, members, root / "libs", {"../../elsewhere"}, false);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().code(), model::ErrorCode::PathEscape);
}

// Whether a work tree already holds exactly a stash's change decides that a restore cut short
// counts as done and its native stash may go: every near miss must answer no.
TEST(StashChangeInWorkTree, OnlyTheExactRestoredChangeCounts) {
    namespace hw = test;
    const auto run_git = [](const fs::path& dir, std::vector<std::string> arguments) {
        return hw::HandWorkspace::git(dir, std::move(arguments));
    };
    // Each case changes one thing in a copy of the repository where the stash has just been
    // applied, so a wrong answer points at the one comparison that failed.
    const struct {
        const char* name;
        // What the user (or a later step) did after the stash was applied with its index.
        std::function<void(const fs::path&)> after;
        // Whether the staged state has to match too. The two cases that unstage `staged.txt`
        // differ in this flag alone: the work tree files are the same, so the answer is no with
        // the index compared and yes without.
        bool reinstate_index;
        bool counts;
    } cases[] = {
        {"exactly as applied", [](const fs::path&) {}, true, true},
        {"exactly as applied, index not compared", [](const fs::path&) {}, false, true},
        {"one tracked byte differs", [](const fs::path& d) { hw::write_file(d / "edited.txt", "edited!\n"); }, true,
         false},
        {"an untracked file more", [](const fs::path& d) { hw::write_file(d / "more.txt", "more\n"); }, true, false},
        {"an untracked file of the stash missing", [](const fs::path& d) { fs::remove(d / "loose.txt"); }, true,
         false},
        {"an untracked file of the stash changed", [](const fs::path& d) { hw::write_file(d / "loose.txt", "x\n"); },
         true, false},
        {"a deletion of the stash undone", [&](const fs::path& d) { run_git(d, {"checkout", "HEAD", "--", "gone.txt"}); },
         true, false},
        {"the staged change unstaged", [&](const fs::path& d) { run_git(d, {"reset", "-q", "--", "staged.txt"}); }, true,
         false},
        {"the staged change unstaged, index not compared",
         [&](const fs::path& d) { run_git(d, {"reset", "-q", "--", "staged.txt"}); }, false, true},
        {"HEAD moved on", [&](const fs::path& d) { run_git(d, {"commit", "-q", "--allow-empty", "-m", "later"}); }, true,
         false},
        {"a FIFO where the edited file is",
         [](const fs::path& d) {
             // `mkfifo` fails on a path that exists, so the file goes first. Opening a FIFO to
             // read waits for a writer, so the check has to notice the file type before it tries
             // to read, or the test would hang.
             fs::remove(d / "edited.txt");
             ASSERT_EQ(::mkfifo((d / "edited.txt").c_str(), 0600), 0);
         },
         true, false},
    };
    // The stash is made and applied once; each case starts from a copy of that repository.
    hw::TempDir temp;
    // Built once because each step starts a Git command; the cases then pay only for a directory
    // copy.
    const fs::path made = temp.path() / "made";
    fs::create_directories(made);
    // The branch name is given so that the result does not depend on the default branch in the
    // user's Git configuration.
    run_git(made, {"init", "-q", "-b", "main", made.string()});
    // Each file first holds its own name, so the later `edited` and `staged` texts are real
    // changes against HEAD.
    for (const char* name : {"edited.txt", "staged.txt", "gone.txt"}) {
        hw::write_file(made / name, std::string(name) + "\n");
    }
    run_git(made, {"add", "-A"});
    run_git(made, {"commit", "-q", "-m", "initial"});
    // Four kinds of change go into the stash: an edit left unstaged, a staged edit, a deletion
    // made only in the work tree, and an untracked file. The cases below disturb each of them.
    hw::write_file(made / "edited.txt", "edited\n");
    hw::write_file(made / "staged.txt", "staged\n");
    run_git(made, {"add", "staged.txt"});
    fs::remove(made / "gone.txt");
    hw::write_file(made / "loose.txt", "untracked\n");
    // Without `-u` the untracked `loose.txt` would stay in the work tree and be no part of the
    // stash, and the cases about it would test nothing.
    run_git(made, {"stash", "push", "-q", "-u"});
    // The commit id, not `stash@{0}`, is what the check receives. It stays valid in the copies
    // because the object database is copied with them.
    const std::string oid = run_git(made, {"rev-parse", "stash@{0}"});
    // `--index` brings `staged.txt` back as staged; without it the cases that compare the index
    // would start from a mismatch. `apply` keeps the stash entry, where `pop` would drop it.
    run_git(made, {"stash", "apply", "-q", "--index"});
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case (`case1`, `case2` and so on) keeps one case's
        // changes out of the next.
        const fs::path dir = temp.path() / ("case" + std::to_string(++n));
        // The copy includes `.git`. The copied files get new timestamps, so the file data cached
        // in Git's index does not describe them and the comparison has to look at contents.
        fs::copy(made, dir, fs::copy_options::recursive);
        c.after(dir);
        const auto counts = git::stash_change_in_work_tree(dir.string(), oid, c.reinstate_index);
        // A failure to compare is not the same as the answer no: even the FIFO and the moved HEAD
        // must give a proper false.
        ASSERT_TRUE(counts) << counts.error().display();
        EXPECT_EQ(*counts, c.counts);
    }
}

// What a stash cut short in its clean (or an apply stopped half way) left is taken back to HEAD
// before the stash is applied whole: only a work tree whose every difference from HEAD the stash
// holds may count, or the take-back would lose the user's bytes.
TEST(StashLeftovers, OnlyPiecesOfTheStashAreTakenBack) {
    namespace hw = test;
    const auto run_git = [](const fs::path& dir, std::vector<std::string> arguments) {
        return hw::HandWorkspace::git(dir, std::move(arguments));
    };
    using Paths = std::vector<std::string>;
    // The cases fall into two groups: states that a stopped clean or apply can leave, which must
    // list what remains to be taken back, and states with bytes of the user's own, which must be
    // refused as a whole.
    const struct {
        const char* name;
        // From the stash applied with its index: what the stopped clean had removed, or what the
        // user did since.
        std::function<void(const fs::path&)> left;
        // No value means the work tree must not be touched. An empty list is a different answer:
        // the tree may be used and already equals HEAD.
        std::optional<Paths> taken;
    } cases[] = {
        {"nothing removed yet", [](const fs::path&) {},
         Paths{"edited.txt", "gone.txt", "loose.txt", "newdir/u.txt", "staged.txt"}},
        {"the untracked directory removed",
         [](const fs::path& d) { fs::remove_all(d / "newdir"); },
         Paths{"edited.txt", "gone.txt", "loose.txt", "staged.txt"}},
        {"every untracked file and the edit taken back",
         [&](const fs::path& d) {
             // Stands for a clean that got far: the untracked files are gone, and the checkout
             // restores `edited.txt` from the index, which still has HEAD's version because that
             // edit was never staged. The deletion and the staged file remain.
             fs::remove_all(d / "newdir");
             fs::remove(d / "loose.txt");
             run_git(d, {"checkout", "-q", "--", "edited.txt"});
         },
         Paths{"gone.txt", "staged.txt"}},
        {"the clean finished", [&](const fs::path& d) { run_git(d, {"reset", "-q", "--hard"}); run_git(d, {"clean", "-fdq"}); },
         Paths{}},
        {"an apply stopped before it wrote the index",
         [&](const fs::path& d) { run_git(d, {"rm", "-q", "--cached", "staged.txt"}); },
         Paths{"edited.txt", "gone.txt", "loose.txt", "newdir/u.txt", "staged.txt"}},
        {"an apply stopped writing a new file",
         [](const fs::path& d) {
             // A write cut short leaves a beginning of the stash's bytes: `untr` of `untracked`,
             // or an empty file. Such a piece holds nothing the stash lacks, so it counts as a
             // leftover, while `x` or text added after the stash's own bytes does not.
             hw::write_file(d / "loose.txt", "untr");
             hw::write_file(d / "newdir" / "u.txt", "");
         },
         Paths{"edited.txt", "gone.txt", "loose.txt", "newdir/u.txt", "staged.txt"}},
        {"an untracked file of the stash with more than the stash's bytes",
         [](const fs::path& d) { hw::write_file(d / "loose.txt", "untracked\nmine\n"); }, std::nullopt},
        {"an untracked file the stash lacks", [](const fs::path& d) { hw::write_file(d / "mine.txt", "mine\n"); },
         std::nullopt},
        {"an untracked file of the stash changed", [](const fs::path& d) { hw::write_file(d / "loose.txt", "x\n"); },
         std::nullopt},
        {"a tracked file neither side has", [](const fs::path& d) { hw::write_file(d / "edited.txt", "other\n"); },
         std::nullopt},
        {"a staged copy neither side has",
         [&](const fs::path& d) {
             // The work tree file ends up with the stash's bytes again and only the index keeps
             // `other`. A check of the files alone would accept this state, and the take-back
             // would then drop the staged copy.
             hw::write_file(d / "staged.txt", "other\n");
             run_git(d, {"add", "staged.txt"});
             hw::write_file(d / "staged.txt", "staged\n");
         },
         std::nullopt},
        {"HEAD moved on", [&](const fs::path& d) { run_git(d, {"commit", "-q", "--allow-empty", "-m", "later"}); },
         std::nullopt},
        {"a FIFO where the edited file is",
         [](const fs::path& d) {
             // Removed first because `mkfifo` does not replace an existing file. As neither HEAD
             // nor the stash has a FIFO here, the state is refused, and without waiting on a read.
             fs::remove(d / "edited.txt");
             ASSERT_EQ(::mkfifo((d / "edited.txt").c_str(), 0600), 0);
         },
         std::nullopt},
    };
    hw::TempDir temp;
    const fs::path made = temp.path() / "made";
    fs::create_directories(made);
    run_git(made, {"init", "-q", "-b", "main", made.string()});
    // `staged.txt` is left out of the first commit, unlike in the test above: here it is a new
    // file known only to the index. That is why `rm --cached` can turn it into an untracked file,
    // the state of an apply that stopped before writing the index.
    for (const char* name : {"edited.txt", "gone.txt"}) {
        hw::write_file(made / name, std::string(name) + "\n");
    }
    run_git(made, {"add", "-A"});
    run_git(made, {"commit", "-q", "-m", "initial"});
    hw::write_file(made / "edited.txt", "edited\n");
    hw::write_file(made / "staged.txt", "staged\n");
    run_git(made, {"add", "staged.txt"});
    fs::remove(made / "gone.txt");
    hw::write_file(made / "loose.txt", "untracked\n");
    // An untracked file inside a new directory shows that leftovers are listed file by file, as
    // `newdir/u.txt`, and not as the directory.
    fs::create_directories(made / "newdir");
    hw::write_file(made / "newdir" / "u.txt", "untracked in a directory\n");
    run_git(made, {"stash", "push", "-q", "-u"});
    const std::string oid = run_git(made, {"rev-parse", "stash@{0}"});
    // Making a stash does not move HEAD, so this is the commit the stash was based on and the one
    // the leftovers must be taken back to.
    const std::string head = run_git(made, {"rev-parse", "HEAD"});
    run_git(made, {"stash", "apply", "-q", "--index"});
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = temp.path() / ("case" + std::to_string(++n));
        fs::copy(made, dir, fs::copy_options::recursive);
        c.left(dir);
        const auto leftovers = git::stash_leftovers_in_work_tree(dir.string(), oid);
        ASSERT_TRUE(leftovers) << leftovers.error().display();
        // Both sides must agree on whether there is an answer at all before either is dereferenced
        // below.
        ASSERT_EQ(leftovers->has_value(), c.taken.has_value());
        if (!c.taken) continue;
        // Sorted in a copy because the order of the reported paths is not part of what is tested;
        // the expected lists are written in sorted order.
        Paths paths = (*leftovers)->paths;
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, *c.taken);
        EXPECT_EQ((*leftovers)->head, head);
    }
}

// ---- crash safety of a push -------------------------------------------------------------------

std::string read_text(const fs::path& path) {
    // Binary mode keeps `\r\n` as it is. A file that cannot be opened reads as empty text, so a
    // file the stash took away simply compares unequal instead of stopping the test.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Holds a workspace of two member repositories that each test dirties, pushes and restores through
// the stash handlers. The repositories are made once per test, so a sweep, which runs the push
// many times, relies on `make_dirty` to bring them back to the same start. `backend_` is the
// undisturbed Git service; tests that need Git to misbehave wrap a copy of it.
class StashPushSweep : public ::testing::Test {
protected:
    // The lock is taken from the checkout, so each repository has to exist before its entry is
    // made, and the workspace is written once both members are declared.
    void SetUp() override {
        for (const auto& [id, path] : members_) {
            ws_.declare(id, path);
            ws_.make_member_repo(path);
            ws_.lock_from_checkout(id);
        }
        ws_.write();
    }

    // Both members with an edited tracked file and an untracked one; no stash, no bundle.
    void make_dirty() const {
        // The old state goes before the new work is written: `reset --hard` would undo the edit,
        // and `clean -fdx`, which also removes ignored files, would delete `new.txt`.
        for (const auto& [id, path] : members_) {
            const fs::path dir = ws_.member_dir(path);
            test::HandWorkspace::git(dir, {"stash", "clear"});
            test::HandWorkspace::git(dir, {"reset", "-q", "--hard"});
            test::HandWorkspace::git(dir, {"clean", "-fdxq"});
            // The `\r\n` shows up any line ending conversion on the way into the stash and back.
            // The temporary stream closes at the end of the statement, so the bytes are on disk
            // before Git looks.
            std::ofstream(dir / "README.md", std::ios::binary) << "edited " << id << "\r\n";
            std::ofstream(dir / "new.txt", std::ios::binary) << "new " << id << "\n";
        }
        // Takes away the bundles of the run before; the sweep below expects at most one.
        fs::remove_all(ws_.root() / ".qvt");
    }

    // True only when both files hold exactly the bytes `make_dirty` wrote, so a restore that
    // brings back just one of them does not count.
    [[nodiscard]] bool work_in_tree(const std::string& id, const std::string& path) const {
        const fs::path dir = ws_.member_dir(path);
        return read_text(dir / "README.md") == "edited " + id + "\r\n" &&
               read_text(dir / "new.txt") == "new " + id + "\n";
    }

    // `%gs` prints the reflog subject of each stash, such as `On main: qvt:stash_x: ...`, one to a
    // line. No stashes gives an empty vector.
    [[nodiscard]] std::vector<std::string> native_messages(const std::string& path) const {
        const std::string listed = test::HandWorkspace::git(ws_.member_dir(path), {"stash", "list", "--format=%gs"});
        std::vector<std::string> lines;
        std::istringstream in(listed);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Assigning a string always gives `stash_id` a value, so a test that wants a generated
    // identifier has to reset the field afterwards.
    [[nodiscard]] protocol::StashRequest request(protocol::StashOp op, std::string id) const {
        protocol::StashRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "s1";
        request.op = op;
        request.stash_id = std::move(id);
        request.include_untracked = true;
        return request;
    }

    // Only the request's metadata goes into the context, so the same context serves the list and
    // pop calls too, although a push request is built here.
    [[nodiscard]] operation::OperationContext context() const {
        return operation::OperationRequest::of(protocol::ActionKind::Stash, request(protocol::StashOp::Push, "").meta)
            .context("op_r1")
            .value();
    }

    const std::vector<std::pair<std::string, std::string>> members_{{"mem_a", "libs/a"}, {"mem_b", "libs/b"}};
    test::HandWorkspace ws_;
    const git::Git2Repository backend_ = git::Git2Repository::create();
};

// For each disturbed write, the sweep dirties the members, runs a push with the fault, checks and
// pops what it left, and then runs the push again undisturbed. Only the filesystem service carries
// the faults; Git calls go to the real repositories.
TEST_F(StashPushSweep, EveryWriteFaultLeavesTheWorkInPlaceOrInABundleThatPopFinishes) {
    // `run` makes each push's identifier new, and `last_id` carries it to the check after the
    // re-run.
    std::size_t run = 0;
    std::string last_id;
    const records::ManifestArtifact& manifest = ws_.manifest();
    const std::size_t total = test::sweep(
        {.prepare = [&] { make_dirty(); },
         .configure = {},
         .run =
             [&](const filesystem::FileSystem& fs) {
                 // The pid keeps a crashed child's identifier apart from the parent's next one.
                 last_id = "stash_sweep_" + std::to_string(::getpid()) + "_" + std::to_string(++run);
                 const StashServices services{fs, backend_, backend_, &operation::wall_clock_ms};
                 return handle_stash_push(services, ws_.root(), manifest, request(protocol::StashOp::Push, last_id),
                                          context())
                     .has_value();
             }},
        {.after_fault =
             [&](const test::FaultPoint&) {
                 const auto bundles = st::list_bundles(ws_.root());
                 ASSERT_TRUE(bundles) << bundles.error().display();
                 // With no bundle on disk the push must not have touched a member yet: a native
                 // stash made before its bundle was recorded would be work that no pop leads to.
                 if (bundles->empty()) {
                     for (const auto& [id, path] : members_) {
                         EXPECT_TRUE(work_in_tree(id, path)) << id;
                         EXPECT_TRUE(native_messages(path).empty()) << id;
                     }
                     return;
                 }
                 ASSERT_EQ(bundles->size(), 1U);
                 // Read from the disk and not from `last_id`: a push that crashed in a child
                 // process set that variable in the child's memory only.
                 const std::string stash_id = bundles->front().stash_id;
                 for (const auto& [id, path] : members_) {
                     const auto messages = native_messages(path);
                     // The colon after the identifier matters: without it, a name ending in `_1`
                     // would also match one ending in `_12`.
                     const bool stashed = messages.size() == 1 && messages.front().find("qvt:" + stash_id + ":") !=
                                                                      std::string::npos;
                     // The inequality acts as an exclusive or. It fails when the work is in
                     // neither place, which is a loss, and also when it is in both, where a pop
                     // would meet its own changes.
                     EXPECT_TRUE(stashed != work_in_tree(id, path)) << id << ": the work must be in exactly one place";
                 }
                 // Services without faults, as a later process would have. The list comes before
                 // the pop because the pop removes the bundle that the list has to show.
                 const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
                 const StashServices services{*native, backend_, backend_, &operation::wall_clock_ms};
                 const auto listed = handle_stash_list(services, ws_.root(), manifest, ws_.lock(),
                                                       request(protocol::StashOp::List, ""), context());
                 ASSERT_TRUE(listed) << listed.error().display();
                 ASSERT_EQ(listed->bundles->size(), 1U);
                 EXPECT_EQ(listed->bundles->front().stash_id, stash_id);

                 const auto popped = handle_stash_restore(services, ws_.root(), manifest, ws_.lock(),
                                                          request(protocol::StashOp::Pop, stash_id), context());
                 ASSERT_TRUE(popped) << popped.error().display();
                 // A finished pop leaves nothing behind: the bundle file is gone, both members
                 // have their work, and no native stash remains, even where the fault came before
                 // a member was stashed.
                 EXPECT_FALSE(fs::exists(st::bundle_path(ws_.root(), stash_id)));
                 for (const auto& [id, path] : members_) {
                     EXPECT_TRUE(work_in_tree(id, path)) << id;
                     EXPECT_TRUE(native_messages(path).empty()) << id;
                 }
             },
         .after_rerun =
             [&](const test::FaultPoint&) {
                 // The re-run stashed whatever the fault left in the work trees.
                 const auto bundle = st::read_bundle(ws_.root(), last_id);
                 // The check above popped everything, so the re-run found the full work again. Its
                 // own bundle must exist, and neither member may still hold that work.
                 ASSERT_TRUE(bundle) << bundle.error().display();
                 for (const auto& [id, path] : members_) {
                     EXPECT_FALSE(work_in_tree(id, path)) << id;
                 }
             }});
    // The initial write, then one before and one after each member's native stash.
    EXPECT_GE(total, 5U);
}

// A plain function because the services take the clock as a function pointer. The odd last digits
// would reveal rounding to whole seconds.
std::int64_t fixed_stash_clock_ms() { return 1'600'000'000'123; }

// Without an identifier the bundle is named and timed at the services' clock.
TEST_F(StashPushSweep, AGeneratedBundleIsNamedAndTimedAtTheServicesClock) {
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const StashServices services{*native, backend_, backend_, &fixed_stash_clock_ms};
    make_dirty();
    protocol::StashRequest pushing = request(protocol::StashOp::Push, "");
    // The helper has set the field to a string; only an absent value asks for a generated name.
    pushing.stash_id.reset();
    const auto pushed = handle_stash_push(services, ws_.root(), ws_.manifest(), pushing, context());
    ASSERT_TRUE(pushed) << pushed.error().display();
    // The one clock value appears in two forms: behind `stash_unix_ms_` in the name and behind
    // `unix-ms:` in the creation time.
    const auto bundle = st::read_bundle(ws_.root(), "stash_unix_ms_1600000000123");
    ASSERT_TRUE(bundle) << bundle.error().display();
    EXPECT_EQ(bundle->created_at, "unix-ms:1600000000123");
}

// Counts the native stash list reads of each repository.
class CountingStashLists final : public git::test_support::ForwardingGitRepository {
public:
    using ForwardingGitRepository::ForwardingGitRepository;

    [[nodiscard]] git::Result<std::vector<git::GitStashEntry>> stash_list(const std::string& path) const override {
        // Counted before the call, so a read that fails counts too. The path is normalized so that
        // two spellings of one directory share a key.
        ++reads[fs::path(path).lexically_normal().string()];
        return ForwardingGitRepository::stash_list(path);
    }

    // Mutable because the interface's `stash_list` is const and still has to count.
    mutable std::map<std::string, int> reads;
};

// Two pushed bundles and one stray native stash give the first member three native stashes and the
// second two. However many bundles there are, listing must read a repository once and use that
// result for all of them.
TEST_F(StashPushSweep, ListReadsEachRepositoryOnceForAllBundlesAndOrphans) {
    const records::ManifestArtifact& manifest = ws_.manifest();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const StashServices pushing{*native, backend_, backend_, &operation::wall_clock_ms};
    make_dirty();
    ASSERT_TRUE(handle_stash_push(pushing, ws_.root(), manifest, request(protocol::StashOp::Push, "stash_one"),
                                  context()));
    // The first push left the work trees clean, so each member needs a new edit or the second push
    // would find nothing to stash.
    for (const auto& [id, path] : members_) {
        std::ofstream(ws_.member_dir(path) / "README.md", std::ios::binary) << "again " << id << "\n";
    }
    ASSERT_TRUE(handle_stash_push(pushing, ws_.root(), manifest, request(protocol::StashOp::Push, "stash_two"),
                                  context()));
    // A native stash of the workspace's form that no bundle knows.
    const fs::path first = ws_.member_dir(members_.front().second);
    // Git makes no stash from a clean work tree, and the second push has just cleaned this one.
    std::ofstream(first / "README.md", std::ios::binary) << "orphan\n";
    test::HandWorkspace::git(first, {"stash", "push", "-q", "-m", "qvt:stash_orphan: left behind"});

    // Wrapped only for the listing, so reads made by the two pushes do not count. The same object
    // fills both Git roles of the services, so a read through either is seen.
    const CountingStashLists counting(std::make_shared<git::Git2Repository>(backend_));
    const StashServices listing{*native, counting, counting, &operation::wall_clock_ms};
    const auto listed =
        handle_stash_list(listing, ws_.root(), manifest, ws_.lock(), request(protocol::StashOp::List, ""), context());
    ASSERT_TRUE(listed) << listed.error().display();

    // The stray stash appears as a bundle of its own with one warning, while the two recorded
    // bundles have none, so the warning is not spread over bundles that are in order.
    std::map<std::string, std::size_t> warnings;
    for (const protocol::StashBundle& bundle : *listed->bundles) {
        EXPECT_TRUE(bundle.drift.empty()) << bundle.stash_id;
        warnings[bundle.stash_id] = bundle.warnings.size();
    }
    EXPECT_EQ(warnings, (std::map<std::string, std::size_t>{{"stash_one", 0}, {"stash_two", 0}, {"stash_orphan", 1}}));
    for (const auto& [id, path] : members_) {
        // A repository that was never read would get a fresh entry of 0 from `operator[]` and fail
        // here, so this proves the read happened as well as that it was not repeated.
        EXPECT_EQ(counting.reads[ws_.member_dir(path).lexically_normal().string()], 1) << id;
    }
    // Covers repositories other than the members, should the listing read one.
    for (const auto& [path, count] : counting.reads) {
        EXPECT_EQ(count, 1) << path;
    }
}

// A native stash that is made, after which a later step of the same push fails (the reset of the
// work tree, say): the second member's work is only in that stash.
class FailingAfterTheStash final : public git::test_support::ForwardingGitRepository {
public:
    // `failing` is the last component of a repository's path, so `b` hits `libs/b` and leaves
    // `libs/a` alone.
    FailingAfterTheStash(std::shared_ptr<const git::GitRepository> inner, std::string failing)
        : ForwardingGitRepository(std::move(inner)), failing_(std::move(failing)) {}

    [[nodiscard]] git::Result<git::GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                                  git::GitStashPushFlags flags) const override {
        // The real stash is made first and only its result is replaced, so the caller gets an
        // error with no stash id and has to find the stash by itself. A push that really failed
        // passes through with its own error.
        auto pushed = ForwardingGitRepository::stash_push(path, message, flags);
        if (pushed && fs::path(path).filename() == failing_) {
            return model::fail(model::ErrorCode::GitCommandFailed, "the work tree could not be reset");
        }
        return pushed;
    }

private:
    std::string failing_;
};

TEST_F(StashPushSweep, AStashMadeBeforeALaterStepFailedIsRecordedAndPopGivesItBack) {
    const records::ManifestArtifact& manifest = ws_.manifest();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    make_dirty();
    const FailingAfterTheStash failing(std::make_shared<git::Git2Repository>(backend_), "b");
    const StashServices pushing{*native, failing, failing, &operation::wall_clock_ms};
    const auto pushed =
        handle_stash_push(pushing, ws_.root(), manifest, request(protocol::StashOp::Push, "stash_late"), context());
    // One member's failure does not fail the whole push: `mem_a` was saved and `mem_b` was not
    // reported so, which makes the aggregate partial.
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(pushed->envelope.meta.aggregate_status, protocol::AggregateStatus::Partial);
    const protocol::MemberResponse& row = pushed->envelope.members.at(1);
    ASSERT_EQ(row.member_id, "mem_b");
    ASSERT_EQ(row.status, protocol::MemberStatus::Failed);
    // Asked of Git directly, since the failing call hid the id from the handler; the message and
    // the bundle below must nevertheless carry it.
    const std::string oid = test::HandWorkspace::git(ws_.member_dir("libs/b"), {"rev-parse", "stash@{0}"});
    ASSERT_TRUE(row.error);
    // The message keeps the original error and adds where the work is now, with two ways back: the
    // workspace's pop and a plain Git command.
    EXPECT_EQ(row.error->message,
              "the work tree could not be reset; the work of member 'mem_b' at 'libs/b' is in its native stash " +
                  oid + " of stash 'stash_late': a stash pop of 'stash_late' gives it back, as does `git stash apply " +
                  oid + "` in 'libs/b'");

    const auto bundle = st::read_bundle(ws_.root(), "stash_late");
    ASSERT_TRUE(bundle) << bundle.error().display();
    // The bundle records the stash as saved and still pending although the member failed. Those
    // two states and the object id are what let the pop restore it; the error is kept beside them.
    const st::StashBundleMember& recorded = bundle->members.at(1);
    EXPECT_EQ(recorded.push_lifecycle, st::StashPushLifecycle::Saved);
    EXPECT_EQ(recorded.restore_state, st::StashRestoreState::Pending);
    EXPECT_EQ(recorded.native_stash_object_id, oid);
    ASSERT_TRUE(recorded.error);
    EXPECT_EQ(recorded.error->code, "GitCommandFailed");

    // The pop uses the undisturbed backend, and it must bring back the failed member's work along
    // with the other's.
    const StashServices plain{*native, backend_, backend_, &operation::wall_clock_ms};
    const auto popped = handle_stash_restore(plain, ws_.root(), manifest, ws_.lock(),
                                             request(protocol::StashOp::Pop, "stash_late"), context());
    ASSERT_TRUE(popped) << popped.error().display();
    for (const auto& [id, path] : members_) {
        EXPECT_TRUE(work_in_tree(id, path)) << id;
        EXPECT_TRUE(native_messages(path).empty()) << id;
    }
    EXPECT_FALSE(fs::exists(st::bundle_path(ws_.root(), "stash_late")));
}

// A native stash push that answers as if it had saved, and made no stash: the HEAD commit for its id.
class AnsweringWithoutAStash final : public git::test_support::ForwardingGitRepository {
public:
    explicit AnsweringWithoutAStash(std::shared_ptr<const git::GitRepository> inner)
        : ForwardingGitRepository(std::move(inner)) {}

    [[nodiscard]] git::Result<git::GitStashPushResult> stash_push(const std::string& path, const std::string& message,
                                                                  git::GitStashPushFlags) const override {
        // HEAD's id names a real commit, so a check that the returned object merely exists would
        // be satisfied. Nothing is stashed and the work tree is left as it was.
        return git::GitStashPushResult{test::HandWorkspace::git(fs::path(path), {"rev-parse", "HEAD"}), message};
    }
};

TEST_F(StashPushSweep, AMemberWhoseNativeStashWasNeverMadeIsNotAnsweredSaved) {
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    make_dirty();
    const AnsweringWithoutAStash answering(std::make_shared<git::Git2Repository>(backend_));
    const StashServices pushing{*native, answering, answering, &operation::wall_clock_ms};
    const auto pushed = handle_stash_push(pushing, ws_.root(), ws_.manifest(),
                                          request(protocol::StashOp::Push, "stash_none"), context());
    // Both outcomes are accepted: the push may be refused as a whole, or answer with rows of which
    // none is `Ok`. Rows exist only in the second case.
    if (pushed) {
        for (const protocol::MemberResponse& row : pushed->envelope.members) {
            EXPECT_NE(row.status, protocol::MemberStatus::Ok) << row.member_id;
        }
    }
    // In either case the work must still be in the work trees, because no stash holds it.
    for (const auto& [id, path] : members_) {
        EXPECT_TRUE(work_in_tree(id, path)) << id;
        EXPECT_TRUE(native_messages(path).empty()) << id;
    }
}

}  // namespace
}  // namespace qvt::commands::member_git
