#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "base/process.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_writer.hpp"
#include "git_test_env.hpp"
#include "support/ended_process.hpp"
#include "support/ext4_image.hpp"
#include "support/temp_dir.hpp"
#include "support/under_mask.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::GitFixture;
using qvt::test::read_file;
using qvt::test::TempDir;
using qvt::test::under_mask;

struct stat stat_of(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info;
}

// The permission bits of a file made now, as a checkout makes a new file.
mode_t new_file_mode() {
    const TempDir dir;
    const std::filesystem::path file = dir / "fresh";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return stat_of(file).st_mode & 07777;
}

// main: base (h.txt "one", note.txt, c.txt "base") then tip (h.txt "two"); HEAD on main at tip.
struct History {
    GitFixture repo{"member"};
    std::string base;
    std::string tip;

    History() {
        repo.write("h.txt", "one\n");
        repo.write("note.txt", "note\n");
        repo.write("c.txt", "base\n");
        base = repo.commit_all("base");
        repo.write("h.txt", "two\n");
        tip = repo.commit_all("tip");
    }

    // A branch "other" from tip that changes h.txt and c.txt (`c` as given); main gets c.txt
    // as `ours` on top of tip (nothing when empty).
    std::string diverge(const std::string& theirs_c, const std::string& ours_c) const {
        repo.git({"checkout", "-q", "-b", "other"});
        repo.write("h.txt", "theirs\n");
        repo.write("c.txt", theirs_c);
        const std::string source = repo.commit_all("theirs");
        repo.git({"checkout", "-q", "main"});
        if (!ours_c.empty()) {
            repo.write("c.txt", ours_c);
            repo.commit_all("ours");
        }
        return source;
    }
};

// `git merge other` stopped on its conflict in c.txt.
void stop_merge_on_conflict(History& h) {
    h.diverge("theirs\n", "ours\n");
    ASSERT_NE(h.repo.try_git({"merge", "-q", "--no-edit", "other"}).exit_code, 0);
}

// The backend's abort of the merge `stop_merge_on_conflict` stopped.
void abort_stopped_merge(const Git2Repository& git, History& h) {
    const GitMergeRecoveryInputs inputs{h.repo.rev("HEAD"), h.repo.rev("other")};
    const auto snapshot = QVT_ASSERT_OK(git.merge_conflict_snapshot(h.repo.str(), inputs));
    QVT_ASSERT_OK(git.abort_merge(h.repo.str(), inputs, snapshot));
}

// One write of the Git layer: `arrange` puts the repository where `write` rewrites `file` with
// `after`; `write` makes the call and checks what else it must leave.
struct Writer {
    std::string name;
    std::string file;
    std::string after;
    std::function<void(History&)> arrange;
    std::function<void(History&)> write;
};

