// The workspace snapshot the sweeps judge by: each kind of change a merge or its recovery can
// make is seen, in the repository it was made in, and what changes nothing the user holds (the
// index's stat cache refreshed, a reflog written, a loose object added) is not.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "merge_sweep_support.hpp"
#include "support/merge_workspace.hpp"
#include "support/workspace_snapshot.hpp"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceSnapshot, SeesEveryChangeTheUserHoldsAndNothingElse) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;  // given the root
        std::string difference;  // the start of the one difference expected; empty: none
    };
    const std::vector<Case> cases = {
        {"status refreshes the index's stat cache",
         [](const fs::path& root) {
             fs::last_write_time((root / "libs/up") / "README.md", fs::file_time_type::clock::now());
             MergeWorkspace::git((root / "libs/up"), {"status", "--porcelain"});
         },
         ""},
        {"an object is written and a reflog grows",
         [](const fs::path& root) {
             MergeWorkspace::git((root / "libs/up"), {"hash-object", "-w", "--stdin"});
             MergeWorkspace::git((root / "libs/up"), {"update-ref", "-m", "same", "refs/heads/main", "main"});
         },
         ""},
        {"a member's branch moves",
         [](const fs::path& root) { MergeWorkspace::git((root / "libs/ff"), {"reset", "-q", "--soft", "feature"}); },
         "[libs/ff] ref refs/heads/main: "},
        {"the root's HEAD is detached",
         [](const fs::path& root) { MergeWorkspace::git(root, {"checkout", "-q", "--detach"}); },
         "[.] HEAD: ref: refs/heads/main -> "},
        {"a file is staged",
         [](const fs::path& root) {
             write_file((root / "libs/up") / "README.md", "staged\n");
             MergeWorkspace::git((root / "libs/up"), {"add", "README.md"});
         },
         "[libs/up] index: "},
        {"a merge stops in conflict",
         [](const fs::path& root) {
             // git answers 1 for a merge that stops in conflict.
             EXPECT_EQ(run_git_command({"-C", (root / "libs/tm").string(), "merge", "-q", "feature"}).exit_code, 1);
         },
         "[libs/tm] "},
        {"work is stashed",
         [](const fs::path& root) {
             write_file((root / "libs/ff") / "README.md", "work\n");
             MergeWorkspace::git((root / "libs/ff"), {"stash", "-q"});
         },
         "[libs/ff] ref refs/stash: new"},
        {"a member file's bytes change",
         [](const fs::path& root) { write_file((root / "libs/tm") / "README.md", "main sidE\n"); },
         "[libs/tm] worktree README.md: "},
        {"a file becomes executable",
         [](const fs::path& root) {
             fs::permissions((root / "libs/up") / "later.txt", fs::perms::owner_exec, fs::perm_options::add);
         },
         "[libs/up] worktree later.txt: "},
        {"the managed exclude block changes",
         [](const fs::path& root) { write_file(root / ".git" / "info" / "exclude", "/.qvt/\n"); },
         "[.] info/exclude: "},
        {"the lock changes",
         [](const fs::path& root) {
             write_file(root / "qvt.conf" / "qvt.lock.yml", read_file(root / "qvt.conf" / "qvt.lock.yml") + "#\n");
         },
         "[.] worktree qvt.conf/qvt.lock.yml: "},
        {"an untracked file appears in a member",
         [](const fs::path& root) { write_file((root / "libs/ff") / "new" / "file.txt", "x"); },
         "[libs/ff] worktree new: new"},
        {"the engine writes under .qvt",
         [](const fs::path& root) { write_file(root / ".qvt" / "merge" / "m.yaml", "x"); }, ""},
    };
    // One workspace made with git, copied afresh for each case.
    TempDir tmp;
    const merge_sweep::WorkspaceTemplate workspace(tmp.path() / "ws");
    const fs::path& root = workspace.root();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace.restore();
        const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
        ASSERT_EQ(before.repositories.size(), 4u);
        c.change(root);
        const WorkspaceSnapshot after = WorkspaceSnapshot::of(root);
        const std::vector<std::string> found = differences(before, after);
        if (c.difference.empty()) {
            EXPECT_EQ(after, before) << describe_differences(before, after);
            continue;
        }
        EXPECT_NE(after, before);
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(found.front().starts_with(c.difference)) << describe_differences(before, after);
    }
}

// Every entry under `root`, `.git` and `.qvt` included, as bytes on disk: kind, mode, modification
// time to the nanosecond and contents (a link's target).
std::map<std::string, std::string> raw_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) text += " " + read_file(entry.path());
        if (S_ISLNK(st.st_mode)) text += " " + fs::read_symlink(entry.path()).string();
        tree[fs::relative(entry.path(), root).generic_string()] = text;
    }
    return tree;
}

