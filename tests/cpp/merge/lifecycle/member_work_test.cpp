// A user who works in a member with plain git while a merge command runs. The merge keeps what it
// read of a member earlier in the same command only while nothing of its own changed that member,
// and reads every member afresh right before each action it takes: whichever of its steps the
// user's commit falls between, the merge stops before it runs anything over the commit or
// publishes a lock that leaves the commit out, and the commit stays where the user made it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/fixed_merge.hpp"
#include "support/fs_fault.hpp"
#include "support/forwarding_git.hpp"
#include "support/fs_forwarding.hpp"
#include "support/git_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using protocol::MergeOp;
using test::MergeWorkspace;

// Passes every call on; after the first call that leaves an open record `when` accepts on disk,
// runs `work` once, as a user at another terminal would between two steps of the merge.
class UserWorkDuring final : public test::ForwardingFileSystem {
public:
    using When = std::function<bool(const mv1::MergeOperationRecordV1&)>;

    static std::shared_ptr<UserWorkDuring> over(filesystem::FileSystemPtr inner, fs::path root, When when,
                                                std::function<void()> work) {
        return std::shared_ptr<UserWorkDuring>(
            new UserWorkDuring(std::move(inner), std::move(root), std::move(when), std::move(work)));
    }

    [[nodiscard]] bool worked() const {
        const std::lock_guard guard(mutex_);
        return worked_;
    }

protected:
    void completed(std::string_view operation) const override {
        ForwardingFileSystem::completed(operation);
        const std::lock_guard guard(mutex_);
        if (worked_) {
            return;
        }
        std::ifstream in(test::fixed_open_path(root_), std::ios::binary);
        if (!in) {
            return;
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str() == last_) {
            return;
        }
        last_ = text.str();
        const std::optional<mv1::MergeOperationRecordV1> record = test::fixed_open_record(root_);
        if (record && when_(*record)) {
            worked_ = true;
            work_();
        }
    }

private:
    UserWorkDuring(filesystem::FileSystemPtr inner, fs::path root, When when, std::function<void()> work)
        : ForwardingFileSystem(std::move(inner)), root_(std::move(root)), when_(std::move(when)), work_(std::move(work)) {}

    fs::path root_;
    When when_;
    std::function<void()> work_;
    mutable std::mutex mutex_;
    mutable bool worked_ = false;
    mutable std::string last_;
};

// Passes every Git call on; right after the first call `operation` (a mutation, or the merge
// analysis a preparation reads between its read of the member and its prepare) on the repository at
// a path ending in `member` has answered while the merge under `root` has its record open, runs
// `work` once: the user's change lands between two reads of one step of the merge, or between its
// Git change and whatever it does next.
class UserWorkAfterGit final : public git::test_support::ForwardingGitRepository {
public:
    UserWorkAfterGit(std::shared_ptr<const git::GitRepository> inner, fs::path root, std::string operation,
                     std::string member, std::function<void()> work)
        : ForwardingGitRepository(std::move(inner)),
          root_(std::move(root)),
          operation_(std::move(operation)),
          member_(std::move(member)),
          work_(std::move(work)) {}

    [[nodiscard]] bool worked() const {
        const std::lock_guard guard(mutex_);
        return worked_;
    }

    [[nodiscard]] git::Result<git::GitMergeAnalysis> merge_analysis(const std::string& path, const std::string& branch,
                                                                    const std::string& source) const override {
        auto answer = ForwardingGitRepository::merge_analysis(path, branch, source);
        static_cast<void>(before_mutation("merge_analysis", path));
        after_mutation();
        return answer;
    }

private:
    [[nodiscard]] std::optional<model::ModelError> before_mutation(std::string_view operation,
                                                                   const std::string& detail) const override {
        const std::lock_guard guard(mutex_);
        armed_ = !worked_ && !operation_.empty() && operation == operation_ && detail.ends_with(member_) &&
                 test::fixed_open_record(root_).has_value();
        return std::nullopt;
    }
    void after_mutation() const override {
        {
            const std::lock_guard guard(mutex_);
            if (!armed_) {
                return;
            }
            armed_ = false;
            worked_ = true;
        }
        work_();
    }

    fs::path root_;
    std::string operation_;
    std::string member_;
    std::function<void()> work_;
    mutable std::mutex mutex_;
    mutable bool armed_ = false;
    mutable bool worked_ = false;
};