std::vector<Writer> writers() {
    const Git2Repository git = backend();
    return {
        {"checkout commit", "h.txt", "one\n", [](History&) {},
         [git](History& h) { QVT_ASSERT_OK(git.checkout_commit(h.repo.str(), h.base)); }},
        {"checkout branch", "h.txt", "one\n", [](History&) {},
         [git](History& h) { QVT_ASSERT_OK(git.checkout_branch(h.repo.str(), "old", h.base)); }},
        {"checkout carrying edits", "h.txt", "one\n", [](History& h) { h.repo.write("note.txt", "edited\n"); },
         [git](History& h) {
             QVT_ASSERT_OK(git.checkout_carrying_edits(h.repo.str(), std::string("old"), h.base, {"note.txt"}));
             EXPECT_EQ(read_file(h.repo.path() / "note.txt"), "edited\n");
         }},
        {"reset hard", "h.txt", "one\n", [](History& h) { h.repo.write("h.txt", "dirty\n"); },
         [git](History& h) { QVT_ASSERT_OK(git.reset_hard(h.repo.str(), "main", h.base, signed_at_ms)); }},
        {"fast-forward", "h.txt", "two\n", [](History& h) { h.repo.git({"reset", "-q", "--hard", h.base}); },
         [git](History& h) { QVT_ASSERT_OK(git.fast_forward(h.repo.str(), "main", h.tip, signed_at_ms)); }},
        {"merge commit", "h.txt", "theirs\n", [](History& h) { h.diverge("base\n", "ours\n"); },
         [git](History& h) {
             const auto merged = QVT_ASSERT_OK(git.merge_upstream(h.repo.str(), "main", "other", signed_at_ms));
             EXPECT_TRUE(merged.head);
         }},
        {"merge stopped on a conflict", "h.txt", "theirs\n", [](History& h) { h.diverge("theirs\n", "ours\n"); },
         [git](History& h) {
             const auto merged = QVT_ASSERT_OK(git.merge_upstream(h.repo.str(), "main", "other", signed_at_ms));
             EXPECT_EQ(merged.conflicts, std::vector<std::string>{"c.txt"});
         }},
        {"merge abort", "c.txt", "ours\n",
         stop_merge_on_conflict, [git](History& h) { abort_stopped_merge(git, h); }},
        {"rebase", "h.txt", "theirs\n", [](History& h) { h.diverge("base\n", "ours\n"); },
         [git](History& h) {
             const auto rebased = QVT_ASSERT_OK(git.rebase_onto(h.repo.str(), "main", "other", signed_at_ms));
             EXPECT_TRUE(rebased.head);
         }},
        {"stash push", "h.txt", "two\n", [](History& h) { h.repo.write("h.txt", "edit\n"); },
         [git](History& h) {
             QVT_ASSERT_OK(git.stash_push(h.repo.str(), "qvt:stash_1: kept", GitStashPushFlags{.signed_at_ms = signed_at_ms}));
             EXPECT_EQ(h.repo.git({"show", "stash@{0}:h.txt"}), "edit");
         }},
        // Planned from the caller's status, without libgit2's dry run.
        {"stash push of work-tree changes", "h.txt", "two\n", [](History& h) { h.repo.write("h.txt", "edit\n"); },
         [git](History& h) {
             QVT_ASSERT_OK(git.stash_push(h.repo.str(), "qvt:stash_1: kept",
                                          GitStashPushFlags{.signed_at_ms = signed_at_ms,
                                                            .changed_paths = std::vector<std::string>{"h.txt"},
                                                            .changes_rewritten = true}));
             EXPECT_EQ(h.repo.git({"show", "stash@{0}:h.txt"}), "edit");
         }},
        {"stash apply", "h.txt", "edit\n",
         [](History& h) {
             h.repo.write("h.txt", "edit\n");
             h.repo.git({"stash", "push", "-q", "-m", "qvt:stash_1: kept"});
         },
         [git](History& h) {
             QVT_ASSERT_OK(git.stash_apply(h.repo.str(), GitStashTarget{std::nullopt, "qvt:stash_1:"}, false));
         }},
        {"stash pop", "h.txt", "edit\n",
         [](History& h) {
             h.repo.write("h.txt", "edit\n");
             h.repo.git({"stash", "push", "-q", "-m", "qvt:stash_1: kept"});
         },
         [git](History& h) {
             QVT_ASSERT_OK(git.stash_pop(h.repo.str(), GitStashTarget{std::nullopt, "qvt:stash_1:"}, false));
             EXPECT_EQ(h.repo.git({"stash", "list"}), "");
         }},
    };
}

TEST(WorktreeWriter, EveryWriteReplacesTheFileAndLeavesItsHardLinksAlone) {
    const mode_t fresh = new_file_mode();
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        History h;
        w.arrange(h);
        const std::filesystem::path file = h.repo.path() / w.file;
        const std::string before = read_file(file);
        ASSERT_NE(before, w.after);
        const TempDir outside;
        const std::filesystem::path kept = outside / "kept.txt";
        std::filesystem::create_hard_link(file, kept);
        const ino_t inode = stat_of(kept).st_ino;

        w.write(h);

        EXPECT_EQ(read_file(kept), before);
        EXPECT_EQ(stat_of(kept).st_ino, inode);
        EXPECT_EQ(stat_of(kept).st_nlink, 1U);
        EXPECT_EQ(read_file(file), w.after);
        EXPECT_NE(stat_of(file).st_ino, inode);
        EXPECT_EQ(stat_of(file).st_mode & 07777, fresh);
        // Nothing of the writer's own is left in the Git directory.
        const std::filesystem::path scratch = h.repo.path() / ".git/qvt-replace";
        EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));
    }
}

TEST(WorktreeWriter, ReadOnlyFileIsReplacedWithTheModeOfANewFile) {
    const mode_t fresh = new_file_mode();
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        History h;
        w.arrange(h);
        const std::filesystem::path file = h.repo.path() / w.file;
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
        const ino_t inode = stat_of(file).st_ino;

        w.write(h);

        EXPECT_EQ(read_file(file), w.after);
        EXPECT_NE(stat_of(file).st_ino, inode);
        EXPECT_EQ(stat_of(file).st_mode & 07777, fresh);
    }
}