// The entries whose kind, mode, time or contents differ between two raw trees, or that only one holds.
std::vector<std::string> raw_differences(const std::map<std::string, std::string>& expected,
                                         const std::map<std::string, std::string>& seen) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : expected) {
        if (!seen.contains(name) || seen.at(name) != entry) names.push_back(name);
    }
    for (const auto& [name, entry] : seen) {
        if (!expected.contains(name)) names.push_back(name + " (new)");
    }
    return names;
}

// Each directory's persistent identity (its filesystem's file handle: inode and generation).
std::map<std::string, filesystem::FsPersistentIdentity> directory_handles(const fs::path& root) {
    const auto native = filesystem::NativeFileSystem::create();
    std::map<std::string, filesystem::FsPersistentIdentity> handles;
    const auto add = [&](const fs::path& path) {
        auto dir = native->open_directory(path);
        EXPECT_TRUE(dir) << path;
        if (!dir) return;
        auto identity = native->persistent_directory_identity(*dir);
        EXPECT_TRUE(identity) << path;
        if (identity) handles.emplace(fs::relative(path, root).generic_string(), identity->persistent);
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink()) add(entry.path());
    }
    return handles;
}

// A sweep's attempts start from a state put back rather than reached again: it must be the state
// reached, to the byte and the time, and on the catalogued road with the same directories (the
// catalog knows them by handle); and the next command must go from it as from the state reached.
TEST(SavedWorkspaceState, PutsBackTheStateAsCommandsLeftIt) {
    for (const merge_sweep::Road road : {merge_sweep::Road::Catalogued, merge_sweep::Road::Warning}) {
        SCOPED_TRACE(merge_sweep::road_name(road));
        merge_sweep::SweepVolume volume;
        std::string why;
        if (!volume.make(road, why)) {
            ASSERT_EQ(road, merge_sweep::Road::Catalogued) << why;
            continue;
        }
        const fs::path root = volume.root();
        const merge_sweep::WorkspaceTemplate workspace(root);
        workspace.restore();
        const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
        merge_sweep::start_to_conflict(root);
        const auto reached = raw_tree(root);
        ASSERT_TRUE(reached.contains(".qvt/merge/" + std::string(merge_sweep::sweep_merge_id) + ".yaml"));
        const bool catalogued = road == merge_sweep::Road::Catalogued;
        const auto handles = catalogued ? directory_handles(root) : decltype(directory_handles(root)){};
        if (catalogued) {
            ASSERT_FALSE(handles.empty());
        }
        ASSERT_NO_FATAL_FAILURE(volume.save_state());

        // The merge aborted in between: every repository and the engine's files change.
        auto aborted = merge_sweep::merge_fresh(root, protocol::MergeOp::Abort);
        ASSERT_TRUE(aborted) << aborted.error().display();
        EXPECT_FALSE(raw_differences(reached, raw_tree(root)).empty());
        ASSERT_NO_FATAL_FAILURE(volume.restore_state());
        EXPECT_EQ(raw_differences(reached, raw_tree(root)), std::vector<std::string>{});
        if (catalogued) {
            EXPECT_EQ(directory_handles(root), handles);
        }

        // Put back twice, it goes the same way: the abort gives back the workspace before the start.
        for (int round = 0; round < 2; ++round) {
            if (round > 0) {
                ASSERT_NO_FATAL_FAILURE(volume.restore_state());
            }
            auto again = merge_sweep::merge_fresh(root, protocol::MergeOp::Abort);
            ASSERT_TRUE(again) << again.error().display();
            const WorkspaceSnapshot now = WorkspaceSnapshot::of(root);
            EXPECT_EQ(now, before) << describe_differences(before, now);
            merge_sweep::expect_archived_aborted(root);
        }
    }
}

TEST(WorkspaceSnapshot, AConflictedMergeShowsItsStagesAndMergeHead) {
    MergeWorkspace ws;
    const fs::path& root = ws.root();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);
    ASSERT_EQ(run_git_command({"-C", (root / "libs/tm").string(), "merge", "-q", "feature"}).exit_code, 1);
    const WorkspaceSnapshot after = WorkspaceSnapshot::of(root);
    const RepositoryState& merging = after.repositories.at("libs/tm");
    EXPECT_EQ(merging.merge_head, MergeWorkspace::git((root / "libs/tm"), {"rev-parse", "feature"}) + "\n");
    std::vector<std::string> stages;
    for (const std::string& entry : merging.index) {
        if (entry.ends_with("\tREADME.md")) stages.push_back(entry.substr(entry.size() - std::string(" 1\tREADME.md").size(), 2));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{" 1", " 2", " 3"}));
    EXPECT_EQ(merging.head, before.repositories.at("libs/tm").head);
    EXPECT_EQ(merging.refs, before.repositories.at("libs/tm").refs);
}

}  // namespace
}  // namespace qvt::test