std::set<std::string> files_under(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

bool has_pending(const mv1::MergeOperationRecordV1& record, const std::string& member) {
    const auto found = record.participants.find(member);
    return found != record.participants.end() && found->second.pending_action.has_value();
}

TEST(MemberWorkDuringAMerge, WorkBetweenTwoStepsIsFoundBeforeTheNextActionAndNeverPublishedOver) {
    using OS = mv1::OperationState;
    const struct {
        const char* name;
        const char* member;  // where the user works
        UserWorkDuring::When when;
        // Instead of `when`: right after this Git call on the member has answered.
        const char* after_git = nullptr;
        // The user's file left uncommitted instead of committed.
        bool uncommitted = false;
    } cases[] = {
        // The forward lane: the action is journalled from a read of the member that found it ready;
        // the commit lands before the action runs.
        {"fast-forward journalled", "libs/ff", [](const auto& record) { return has_pending(record, "mem_ff"); }},
        {"true merge journalled", "libs/tm", [](const auto& record) { return has_pending(record, "mem_tm"); }},
        // The action's run takes the clean reading of the check right before it: that check reads
        // the member afresh after the journal, and finds the work left uncommitted there.
        {"true merge journalled, left uncommitted", "libs/tm",
         [](const auto& record) { return has_pending(record, "mem_tm"); }, nullptr, true},
        {"fast-forward journalled, left uncommitted", "libs/ff",
         [](const auto& record) { return has_pending(record, "mem_ff"); }, nullptr, true},
        // The preparation read the member clean and takes that reading for its prepare; the work
        // lands between the two.
        {"fast-forward being prepared", "libs/ff", nullptr, "merge_analysis"},
        {"true merge being prepared, left uncommitted", "libs/tm", nullptr, "merge_analysis", true},
        {"fast-forward being prepared, left uncommitted", "libs/ff", nullptr, "merge_analysis", true},
        // The action ran; its outcome is judged on what the action's own check read right after its
        // Git change, and the work lands just after that read.
        {"fast-forward run", "libs/ff", nullptr, "execute_prepared_merge_upstream_checked"},
        {"true merge run", "libs/tm", nullptr, "execute_prepared_merge_upstream_checked"},
        {"true merge run, left uncommitted", "libs/tm", nullptr, "execute_prepared_merge_upstream_checked", true},
        // Just outside that: the outcome is recorded, the other member's action still to come.
        {"fast-forward recorded", "libs/ff",
         [](const auto& record) {
             const auto found = record.participants.find("mem_ff");
             return found != record.participants.end() && found->second.resulting_commit.has_value() &&
                    !found->second.pending_action && !has_pending(record, "mem_tm") &&
                    record.participants.at("mem_tm").state == mv1::ParticipantState::Planned;
         }},
        // Finalization: every member was read exact on entry; the transitions that follow only
        // record publication steps, and the commit lands between two of them.
        {"finalizing entered", "libs/ff",
         [](const auto& record) { return record.state == OS::Finalizing && !record.accepted_workspace; }},
        {"acceptance frozen", "libs/tm",
         [](const auto& record) {
             return record.accepted_workspace.has_value() && (!record.publication || !record.publication->candidate);
         }},
        {"candidate prepared", "libs/ff",
         [](const auto& record) {
             return record.publication && record.publication->candidate && !record.publication->composition_commit;
         }},
        // After the evidence commit at the root, before the first candidate file is written.
        {"evidence recorded", "libs/tm",
         [](const auto& record) { return record.publication && record.publication->composition_commit.has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MergeWorkspace workspace(MergeWorkspace::Diverged::Clean);
        const fs::path root = workspace.root();
        const fs::path member = workspace.dir(c.member);
        const std::optional<std::string> lock_before = test::file_text(root / "qvt.conf" / "qvt.lock.yml");
        ASSERT_TRUE(lock_before);
        const std::set<std::string> markers_before = files_under(root / "qvt.conf" / "markers");
        std::string user_commit;
        std::string user_status;
        auto schedule = test::FaultFileSystem::create();
        const auto work = [&] {
            test::write_file(member / "mine.txt", "the user's own work\n");
            if (!c.uncommitted) {
                MergeWorkspace::commit_all(member, "work of the user's own");
            }
            user_commit = MergeWorkspace::git(member, {"rev-parse", "HEAD"});
            user_status = MergeWorkspace::git(member, {"status", "--porcelain"});
        };
        const UserWorkDuring::When never = [](const auto&) { return false; };
        auto user = UserWorkDuring::over(schedule, root, c.when ? c.when : never, work);
        auto git = std::make_shared<UserWorkAfterGit>(
            test::counted_services(schedule, *schedule).repository, root, c.after_git ? c.after_git : "", c.member,
            work);

        auto answered = test::fixed_merge_with(test::services_over(user, git), root, MergeOp::Start);
        ASSERT_TRUE(user->worked() || git->worked()) << "the merge never reached the step";
        // Stopped: refused, or in recovery, never completed.
        if (answered) {
            EXPECT_NE(answered->state, protocol::MergeOperationState::Completed);
        }
        const std::optional<mv1::MergeOperationRecordV1> open = test::fixed_open_record(root);
        ASSERT_TRUE(open) << "the merge closed its record: "
                          << (answered ? "state " + std::to_string(static_cast<int>(answered->state)) : answered.error().display());
        EXPECT_NE(open->state, OS::Completed);
        EXPECT_FALSE(test::file_text(test::fixed_archived_path(root)));
        // Nothing published: the lock as it was, no commit marker.
        EXPECT_EQ(test::file_text(root / "qvt.conf" / "qvt.lock.yml"), lock_before);
        EXPECT_EQ(files_under(root / "qvt.conf" / "markers"), markers_before);
        // Nothing run over the user's work: the member still stands at it, its checkout as the user
        // left it (clean after a commit, the file still there when left uncommitted).
        EXPECT_EQ(MergeWorkspace::git(member, {"rev-parse", "HEAD"}), user_commit);
        EXPECT_EQ(MergeWorkspace::git(member, {"status", "--porcelain"}), user_status);
        EXPECT_EQ(user_status.empty(), !c.uncommitted) << user_status;
        EXPECT_EQ(test::file_text(member / "mine.txt"), std::optional<std::string>("the user's own work\n"));
        // The record never takes the user's work for the merge's own result: a result it holds for
        // the member is the commit the user built on.
        std::string built_on = MergeWorkspace::git(member, {"rev-parse", c.uncommitted ? "HEAD" : "HEAD^"});
        while (!built_on.empty() && built_on.back() == '\n') {
            built_on.pop_back();
        }
        for (const auto& [id, row] : open->participants) {
            if (row.path == c.member && row.resulting_commit) {
                EXPECT_EQ(*row.resulting_commit, built_on) << id;
            }
        }
    }
}

// The reading a memo of the merge rests on is never carried into another command: a continue in a
// fresh run, after the user put the member back where the merge left it, reads every member again
// and finishes the merge.
TEST(MemberWorkDuringAMerge, AContinueAfterTheCommitIsUndoneReadsAfreshAndFinishes) {
    MergeWorkspace workspace(MergeWorkspace::Diverged::Clean);
    const fs::path root = workspace.root();
    const fs::path member = workspace.dir("libs/ff");
    std::string merged;
    auto schedule = test::FaultFileSystem::create();
    auto user = UserWorkDuring::over(
        schedule, root,
        [](const auto& record) { return record.accepted_workspace.has_value(); },
        [&] {
            merged = MergeWorkspace::git(member, {"rev-parse", "HEAD"});
            test::write_file(member / "mine.txt", "the user's own work\n");
            MergeWorkspace::commit_all(member, "work of the user's own");
        });
    auto stopped = test::fixed_merge_over(user, *schedule, root, MergeOp::Start);
    ASSERT_TRUE(user->worked());
    ASSERT_TRUE(test::fixed_open_record(root)) << "the merge closed its record";
    if (stopped) {
        ASSERT_NE(stopped->state, protocol::MergeOperationState::Completed);
    }

    // Still there: a second command finds the commit again rather than trusting any earlier read.
    auto refused = test::fixed_merge(schedule, root, MergeOp::Continue);
    EXPECT_TRUE(!refused || refused->state != protocol::MergeOperationState::Completed);
    ASSERT_TRUE(test::fixed_open_record(root));

    // Undone: the merge finishes, and publishes the member at its merge result.
    while (!merged.empty() && merged.back() == '\n') {
        merged.pop_back();
    }
    MergeWorkspace::git(member, {"reset", "-q", "--hard", merged});
    auto finished = test::fixed_merge(schedule, root, MergeOp::Continue);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->state, protocol::MergeOperationState::Completed);
    EXPECT_FALSE(test::fixed_open_record(root));
    const std::optional<std::string> lock = test::file_text(root / "qvt.conf" / "qvt.lock.yml");
    ASSERT_TRUE(lock);
    EXPECT_NE(lock->find(merged), std::string::npos) << *lock;
}

// Starts the merge at `root` and sees it stop on its conflict.
void stop_on_the_conflict(const std::shared_ptr<test::FaultFileSystem>& schedule, const fs::path& root) {
    auto started = test::fixed_merge(schedule, root, MergeOp::Start);
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(started->state, protocol::MergeOperationState::AwaitingResolution);
}

// Counts the looks at one file through the merge's own file system service (the libgit2 backend
// reads through its own): the owner plan's scan of the index for links at tracked paths is the one
// that looks at a tracked file it does not change.
class LooksAt final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<LooksAt> over(filesystem::FileSystemPtr inner, fs::path file) {
        return std::shared_ptr<LooksAt>(new LooksAt(std::move(inner), std::move(file)));
    }
    R<filesystem::FsMetadata> metadata(const Path& path) const override {
        if (path == file_) {
            const std::lock_guard guard(mutex_);
            ++looks_;
        }
        return ForwardingFileSystem::metadata(path);
    }
    [[nodiscard]] std::size_t looks() const {
        const std::lock_guard guard(mutex_);
        return looks_;
    }

private:
    LooksAt(filesystem::FileSystemPtr inner, fs::path file) : ForwardingFileSystem(std::move(inner)), file_(std::move(file)) {}
    fs::path file_;
    mutable std::mutex mutex_;
    mutable std::size_t looks_ = 0;
};

// A preserve keeps what it read of an owner's index and work tree only while nothing it ran
// changed the owner's repository: the owner is scanned once from the entry to its stash, once by
// the stash's executor right before it acts and once after it, whatever the transitions the record
// takes in between and the stash bundle written under the root; the user's work is kept all the
// same.
TEST(MemberWorkDuringAMerge, APreserveScansAnOwnerOnceBetweenTwoActionsOnIt) {
    MergeWorkspace workspace(MergeWorkspace::Diverged::Conflicting);
    const fs::path root = workspace.root();
    const fs::path member = workspace.dir("libs/ff");
    auto schedule = test::FaultFileSystem::create();
    ASSERT_NO_FATAL_FAILURE(stop_on_the_conflict(schedule, root));
    const std::string tracked = MergeWorkspace::git(member, {"ls-files"});
    const std::string first = tracked.substr(0, tracked.find('\n'));
    ASSERT_FALSE(first.empty());
    test::write_file(member / "mine.txt", "the user's own work\n");

    auto looks = LooksAt::over(schedule, member / first);
    auto preserved = test::fixed_merge_over(looks, *schedule, root, MergeOp::Abort, true);
    ASSERT_TRUE(preserved) << preserved.error().display();
    EXPECT_EQ(preserved->state, protocol::MergeOperationState::Aborted);
    EXPECT_EQ(looks->looks(), 3U);
    EXPECT_NE(MergeWorkspace::git(member, {"stash", "list"}).find("merge preservation"), std::string::npos);
    EXPECT_FALSE(fs::exists(member / "mine.txt"));
}

// Counts, by repository, the reads of a whole checkout the merge asks of its Git service: the
// captures of its pre-image and its comparisons with a commit (what a Git call reads inside the
// service, a stash's own captures among them, does not count).
class CheckoutReads final : public git::test_support::ForwardingGitRepository {
public:
    explicit CheckoutReads(std::shared_ptr<const git::GitRepository> inner) : ForwardingGitRepository(std::move(inner)) {}

    [[nodiscard]] git::Result<git::GitPreservationImage> preservation_image(const std::string& path,
                                                                           bool flag) const override {
        count(captures_, path);
        return ForwardingGitRepository::preservation_image(path, flag);
    }
    [[nodiscard]] git::Result<bool> checkout_matches_commit_with_overlay(
        const std::string& path, const std::string& commit, const git::GitCheckoutOverlay& overlay) const override {
        count(comparisons_, path);
        return ForwardingGitRepository::checkout_matches_commit_with_overlay(path, commit, overlay);
    }
    [[nodiscard]] git::Result<bool> checkout_matches_commit_except(
        const std::string& path, const std::string& commit, const std::vector<std::string>& left_out) const override {
        count(comparisons_, path);
        return ForwardingGitRepository::checkout_matches_commit_except(path, commit, left_out);
    }
    [[nodiscard]] std::size_t captures(const fs::path& repository) const { return counted(captures_, repository); }
    [[nodiscard]] std::size_t comparisons(const fs::path& repository) const {
        return counted(comparisons_, repository);
    }

private:
    using Counts = std::map<std::string, std::size_t, std::less<>>;
    void count(Counts& counts, const std::string& path) const {
        const std::lock_guard guard(mutex_);
        ++counts[path];
    }
    [[nodiscard]] std::size_t counted(const Counts& counts, const fs::path& repository) const {
        const std::lock_guard guard(mutex_);
        const auto found = counts.find(fs::canonical(repository).string());
        return found == counts.end() ? 0 : found->second;
    }
    mutable std::mutex mutex_;
    mutable Counts captures_;
    mutable Counts comparisons_;
};

// An owner's checkout is captured once by the preserve's entry; the stash checks the checkout it
// leaves right after it writes, and the steps after it (the bundle naming the stash, the reset)
// take that check instead of capturing the checkout again. The user's work is kept all the same.
TEST(MemberWorkDuringAMerge, APreserveTakesTheCheckoutItsStashLeftFromTheStashsOwnCheck) {
    MergeWorkspace workspace(MergeWorkspace::Diverged::Conflicting);
    const fs::path root = workspace.root();
    const fs::path member = workspace.dir("libs/ff");
    auto schedule = test::FaultFileSystem::create();
    ASSERT_NO_FATAL_FAILURE(stop_on_the_conflict(schedule, root));
    test::write_file(member / "mine.txt", "the user's own work\n");

    auto git = std::make_shared<CheckoutReads>(test::counted_services(schedule, *schedule).repository);
    auto preserved = test::fixed_merge_with(test::services_over(schedule, git), root, MergeOp::Abort, true);
    ASSERT_TRUE(preserved) << preserved.error().display();
    EXPECT_EQ(preserved->state, protocol::MergeOperationState::Aborted);
    EXPECT_EQ(git->captures(member), 1U);
    EXPECT_EQ(MergeWorkspace::git(member, {"show", "--format=", "--name-only", "stash@{0}^3"}), "mine.txt");
    EXPECT_FALSE(fs::exists(member / "mine.txt"));
}

// A rolled-back member's checkout is compared with its commit before its step (once from the
// entry, once more by the executor right before it acts) and once after it. The last proof of the
// rolled-back members takes that last reading where nothing ran since, and reads again a member
// another member's step ran after: here the conflicted member, taken back first.
TEST(MemberWorkDuringAMerge, AnAbortsLastProofTakesAMemberFoundRolledBackSinceTheLastAction) {
    MergeWorkspace workspace(MergeWorkspace::Diverged::Conflicting);
    const fs::path root = workspace.root();
    const fs::path fast_forwarded = workspace.dir("libs/ff");
    const fs::path conflicted = workspace.dir("libs/tm");
    auto schedule = test::FaultFileSystem::create();
    const std::string before = MergeWorkspace::git(fast_forwarded, {"rev-parse", "HEAD"});
    ASSERT_NO_FATAL_FAILURE(stop_on_the_conflict(schedule, root));

    auto git = std::make_shared<CheckoutReads>(test::counted_services(schedule, *schedule).repository);
    auto aborted = test::fixed_merge_with(test::services_over(schedule, git), root, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_EQ(aborted->state, protocol::MergeOperationState::Aborted);
    EXPECT_EQ(git->comparisons(fast_forwarded), 3U);
    EXPECT_EQ(git->comparisons(conflicted), 2U);
    EXPECT_EQ(MergeWorkspace::git(fast_forwarded, {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(MergeWorkspace::git(fast_forwarded, {"status", "--porcelain"}), "");
}

// Passes every Git call on; right before the first execution of a prepared merge on the member at
// a path ending in `member`, runs `work` once.
class UserWorkBeforeExecution final : public git::test_support::ForwardingGitRepository {
public:
    UserWorkBeforeExecution(std::shared_ptr<const git::GitRepository> inner, std::string member,
                            std::function<void()> work)
        : ForwardingGitRepository(std::move(inner)), member_(std::move(member)), work_(std::move(work)) {}

private:
    [[nodiscard]] std::optional<model::ModelError> before_mutation(std::string_view operation,
                                                                   const std::string& detail) const override {
        if (!worked_ && operation == "execute_prepared_merge_upstream_checked" && detail.ends_with(member_)) {
            worked_ = true;
            work_();
        }
        return std::nullopt;
    }

    std::string member_;
    std::function<void()> work_;
    mutable bool worked_ = false;
};

// The member's attributes change between the preparation and the execution: git's merge in the
// member is then another stop than the one prepared, which no later check would recognise. The
// start gives the member back and records it failed with the refusal; the abort then ends the merge.
TEST(MemberWorkDuringAMerge, AStopThatIsNotThePreparedMergeGivesTheMemberBackAndHaltsOnIt) {
    MergeWorkspace workspace(MergeWorkspace::Diverged::Conflicting);
    const fs::path root = workspace.root();
    const fs::path member = workspace.dir("libs/tm");
    // Both sides change c.txt too: merged as a union under the attribute, a conflict without it.
    MergeWorkspace::git(member, {"reset", "-q", "--hard", "HEAD~1"});
    test::write_file(member / "c.txt", "1\n");
    MergeWorkspace::commit_all(member, "c");
    MergeWorkspace::git(member, {"checkout", "-q", "-B", "feature"});
    test::write_file(member / "README.md", "feature side\n");
    test::write_file(member / "c.txt", "1 theirs\n");
    MergeWorkspace::commit_all(member, "feature edit");
    MergeWorkspace::git(member, {"checkout", "-q", "main"});
    test::write_file(member / "README.md", "main side\n");
    test::write_file(member / "c.txt", "1 ours\n");
    MergeWorkspace::commit_all(member, "main edit");
    const fs::path attributes = member / ".git" / "info" / "attributes";
    fs::create_directories(attributes.parent_path());
    test::write_file(attributes, "c.txt merge=union\n");
    const std::string head = MergeWorkspace::git(member, {"rev-parse", "HEAD"});
    const std::string index = MergeWorkspace::git(member, {"ls-files", "--stage"});
    const std::string ff_before = MergeWorkspace::git(workspace.dir("libs/ff"), {"rev-parse", "HEAD"});

    auto schedule = test::FaultFileSystem::create();
    auto git = std::make_shared<UserWorkBeforeExecution>(test::counted_services(schedule, *schedule).repository,
                                                         "libs/tm", [&] { fs::remove(attributes); });
    auto answered = test::fixed_merge_with(test::services_over(schedule, git), root, MergeOp::Start);
    ASSERT_TRUE(answered) << answered.error().display();
    // Halted on that member, recorded as failed with the refusal: nothing of it is left to recover.
    EXPECT_EQ(answered->state, protocol::MergeOperationState::Halted);
    const auto row = std::find_if(answered->participants.begin(), answered->participants.end(),
                                  [](const protocol::MergeRepoSummary& summary) { return summary.target_id == "mem_tm"; });
    ASSERT_NE(row, answered->participants.end());
    EXPECT_EQ(row->state, protocol::MergeParticipantState::Failed);
    ASSERT_TRUE(row->error);
    EXPECT_EQ(row->error->code, model::ErrorCode::MergeValidationFailed);
    EXPECT_NE(row->error->message.find("is not the merge prepared (its index differs); the merge was taken back and "
                                       "the checkout is as before"),
              std::string::npos)
        << row->error->message;
    EXPECT_EQ(MergeWorkspace::git(member, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(MergeWorkspace::git(member, {"ls-files", "--stage"}), index);
    EXPECT_EQ(MergeWorkspace::git(member, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_FALSE(fs::exists(member / ".git" / "MERGE_HEAD"));
    // The abort takes the rest back (mem_ff's fast-forward) and leaves the member as it is.
    auto aborted = test::fixed_merge(test::FaultFileSystem::create(), root, MergeOp::Abort);
    ASSERT_TRUE(aborted) << aborted.error().display();
    EXPECT_EQ(aborted->state, protocol::MergeOperationState::Aborted);
    EXPECT_EQ(MergeWorkspace::git(member, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(MergeWorkspace::git(member, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(MergeWorkspace::git(workspace.dir("libs/ff"), {"rev-parse", "HEAD"}), ff_before);
}

}  // namespace
}  // namespace qvt::merge::lifecycle