TEST(WorktreeWriter, CheckoutRefusedForAConflictKeepsEveryInode) {
    History h;
    h.repo.git({"checkout", "-q", "-b", "moved"});
    h.repo.write("c.txt", "moved\n");
    h.repo.write("h.txt", "moved\n");
    const std::string moved = h.repo.commit_all("moved");
    h.repo.git({"checkout", "-q", "main"});
    // A local edit of c.txt refuses the checkout once it has planned h.txt's rewrite too.
    h.repo.write("c.txt", "local\n");
    const std::filesystem::path file = h.repo.path() / "h.txt";
    const TempDir outside;
    std::filesystem::create_hard_link(file, outside / "kept.txt");
    const ino_t inode = stat_of(file).st_ino;

    const auto refused = backend().checkout_commit(h.repo.str(), moved);

    ASSERT_FALSE(refused);
    EXPECT_EQ(stat_of(file).st_ino, inode);
    EXPECT_EQ(stat_of(file).st_nlink, 2U);
    EXPECT_EQ(read_file(file), "two\n");
    EXPECT_EQ(read_file(h.repo.path() / "c.txt"), "local\n");
    const std::filesystem::path scratch = h.repo.path() / ".git/qvt-replace";
    EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));
}

// keep.dat committed through `upper`, a clean filter only Git runs (Git stages "hello\n" as
// "HELLO\n", its smudge gives the bytes back as they are), then its time moved back: Git stages it
// unchanged, libgit2, reading it unfiltered, finds it changed.
void commit_filtered(History& h) {
    h.repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    h.repo.git({"config", "filter.upper.smudge", "cat"});
    std::filesystem::create_directories(h.repo.path() / ".git/info");
    qvt::test::write_file(h.repo.path() / ".git/info/attributes", "*.dat filter=upper\n");
    h.repo.write("keep.dat", "hello\n");
    h.repo.commit_all("filtered");
}

void touch_filtered(const History& h) {
    const std::filesystem::path file = h.repo.path() / "keep.dat";
    struct timespec times[2] = {stat_of(file).st_mtim, stat_of(file).st_mtim};
    times[0].tv_sec -= 10;
    times[1].tv_sec -= 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WorktreeWriter, AFileGitStagesUnchangedThroughAGitOnlyFilterKeepsItsBytes) {
    const Git2Repository git = backend();
    const struct {
        std::string name;
        std::function<void(History&)> arrange;
        std::function<void(History&)> write;
    } cases[] = {
        {"reset hard", [](History& h) { h.repo.write("h.txt", "dirty\n"); },
         [git](History& h) { QVT_ASSERT_OK(git.reset_hard(h.repo.str(), "main", h.repo.rev("HEAD"), signed_at_ms)); }},
        {"merge abort",
         stop_merge_on_conflict, [git](History& h) { abort_stopped_merge(git, h); }},
        {"stash push", [](History& h) { h.repo.write("h.txt", "edit\n"); },
         [git](History& h) {
             QVT_ASSERT_OK(git.stash_push(h.repo.str(), "qvt:stash_1: kept", GitStashPushFlags{.signed_at_ms = signed_at_ms}));
             EXPECT_EQ(h.repo.git({"show", "stash@{0}:keep.dat"}), "HELLO");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History h;
        commit_filtered(h);
        c.arrange(h);
        touch_filtered(h);
        c.write(h);
        EXPECT_EQ(read_file(h.repo.path() / "keep.dat"), "hello\n");
        EXPECT_EQ(h.repo.git({"status", "--porcelain", "--", "keep.dat"}), "");
    }
}

// Where the index cannot be refreshed (another Git holds its lock), the file is named before
// anything is written.
TEST(WorktreeWriter, AFileGitStagesUnchangedThatCannotBeRefreshedIsRefusedByName) {
    History h;
    commit_filtered(h);
    touch_filtered(h);
    qvt::test::write_file(h.repo.path() / ".git/index.lock", "");
    auto repository = QVT_ASSERT_OK(open_repo(h.repo.str()));
    const auto refused = refresh_index_through_git(repository.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::DirtyMember);
    EXPECT_NE(refused.error().message().find("'keep.dat' passes through the filter 'upper'"), std::string::npos)
        << refused.error().message();
    std::filesystem::remove(h.repo.path() / ".git/index.lock");
    QVT_ASSERT_OK(refresh_index_through_git(repository.get()));
    EXPECT_EQ(read_file(h.repo.path() / "keep.dat"), "hello\n");
}

TEST(WorktreeWriter, ClearsTheCopiesOfAKilledWriteOnly) {
    History h;
    const pid_t child = qvt::test::ended_process();
    ASSERT_GT(child, 0);
    const std::filesystem::path scratch = h.repo.path() / ".git/qvt-replace";
    std::filesystem::create_directories(scratch);
    // A running process (the parent) and its start time; the same id with another start is a
    // process that ended, whose id the parent took since.
    const std::string parent = std::to_string(::getppid());
    const unsigned long long started = base::process_start_time(::getppid()).value();
    const std::string before = parent + "." + std::to_string(started + 1);
    const std::vector<std::filesystem::path> gone{
        scratch / (std::to_string(child) + "-3"), scratch / (std::to_string(child) + "." + std::to_string(started) + "-4"),
        scratch / (before + "-5"), scratch / (before + "-r6")};
    const std::vector<std::filesystem::path> kept{scratch / (parent + "-3"),
                                                  scratch / (parent + "." + std::to_string(started) + "-7"),
                                                  scratch / (parent + "." + std::to_string(started) + "-r8"),
                                                  scratch / "notes", scratch / (parent + ".x-9")};
    for (const auto& names : {gone, kept}) {
        for (const auto& file : names) {
            qvt::test::write_file(file, "");
        }
    }

    QVT_ASSERT_OK(backend().checkout_commit(h.repo.str(), h.base));

    for (const auto& file : gone) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    for (const auto& file : kept) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}

// Bytes no compression shrinks, so that their write needs as many blocks as they are long.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xffU);
    }
    return bytes;
}

