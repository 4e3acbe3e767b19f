/*
 * Holds the status list made from a narrowed set of paths against the one libgit2 makes by walking
 * the whole tree, and the backend's status against git's porcelain. A base fixture is changed by
 * each entry of a table of cases, and both libgit2 lists are turned into sets of rows, so that
 * they compare whatever order they came in. The last test looks at the narrowed set itself: which
 * paths it names, whether it takes the index for HEAD's tree, and when it gives way to the whole
 * walk. File times are set by hand in many places, because stat data cannot vouch for an entry as
 * new as the index.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "git/case_names.hpp"
#include "git/repository_support.hpp"
#include "git/status_scope.hpp"
#include "git_test_env.hpp"
#include "support/nested_checkout.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::GitFixture;

// One entry of a libgit2 status list: its path (the work tree's where there is one), its bits and
// the paths a rename pairs.
using ListRow = std::tuple<std::string, unsigned, std::string, std::string>;

// A status entry has no delta for a side without a change, and a delta's path may be null as well.
// Both give an empty string, since a std::string must not be built from a null pointer.
std::string path_of(const git_diff_delta* delta, bool old_side) {
    if (delta == nullptr) {
        return "";
    }
    const char* path = old_side ? delta->old_file.path : delta->new_file.path;
    return path == nullptr ? "" : path;
}

// Copies each path out of the list, so the rows stay valid after it is freed.
std::set<ListRow> rows_of(git_status_list* list) {
    std::set<ListRow> rows;
    for (std::size_t i = 0; i < git_status_list_entrycount(list); ++i) {
        const git_status_entry* entry = git_status_byindex(list, i);
        // The work tree's delta comes first because it has the path as it is on disk; it is null
        // where only the index differs from HEAD. With renames asked for, a staged move of
        // old-name.txt to a/deep/new-name.txt gives the new path, the status bits, "old-name.txt"
        // and an empty string.
        const git_diff_delta* either = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
        rows.emplace(path_of(either, false), entry->status, path_of(entry->head_to_index, true),
                     path_of(entry->index_to_workdir, true));
    }
    return rows;
}

// Sets the access and modification times alike, in whole seconds. A failed assertion leaves this
// function only; the test that called it runs on.
void set_times(const std::filesystem::path& path, time_t seconds) {
    const utimbuf times{seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A work tree of three directories with a committed, ignored and refreshed state, older than its
// index so that no entry is racy unless a case makes it so.
void base_tree(const GitFixture& repo) {
    repo.write(".gitignore", "*.log\nbuild/\n");
    for (const char* path : {"a/one.txt", "a/two.txt", "a/deep/three.txt", "b/four.txt", "b/five.txt", "top.txt",
                             "c/link-target.txt", "old-name.txt"}) {
        // Each text names its own path, so no two files have equal content and a moved file has
        // one exact match.
        repo.write(path, std::string("the file ") + path + ", long enough to be paired after a rename\n");
    }
    repo.commit_all("base");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.path())) {
        // Looks at the first component of the relative path, so .gitignore is dated back with the
        // other files while everything under .git keeps its times. 3600 seconds put the files an
        // hour behind the index.
        if (*entry.path().lexically_relative(repo.path()).begin() != ".git" && entry.is_regular_file()) {
            set_times(entry.path(), ::time(nullptr) - 3600);
        }
    }
    // Has to follow the change of times: the commit recorded the earlier ones, and the refresh
    // stores the new ones in an index written now.
    repo.git({"update-index", "-q", "--refresh"});
}

struct ScopeCase {
    const char* name;
    std::function<void(const GitFixture&)> change;
    // Whether the backend's status is compared with git's: not where it reads the entries of its
    // own way (a submodule's checkout, renames in the work tree, the flagged entries, conflicts).
    bool as_git = true;
};

// Built on the first call and shared from then on. The functions capture nothing, so each can run
// on any fixture that base_tree prepared.
const std::vector<ScopeCase>& cases() {
    static const std::vector<ScopeCase> all{
        {"nothing changed", [](const GitFixture&) {}},
        {"an edit, a deletion and untracked files deep in new directories",
         [](const GitFixture& repo) {
             repo.write("a/one.txt", "edited\n");
             repo.remove("b/four.txt");
             repo.write("a/new.txt", "new\n");
             // `fresh` is untracked as a whole, while the next file lies in a new folder below the
             // tracked a/deep, so untracked files are met under both kinds of parent.
             repo.write("fresh/deeper/x.txt", "x\n");
             repo.write("a/deep/more/y.txt", "y\n");
         }},
        {"staged changes under directories nobody touched since",
         [](const GitFixture& repo) {
             // Older than the index: only HEAD's tree against the index tells this change.
             repo.write("b/five.txt", "staged\n");
             // The time is set before `git add`, so the entry records it and lies 1800 seconds
             // behind the index that is written next.
             set_times(repo.path() / "b/five.txt", ::time(nullptr) - 1800);
             repo.git({"add", "b/five.txt"});
             repo.git({"mv", "old-name.txt", "a/deep/new-name.txt"});
             // `--cached` takes the entry out of the index and leaves the file, so top.txt is at
             // once a staged deletion and an untracked file.
             repo.git({"rm", "-q", "--cached", "top.txt"});
         },
         false},
        {"ignored files and an ignored directory",
         [](const GitFixture& repo) {
             // The log file is ignored inside a tracked directory, and build as a directory of its
             // own. The rule `build/` has no leading slash, so it holds for b/build as well.
             repo.write("a/debug.log", "log\n");
             repo.write("build/out/x.o", "object\n");
             repo.write("b/build/y.o", "object\n");
         },
         false},
        {"an entry written in the index's own second, the same size",
         [](const GitFixture& repo) {
             // Both texts are nine bytes long, and the second may be written in the same second as
             // the index. Size and time then say nothing, and only the bytes tell the change.
             repo.write("a/two.txt", "racy one\n");
             repo.git({"add", "a/two.txt"});
             repo.write("a/two.txt", "racy two\n");
         }},
        {"an entry written in the index's own second and left as it is",
         [](const GitFixture& repo) {
             // The time leaves this entry in doubt too, yet the file still has the staged bytes,
             // so listing each doubtful entry as changed in the work tree would fail here.
             repo.write("a/two.txt", "racy one\n");
             repo.git({"add", "a/two.txt"});
         }},
        {"a touched file whose bytes stand",
         [](const GitFixture& repo) { set_times(repo.path() / "top.txt", ::time(nullptr) - 60); }},
        {"an intent-to-add entry",
         [](const GitFixture& repo) {
             // `add -N` puts the path in the index without its content, so the file is no longer
             // untracked and its text is not staged either.
             repo.write("b/intended.txt", "intended\n");
             repo.git({"add", "-N", "b/intended.txt"});
         },
         false},
        {"a skip-worktree entry, its file edited and another removed",
         [](const GitFixture& repo) {
             // The flag tells git not to look at the work tree for these paths. One then differs
             // in its bytes and the other is missing, so both ways of differing are tried.
             repo.git({"update-index", "--skip-worktree", "a/one.txt", "b/four.txt"});
             repo.write("a/one.txt", "hidden edit\n");
             repo.remove("b/four.txt");
         },
         false},
        {"an assume-unchanged entry, its file edited",
         [](const GitFixture& repo) {
             // Git takes the file of such an entry as unchanged without looking, and here the
             // backend's status is compared with git's as well.
             repo.git({"update-index", "--assume-unchanged", "top.txt"});
             repo.write("top.txt", "hidden edit\n");
         }},
        {"a file turned into a directory",
         [](const GitFixture& repo) {
             repo.remove("top.txt");
             repo.write("top.txt/inside.txt", "inside\n");
         }},
        {"a directory turned into a file",
         [](const GitFixture& repo) {
             // The index still has a/deep/three.txt, whose parent is now a plain file, so looking
             // it up fails because a/deep is no directory, not merely because the name is missing.
             std::filesystem::remove_all(repo.path() / "a/deep");
             repo.write("a/deep", "a file now\n");
         }},
        {"a directory turned into a link to a copy of itself",
         [](const GitFixture& repo) {
             // b/four.txt and b/five.txt can still be read through the link with the same bytes,
             // yet git counts a tracked path beyond a link as gone. Looking at the full path alone
             // would miss the change.
             std::filesystem::rename(repo.path() / "b", repo.path() / "b-moved");
             std::filesystem::create_directory_symlink("b-moved", repo.path() / "b");
         },
         false},
        {"a file turned into a link",
         [](const GitFixture& repo) {
             // The file has to go before a link can take its name. The target is read from within
             // c, so `../top.txt` is the file at the root.
             repo.remove("c/link-target.txt");
             std::filesystem::create_symlink("../top.txt", repo.path() / "c/link-target.txt");
         }},
        {"a file made executable", [](const GitFixture& repo) {
             // Only the mode differs afterwards; the bytes, the size and the modification time
             // stand.
             std::filesystem::permissions(repo.path() / "b/five.txt", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         }},
        {"a rename in the work tree and a nested repository",
         [](const GitFixture& repo) {
             // Moved without git, so the index still has the old name and the pair is found only
             // where renames in the work tree are asked for.
             std::filesystem::rename(repo.path() / "old-name.txt", repo.path() / "a/moved.txt");
             repo.git({"init", "-q", "a/nested"});
             repo.write("a/nested/inside.txt", "inside\n");
         },
         false},
        {"a conflict",
         [](const GitFixture& repo) {
             // Both branches change a/one.txt from the same base, so the merge stops and leaves
             // the path in the index once for the base and once for each side.
             repo.git({"checkout", "-q", "-b", "side"});
             repo.write("a/one.txt", "side\n");
             repo.commit_all("side");
             repo.git({"checkout", "-q", "main"});
             repo.write("a/one.txt", "main\n");
             repo.commit_all("main");
             (void)repo.try_git({"merge", "-q", "side"});
         },
         false},
        {"an index whose cache of trees is whole and is not HEAD's tree",
         [](const GitFixture& repo) {
             // `write-tree` records the tree of the index as it stands, staged change included, so
             // a complete cache does not by itself mean that nothing is staged.
             repo.write("b/five.txt", "staged\n");
             set_times(repo.path() / "b/five.txt", ::time(nullptr) - 1800);
             repo.git({"add", "b/five.txt"});
             (void)repo.git({"write-tree"});
             repo.write("a/two.txt", "edited\n");
         }},
        {"an index built again without a cache of trees",
         [](const GitFixture& repo) {
             // The entries are thrown away and built again from unchanged files, so the index
             // still has HEAD's content, and only the missing cache sets it apart before the edit.
             repo.git({"read-tree", "--empty"});
             repo.git({"add", "-A"});
             repo.write("a/two.txt", "edited\n");
         }},
        {"an index of version 4",
         [](const GitFixture& repo) {
             // Version 4 stores each path as its difference from the entry before, so the names
             // have to be rebuilt in order when the file is read.
             repo.write("b/five.txt", "staged\n");
             set_times(repo.path() / "b/five.txt", ::time(nullptr) - 1800);
             repo.git({"add", "b/five.txt"});
             repo.git({"update-index", "--index-version", "4"});
         }},
        {"names read as patterns, changed and untracked",
         [](const GitFixture& repo) {
             // In a pathspec `*` matches any text and a leading `!` excludes, so these names mean
             // more than themselves there; a space has no such meaning.
             repo.write("a/star*name.txt", "star\n");
             repo.write("!bang.txt", "bang\n");
             repo.write("with space/x.txt", "space\n");
         },
         false},
        {"a submodule, its checkout moved on and a file beside it edited",
         [](const GitFixture& repo) {
             // The submodule is committed first and then gets a commit of its own, so its HEAD
             // differs from the id that the outer index records.
             qvt::test::stage_nested_checkout(repo);
             repo.commit_all("with a submodule");
             qvt::test::commit_in_nested(repo, "two\n");
             repo.write("a/one.txt", "edited beside it\n");
         },
         false},
    };
    return all;
}

// Asks for both halves of a status, HEAD against index and index against work tree. The
// initializer leaves the pathspec empty, so the caller narrows nothing.
git_status_options options_of(unsigned flags) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = flags;
    return options;
}

// The status of every case is the one libgit2's whole walk gives, under each set of options the
// core asks with, and the backend's reading of it is git's own.
TEST(StatusScope, GivesTheWholeWalksListAndGitsStatus) {
    // In order: renames paired on both sides; ignored files listed and untracked folders opened;
    // ignored files listed and untracked folders left as one entry; and no flag, where only
    // changes of tracked files show.
    const std::vector<unsigned> option_sets{
        GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
            GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR,
        GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_INCLUDE_IGNORED,
        GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED,
        0U,
    };
    for (const ScopeCase& each : cases()) {
        GitFixture repo;
        base_tree(repo);
        each.change(repo);
        // Opened after the change, so the index is read as the case left it.
        RepositoryPtr repository = QVT_ASSERT_OK(open_repo(repo.str()));
        for (const unsigned flags : option_sets) {
            const git_status_options options = options_of(flags);
            git_status_list* whole = nullptr;
            ASSERT_EQ(git_status_list_new(&whole, repository.get(), &options), 0) << each.name;
            // Handed to its owner before the next call, so the list is freed however the loop body
            // is left.
            const StatusListPtr whole_list(whole);
            const StatusListPtr scoped = QVT_ASSERT_OK(scoped_status_list(repository.get(), options));
            EXPECT_EQ(rows_of(scoped.get()), rows_of(whole_list.get())) << each.name << ", flags " << flags;
        }
        for (const bool ignored : {false, true}) {
            // The lists of such a case have been held against libgit2's above, and that is all
            // that is asked of it.
            if (!each.as_git) {
                break;
            }
            const GitStatus status = QVT_ASSERT_OK(backend().status_with_options(repo.str(), ignored));
            EXPECT_EQ(backend_rows(status), porcelain_rows(repo, ignored)) << each.name << (ignored ? ", ignored" : "");
        }
    }
}

// Only what may differ is asked of libgit2: the unchanged files of a tree are left out, what
// changed, is staged, untracked or flagged is in.
TEST(StatusScope, AsksOnlyOfWhatMayDiffer) {
    // One repository is taken through several states while the same handle stays open, so each
    // answer has to follow what git commands have since done to the index file. The steps build on
    // one another and cannot be reordered.
    GitFixture repo;
    base_tree(repo);
    repo.write("a/one.txt", "edited\n");
    repo.write("b/five.txt", "staged\n");
    repo.git({"add", "b/five.txt"});
    // The text goes back to HEAD's while the index keeps the staged one, so this path differs from
    // the index on both sides.
    repo.write("b/five.txt", "the file b/five.txt, long enough to be paired after a rename\n");
    repo.git({"update-index", "--skip-worktree", "top.txt"});
    repo.write("fresh/x.txt", "x\n");
    repo.write("a/debug.log", "log\n");
    repo.write("c/link-target.txt", "staged alone\n");
    // Dated before `git add`, so file and index agree beyond doubt, and only HEAD against the
    // index can name this path.
    set_times(repo.path() / "c/link-target.txt", ::time(nullptr) - 1800);
    repo.git({"add", "c/link-target.txt"});
    RepositoryPtr repository = QVT_ASSERT_OK(open_repo(repo.str()));
    const git_status_options options = options_of(GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS);
    const std::optional<StatusScope> scope = QVT_ASSERT_OK(status_scope(repository.get(), options));
    // In the list below `fresh` stands for the whole untracked folder without the file in it,
    // unchanged files such as a/two.txt and b/four.txt are missing, and the paths come sorted.
    ASSERT_TRUE(scope.has_value());
    // "a/deep/three.txt", a's first tracked file, stands for the tracked directory beside the
    // ignored file in it.
    EXPECT_EQ(scope->paths, (std::vector<std::string>{".git", "a/debug.log", "a/deep/three.txt", "a/one.txt",
                                                      "b/five.txt", "c/link-target.txt", "fresh", "top.txt"}));
    EXPECT_FALSE(scope->index_is_head);  // a change staged, an entry flagged

    // Nothing staged, nothing flagged: the index file's cache of trees, whole, is HEAD's tree.
    set_times(repo.path() / "b/five.txt", ::time(nullptr) - 1800);
    // This reset puts HEAD's entries back and leaves the files alone. b/five.txt has HEAD's text
    // again and drops out of the list, while c/link-target.txt stays in it as a change of the work
    // tree. top.txt drops out once its flag is cleared.
    repo.git({"reset", "-q"});
    repo.git({"update-index", "-q", "--refresh"});
    repo.git({"update-index", "--no-skip-worktree", "top.txt"});
    (void)repo.git({"write-tree"});
    const std::optional<StatusScope> unstaged = QVT_ASSERT_OK(status_scope(repository.get(), options));
    ASSERT_TRUE(unstaged.has_value());
    EXPECT_EQ(unstaged->paths, (std::vector<std::string>{".git", "a/debug.log", "a/deep/three.txt", "a/one.txt",
                                                         "c/link-target.txt", "fresh"}));
    EXPECT_TRUE(unstaged->index_is_head);
    {
        // An entry removed in memory alone is seen, though the file still holds it. (An entry
        // libgit2 adds or changes carries its flag of being up to date, which leaves it to libgit2.)
        IndexPtr in_memory = QVT_ASSERT_OK(repository_index_of(repository.get()));
        ASSERT_EQ(git_index_remove_bypath(in_memory.get(), "a/two.txt"), 0);
        const std::optional<StatusScope> staged = QVT_ASSERT_OK(status_scope(repository.get(), options));
        ASSERT_TRUE(staged.has_value());
        EXPECT_FALSE(staged->index_is_head);
        git_status_list* whole = nullptr;
        ASSERT_EQ(git_status_list_new(&whole, repository.get(), &options), 0);
        const StatusListPtr whole_list(whole);
        const StatusListPtr scoped = QVT_ASSERT_OK(scoped_status_list(repository.get(), options));
        EXPECT_EQ(rows_of(scoped.get()), rows_of(whole_list.get()));
        // The entry is gone from the index while the file is still on disk, so one row carries
        // both bits: deleted against HEAD and new in the work tree.
        EXPECT_TRUE(rows_of(scoped.get()).contains(
            ListRow{"a/two.txt", GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_NEW, "a/two.txt", "a/two.txt"}));
        // The 1 forces a read although the file has not changed, which throws away the removal
        // made in memory before the checks that follow.
        ASSERT_EQ(git_index_read(in_memory.get(), 1), 0);
    }
    // The same entries staged and committed elsewhere: a whole cache of trees that is not HEAD's.
    repo.git({"add", "a/one.txt"});
    (void)repo.git({"write-tree"});
    EXPECT_FALSE(QVT_ASSERT_OK(status_scope(repository.get(), options))->index_is_head);

    // A pathspec of the caller's own, or a name read as a pattern, takes the whole walk.
    git_status_options with_pathspec = options;
    // git_strarray holds plain char pointers, hence the cast. The options only point at this
    // array, so it has to outlive their use.
    char* only[] = {const_cast<char*>("a")};
    with_pathspec.pathspec = git_strarray{only, 1};
    EXPECT_FALSE(QVT_ASSERT_OK(status_scope(repository.get(), with_pathspec)).has_value());
    repo.write("b/what?.txt", "?\n");
    EXPECT_FALSE(QVT_ASSERT_OK(status_scope(repository.get(), options)).has_value());
    // With the file gone the scope is given again, so the refusal hangs on the present names and
    // is not kept from one call to the next.
    repo.remove("b/what?.txt");
    EXPECT_TRUE(QVT_ASSERT_OK(status_scope(repository.get(), options)).has_value());
    // So does a list of much of the tree, which libgit2 would match each directory against.
    for (int i = 0; i < 4100; ++i) {
        // b is a tracked folder, so its untracked files cannot be summed up in one path as `fresh`
        // was, and each adds to the list.
        repo.write("b/f" + std::to_string(i), "");
    }
    EXPECT_FALSE(QVT_ASSERT_OK(status_scope(repository.get(), options)).has_value());
}

}  // namespace
}  // namespace qvt::git::test