// Fills the file system of `directory` until `left` bytes are free, with one file it answers.
std::filesystem::path fill_leaving(const std::filesystem::path& directory, std::uint64_t left) {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(directory.c_str(), &info), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    EXPECT_GT(free, left);
    const std::filesystem::path filler = directory / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - left)), 0);
    ::close(fd);
    return filler;
}

// The tracked files of the full-disk cases: a.txt, rewritten before big.dat, and big.dat, whose
// new bytes (2 MiB) do not fit in what the disk has left (1 MiB).
struct FullDiskWrite {
    std::string name;
    // Makes the history in `h`: the work tree holds "a old" and "big old", the write makes them
    // "a new" and the noise.
    std::function<void(History&)> arrange;
    std::function<Result<void>(const std::string& repo, History& h)> write;
};

TEST(WorktreeWriter, AWriteTheDiskRefusesLeavesEveryFileOldOrNewWholeAndTheRerunEndsIt) {
    const Git2Repository git = backend();
    const std::string big = noise(std::size_t{2} << 20);
    const std::vector<FullDiskWrite> cases = {
        {"checkout branch (materialize to a branch)",
         [&big](History& h) {
             h.repo.write("a.txt", "a old\n");
             h.repo.write("big.dat", "big old\n");
             h.repo.commit_all("small");
             h.repo.git({"checkout", "-q", "-b", "wide"});
             h.repo.write("a.txt", "a new\n");
             h.repo.write("big.dat", big);
             h.repo.commit_all("wide");
             h.repo.git({"checkout", "-q", "main"});
         },
         [&git](const std::string& repo, History& h) -> Result<void> {
             QVT_TRY(git.checkout_branch(repo, "wide", h.repo.rev("wide")));
             return {};
         }},
        {"pull (fast-forward)",
         [&big](History& h) {
             h.repo.write("a.txt", "a old\n");
             h.repo.write("big.dat", "big old\n");
             const std::string small = h.repo.commit_all("small");
             h.repo.write("a.txt", "a new\n");
             h.repo.write("big.dat", big);
             h.repo.commit_all("wide");
             h.repo.git({"branch", "-q", "upstream"});
             h.repo.git({"reset", "-q", "--hard", small});
         },
         [&git](const std::string& repo, History& h) -> Result<void> {
             QVT_TRY(git.fast_forward(repo, "main", h.repo.rev("upstream"), signed_at_ms));
             return {};
         }},
        {"stash push",
         [&big](History& h) {
             h.repo.write("a.txt", "a new\n");
             h.repo.write("big.dat", big);
             h.repo.commit_all("wide");
             h.repo.write("a.txt", "a old\n");
             h.repo.write("big.dat", "big old\n");
         },
         [&git](const std::string& repo, History&) -> Result<void> {
             QVT_TRY(git.stash_push(repo, "qvt:stash_1: kept", GitStashPushFlags{.signed_at_ms = signed_at_ms}));
             return {};
         }},
        {"stash pop",
         [&big](History& h) {
             h.repo.write("a.txt", "a old\n");
             h.repo.write("big.dat", "big old\n");
             h.repo.commit_all("small");
             h.repo.write("a.txt", "a new\n");
             h.repo.write("big.dat", big);
             h.repo.git({"stash", "push", "-q", "-m", "qvt:stash_1: kept"});
         },
         [&git](const std::string& repo, History&) -> Result<void> {
             return git.stash_pop(repo, GitStashTarget{std::nullopt, "qvt:stash_1:"}, false);
         }},
    };
    for (const FullDiskWrite& w : cases) {
        SCOPED_TRACE(w.name);
        qvt::test::Ext4Image image;
        std::string why;
        if (!image.make(why)) {
            GTEST_SKIP() << "no ext4 loop image: " << why;
        }
        History h;
        w.arrange(h);
        // The repository as it stands, on the small disk.
        const std::filesystem::path repo = image.root() / "member";
        std::filesystem::copy(h.repo.path(), repo, std::filesystem::copy_options::recursive);
        qvt::test::refresh_index(repo);
        const std::filesystem::path filler = fill_leaving(image.root(), std::uint64_t{1} << 20);

        const auto refused = w.write(repo.string(), h);

        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("big.dat"), std::string::npos) << refused.error().message();
        EXPECT_NE(refused.error().message().find("No space left on device"), std::string::npos)
            << refused.error().message();
        // git replaces a file it rewrites: never empty, never part of its new bytes.
        const std::string kept = read_file(repo / "big.dat");
        EXPECT_TRUE(kept == "big old\n") << kept.size() << " bytes";
        const std::string a = read_file(repo / "a.txt");
        EXPECT_TRUE(a == "a old\n" || a == "a new\n") << a;
        const std::filesystem::path scratch = repo / ".git/qvt-replace";
        EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));

        // With room again the same write ends.
        std::filesystem::remove(filler);
        QVT_ASSERT_OK(w.write(repo.string(), h));
        // Compared whole, shown by size: the new bytes are 2 MiB of noise.
        const std::string rewritten = read_file(repo / "big.dat");
        EXPECT_TRUE(rewritten == big) << rewritten.size() << " bytes";
        EXPECT_EQ(read_file(repo / "a.txt"), "a new\n");
    }
}

// The process's mask for the life of the object.
struct MaskedAs {
    mode_t saved;
    explicit MaskedAs(mode_t mask) : saved(::umask(mask)) {}
    ~MaskedAs() { ::umask(saved); }
    MaskedAs(const MaskedAs&) = delete;
    MaskedAs& operator=(const MaskedAs&) = delete;
};

// Under the user's mask a file written into the work tree gets the mode git gives it: 0666 or
// 0777 masked (libgit2 masks 0644 or 0755), whether rewritten, made anew or restored from a stash.
TEST(WorktreeWriter, AWrittenFileGetsGitsModeUnderTheUsersMask) {
    const MaskedAs mask(002);
    struct Moved {
        const char* name;
        std::function<void(History&)> arrange;
        // The move, by git in the twin (`by_git`) or by the backend.
        std::function<void(History&, bool by_git)> move;
        std::vector<std::string> files;
    };
    const Git2Repository git = backend();
    const std::vector<Moved> cases = {
        {"checkout branch",
         [](History& h) {
             h.repo.git({"checkout", "-q", "-b", "wide"});
             h.repo.write("h.txt", "wide\n");
             h.repo.write("new.txt", "new\n");
             h.repo.write("run.sh", "#!/bin/sh\n");
             make_executable(h.repo.path() / "run.sh");
             h.repo.commit_all("wide");
             h.repo.git({"checkout", "-q", "main"});
         },
         [&git](History& h, bool by_git) {
             if (by_git) {
                 h.repo.git({"checkout", "-q", "wide"});
             } else {
                 QVT_ASSERT_OK(git.checkout_branch(h.repo.str(), "wide", h.repo.rev("wide")));
             }
         },
         {"h.txt", "new.txt", "run.sh"}},
        {"stash pop",
         [](History& h) {
             h.repo.write("h.txt", "edit\n");
             h.repo.git({"stash", "push", "-q", "-m", "qvt:stash_1: kept"});
         },
         [&git](History& h, bool by_git) {
             if (by_git) {
                 h.repo.git({"stash", "pop", "-q"});
             } else {
                 QVT_ASSERT_OK(git.stash_pop(h.repo.str(), GitStashTarget{std::nullopt, "qvt:stash_1:"}, false));
             }
         },
         {"h.txt"}},
        {"stash push",
         [](History& h) { h.repo.write("h.txt", "edit\n"); },
         [&git](History& h, bool by_git) {
             if (by_git) {
                 h.repo.git({"stash", "push", "-q", "-m", "qvt:stash_1: kept"});
             } else {
                 QVT_ASSERT_OK(git.stash_push(h.repo.str(), "qvt:stash_1: kept",
                                              GitStashPushFlags{.signed_at_ms = signed_at_ms}));
             }
         },
         {"h.txt"}},
    };
    for (const Moved& moved : cases) {
        SCOPED_TRACE(moved.name);
        History ours;
        History theirs;
        moved.arrange(ours);
        moved.arrange(theirs);
        // Files made before the move carry 0644, as under the usual mask.
        for (const std::string& file : moved.files) {
            if (std::filesystem::exists(ours.repo.path() / file)) {
                ::chmod((ours.repo.path() / file).c_str(), file == "run.sh" ? 0755 : 0644);
                ::chmod((theirs.repo.path() / file).c_str(), file == "run.sh" ? 0755 : 0644);
            }
        }
        moved.move(ours, false);
        moved.move(theirs, true);
        for (const std::string& file : moved.files) {
            SCOPED_TRACE(file);
            const mode_t mode = stat_of(ours.repo.path() / file).st_mode & 07777;
            EXPECT_EQ(mode, stat_of(theirs.repo.path() / file).st_mode & 07777);
            EXPECT_EQ(mode, file == "run.sh" ? 0775U : 0664U);
        }
        EXPECT_EQ(ours.repo.git({"status", "--porcelain"}), theirs.repo.git({"status", "--porcelain"}));
    }
}

// "ok", or why `git` with `arguments` in `repo` failed.
std::string git_in(const GitFixture& repo, const std::vector<std::string>& arguments) {
    const auto ran = repo.try_git(arguments);
    return ran.exit_code == 0 ? std::string("ok") : "git " + arguments.front() + ": " + ran.error;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

template <typename R>
std::string answer_of(const R& result) {
    return result ? std::string("ok") : result.error().display();
}

// What the user deleted or unstaged comes back as git brings it back, under the user's mask: a
// tracked file gone from the work tree, or from the index too, that a stash push (keeping the
// index or not) or a hard reset makes again gets 0666 or 0777 masked, as does the file either
// rewrites, and a folder it makes again 0777 masked; and so do the files and folders a stash pop
// or apply brings back (an added file is gone once stashed).
TEST(WorktreeWriter, WhatAStashOrResetMakesAgainGetsGitsModeUnderTheUsersMask) {
    struct UserChange {
        const char* file;
        bool executable;
        // How the file differs from HEAD before the first step.
        std::function<void(const GitFixture&)> make;
        // The change takes the folders above the file away too.
        bool with_folders = false;
    };
    const std::vector<UserChange> changes = {
        {"note.txt", false, [](const GitFixture& repo) { repo.remove("note.txt"); }},
        {"run.sh", true, [](const GitFixture& repo) { repo.remove("run.sh"); }},
        {"sub/deep.txt", false, [](const GitFixture& repo) { repo.remove("sub/deep.txt"); }},
        {"gone.txt", false, [](const GitFixture& repo) { repo.git({"rm", "-q", "gone.txt"}); }},
        // Deleted with its folder, and with the folders above it.
        {"lone/only.txt", false, [](const GitFixture& repo) { std::filesystem::remove_all(repo.path() / "lone"); },
         true},
        {"outer/inner/leaf.sh", true,
         [](const GitFixture& repo) { std::filesystem::remove_all(repo.path() / "outer"); }, true},
        // The control: a file the step rewrites rather than makes.
        {"h.txt", false, [](const GitFixture& repo) { repo.write("h.txt", "edit\n"); }},
        {"added.txt", false,
         [](const GitFixture& repo) {
             repo.write("added.txt", "added\n");
             repo.git({"add", "added.txt"});
         }},
        {"added.sh", true,
         [](const GitFixture& repo) {
             repo.write("added.sh", "#!/bin/sh\n");
             make_executable(repo.path() / "added.sh");
             repo.git({"add", "added.sh"});
         }},
    };
    // One step of a move: the backend's call on the member, and git's on its twin.
    struct Step {
        const char* name;
        std::function<std::string(const History&)> ours;
        std::vector<std::string> git_arguments;
    };
    const Git2Repository git = backend();
    const Step push{"stash push",
                    [&git](const History& h) {
                        return answer_of(git.stash_push(h.repo.str(), "qvt:stash_1: kept",
                                                        GitStashPushFlags{.signed_at_ms = signed_at_ms}));
                    },
                    {"stash", "push", "-q", "-m", "qvt:stash_1: kept"}};
    const GitStashTarget stashed{std::nullopt, "qvt:stash_1:"};
    const std::vector<std::pair<const char*, std::vector<Step>>> moves = {
        {"stash push and pop",
         {push,
          {"stash pop", [&](const History& h) { return answer_of(git.stash_pop(h.repo.str(), stashed, false)); },
           {"stash", "pop", "-q"}}}},
        {"stash push and apply with its index",
         {push,
          {"stash apply --index",
           [&](const History& h) { return answer_of(git.stash_apply(h.repo.str(), stashed, true)); },
           {"stash", "apply", "-q", "--index"}}}},
        {"stash push keeping the index",
         {{"stash push --keep-index",
           [&git](const History& h) {
               return answer_of(git.stash_push(h.repo.str(), "qvt:stash_1: kept",
                                               GitStashPushFlags{.keep_index = true, .signed_at_ms = signed_at_ms}));
           },
           {"stash", "push", "-q", "--keep-index", "-m", "qvt:stash_1: kept"}}}},
        {"reset hard",
         {{"reset --hard",
           [&git](const History& h) {
               return answer_of(git.reset_hard(h.repo.str(), "main", h.repo.rev("HEAD"), signed_at_ms));
           },
           {"reset", "-q", "--hard"}}}},
    };
    for (const auto& [move, steps] : moves) {
        for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
            SCOPED_TRACE(std::string(move) + " under umask " + octal(mask));
            History ours;
            History theirs;
            for (const History* h : {&ours, &theirs}) {
                h->repo.write("run.sh", "#!/bin/sh\n");
                make_executable(h->repo.path() / "run.sh");
                h->repo.write("sub/deep.txt", "deep\n");
                h->repo.write("sub/stay.txt", "stay\n");
                h->repo.write("gone.txt", "gone\n");
                h->repo.write("lone/only.txt", "only\n");
                h->repo.write("outer/inner/leaf.sh", "#!/bin/sh\n");
                make_executable(h->repo.path() / "outer/inner/leaf.sh");
                h->repo.commit_all("more");
                for (const UserChange& change : changes) {
                    change.make(h->repo);
                }
            }
            for (const Step& step : steps) {
                SCOPED_TRACE(step.name);
                ASSERT_EQ(under_mask(mask,
                                     [&] {
                                         const std::string done = step.ours(ours);
                                         return done != "ok" ? done : git_in(theirs.repo, step.git_arguments);
                                     }),
                          "ok");
                for (const UserChange& change : changes) {
                    SCOPED_TRACE(change.file);
                    const std::filesystem::path mine = ours.repo.path() / change.file;
                    const std::filesystem::path gits = theirs.repo.path() / change.file;
                    ASSERT_EQ(std::filesystem::exists(mine), std::filesystem::exists(gits));
                    if (!std::filesystem::exists(gits)) {
                        continue;
                    }
                    const std::string mode = octal(stat_of(mine).st_mode & 07777);
                    EXPECT_EQ(mode, octal(stat_of(gits).st_mode & 07777));
                    EXPECT_EQ(mode, octal((change.executable ? 0777U : 0666U) & ~mask));
                    for (std::filesystem::path folder = std::filesystem::path(change.file).parent_path();
                         change.with_folders && !folder.empty(); folder = folder.parent_path()) {
                        SCOPED_TRACE(folder.string());
                        const std::string folder_mode = octal(stat_of(ours.repo.path() / folder).st_mode & 07777);
                        EXPECT_EQ(folder_mode, octal(stat_of(theirs.repo.path() / folder).st_mode & 07777));
                        EXPECT_EQ(folder_mode, octal(0777U & ~mask));
                    }
                }
                EXPECT_EQ(ours.repo.git({"status", "--porcelain"}), theirs.repo.git({"status", "--porcelain"}));
            }
        }
    }
}

// A link put on the way to a file the stash save made, once the guard had looked, is never
// followed to give a mode: whether it stands for the file or for a directory above it, the file
// it leads to (outside the work tree here) keeps its own.
TEST(WorktreeWriter, AModeIsNeverGivenThroughALinkOnTheWayToTheFile) {
    struct Swapped {
        const char* name;
        // The path the link replaces, what it leads to outside, and the file that stands there
        // for the one the save made.
        const char* replaced;
        const char* target;
        const char* outside;
        // The user deleted the file's folder too, which the save makes again.
        bool folder_gone = false;
    };
    const std::vector<Swapped> cases = {
        {"the file itself", "sub/deep.txt", "deep.txt", "deep.txt"},
        {"its directory", "sub", "sub", "sub/deep.txt"},
        {"its directory, made by the save", "sub", "sub", "sub/deep.txt", true},
    };
    for (const Swapped& swapped : cases) {
        SCOPED_TRACE(swapped.name);
        History h;
        h.repo.write("sub/deep.txt", "deep\n");
        h.repo.commit_all("deep");
        h.repo.remove("sub/deep.txt");
        if (swapped.folder_gone) {
            std::filesystem::remove_all(h.repo.path() / "sub");
        }
        const TempDir elsewhere;
        std::filesystem::create_directories((elsewhere / swapped.outside).parent_path());
        qvt::test::write_file(elsewhere / swapped.outside, "outside\n");
        ::chmod((elsewhere / swapped.outside).c_str(), 0600);
        ::chmod((elsewhere / swapped.outside).parent_path().c_str(), 0700);
        const std::string answer = under_mask(002, [&]() -> std::string {
            auto repository = open_repo(h.repo.str());
            if (!repository) {
                return repository.error().display();
            }
            WorktreeWriter writer(repository->get());
            if (const auto replaced = writer.replace_before_stash_save(GIT_STASH_DEFAULT); !replaced) {
                return replaced.error().display();
            }
            git_signature* raw = nullptr;
            git_oid stash;
            if (git_signature_now(&raw, "t", "t@localhost") < 0) {
                return "no signature";
            }
            const SignaturePtr signature(raw);
            if (git_stash_save(&stash, repository->get(), signature.get(), "kept", GIT_STASH_DEFAULT) < 0) {
                return writer.failure().display();
            }
            const std::filesystem::path link = h.repo.path() / swapped.replaced;
            std::filesystem::remove_all(link);
            std::filesystem::create_symlink(elsewhere / swapped.target, link);
            return answer_of(writer.finish());
        });
        EXPECT_EQ(answer, "ok");
        EXPECT_EQ(octal(stat_of(elsewhere / swapped.outside).st_mode & 07777), "0600");
        EXPECT_EQ(octal(stat_of((elsewhere / swapped.outside).parent_path()).st_mode & 07777), "0700");
        EXPECT_EQ(read_file(elsewhere / swapped.outside), "outside\n");
    }
}

// What a writer stopped part-way left, and what the next writer of the repository makes of it:
// the kept old file goes back where its path is missing or holds a write that did not end, and
// goes only where the work tree holds the file whole (rewritten, or never reached).
TEST(WorktreeWriter, TheNextWriterPutsBackWhatAStoppedWriteTookAway) {
    struct Left {
        const char* name;
        // What the stopped write left at h.txt ("two\n" before it).
        std::function<void(const std::filesystem::path& file)> at_path;
        bool reported_written;
        std::string expected;
    };
    const std::vector<Left> cases = {
        {"old name taken away", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, false,
         "two\n"},
        {"new file half written",
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             qvt::test::write_file(file, "on");
         },
         false, "two\n"},
        {"new file written whole",
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             qvt::test::write_file(file, "one\n");
         },
         true, "one\n"},
        {"never reached", [](const std::filesystem::path&) {}, false, "two\n"},
    };
    for (const Left& left : cases) {
        SCOPED_TRACE(left.name);
        History h;
        const pid_t child = qvt::test::ended_process();
        ASSERT_GT(child, 0);
        const std::filesystem::path scratch = h.repo.path() / ".git/qvt-replace";
        std::filesystem::create_directories(scratch);
        const std::string dead = std::to_string(child);
        const std::filesystem::path file = h.repo.path() / "h.txt";
        std::filesystem::create_hard_link(file, scratch / (dead + "-0"));
        std::string record = "K" + dead + "-0" + std::string(1, '\0') + "h.txt" + std::string(1, '\0');
        if (left.reported_written) {
            record += "Wh.txt" + std::string(2, '\0');
        }
        qvt::test::write_file(scratch / (dead + "-r1"), record);
        left.at_path(file);

        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, h.repo.str().c_str()), 0);
        const RepositoryPtr repository(raw);
        { const WorktreeWriter writer(repository.get()); }

        EXPECT_EQ(read_file(file), left.expected);
        EXPECT_TRUE(std::filesystem::is_empty(scratch));
    }
}

}  // namespace
}  // namespace qvt::git::test
