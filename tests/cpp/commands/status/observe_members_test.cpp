// Members observed side by side answer exactly what one-by-one observation answers, in the same
// order, whatever the number of threads; a member that fails keeps its place among the others.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "commands/status/status.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "porcelain_counts.hpp"

namespace qvt::commands::status {
namespace {

using protocol::MemberStatus;
using test::HandWorkspace;

// The ways a member can be prepared. Construction and expectations both derive the state from the
// member's index through state_of, so a test can tell what a row should say from its position
// alone.
enum class State { Clean, Dirty, Topic, Detached, Unborn, Deleted, Failing, Archive };

// Thirty members, the states interleaved so that failing and unobservable members sit between
// observable ones.
constexpr State cycle[] = {State::Dirty,   State::Failing, State::Clean,   State::Detached, State::Unborn,
                           State::Topic,   State::Deleted, State::Dirty,   State::Archive,  State::Failing,
                           State::Clean};

// Wraps around the eleven entries of the cycle, so index 12 gives entry 1, Failing. Thirty members
// run through the cycle twice and then take its first eight entries again.
State state_of(std::size_t index) { return cycle[index % std::size(cycle)]; }

// A workspace with members m0 to m29 in mixed states, together with the file system and reader
// needed to observe them without going through the command.
struct ThirtyMembers {
    static constexpr std::size_t count = 30;
    HandWorkspace ws;
    std::vector<std::string> paths;
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    git::Git2Repository reader = git::Git2Repository::create();

    ThirtyMembers() {
        std::string exclude;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = "m" + std::to_string(i);
            paths.push_back(path);
            records::ManifestMember& member = ws.declare("mem_" + path, path);
            if (state_of(i) == State::Archive) {
                member.type = records::ArtifactSourceKind::Archive;
            }
            // Keeps the member directories out of the root repository's untracked files, so the
            // root's status does not depend on the members.
            exclude += "/" + path + "\n";
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& path = paths[i];
            const auto dir = ws.member_dir(path);
            // This first switch only brings repositories into being and locks them. Changes wait
            // for the second switch, so the lock records the state before them; the Failing
            // members in particular must be locked while their HEAD can still be read.
            switch (state_of(i)) {
            case State::Archive:
                break;
            case State::Unborn:
                HandWorkspace::git(ws.root(), {"init", "-q", "-b", "main", dir.string()});
                // An untracked file in a repository without commits, which is why the Unborn state
                // is expected to be dirty as well.
                test::write_file(dir / "loose.txt", "u\n");
                break;
            default:
                ws.make_member_repo(path);
                ws.lock_from_checkout("mem_" + path);
                break;
            }
            switch (state_of(i)) {
            case State::Dirty:
                // Gives the member one change of each kind: README.md is unstaged, staged.txt is
                // staged and deep/er/new.txt is untracked.
                test::write_file(dir / "README.md", "changed " + path + "\n");
                test::write_file(dir / "staged.txt", path + "\n");
                HandWorkspace::git(dir, {"add", "staged.txt"});
                test::write_file(dir / "deep/er/new.txt", "u\n");
                break;
            case State::Topic:
                HandWorkspace::git(dir, {"switch", "-q", "-c", "topic"});
                break;
            case State::Detached:
                HandWorkspace::git(dir, {"switch", "-q", "--detach", "HEAD"});
                break;
            case State::Failing:
                // A HEAD that names no reference at all makes the checkout unreadable.
                test::write_file(dir / ".git/HEAD", "garbage\n");
                break;
            default:
                break;
            }
        }
        test::write_file(ws.root() / ".git/info/exclude", exclude);
        ws.write();
        // Deletion comes last because these members needed a checkout to be locked from.
        for (std::size_t i = 0; i < count; ++i) {
            if (state_of(i) == State::Deleted) {
                std::filesystem::remove_all(ws.member_dir(paths[i]));
            }
        }
    }

    [[nodiscard]] commands::framework::MemberCheckouts checkouts() { return {*native, reader, ws.root(), ws.manifest()}; }
    // Collects pointers to the workspace's own manifest entries in declaration order. They are
    // usable only while ws lives and its member list is unchanged.
    [[nodiscard]] std::vector<const records::ManifestMember*> members() {
        std::vector<const records::ManifestMember*> out;
        for (const records::ManifestMember& member : ws.manifest().members) {
            out.push_back(&member);
        }
        return out;
    }
};

using test_support::porcelain;
using test_support::PorcelainCounts;

// Compares two observations position by position, so a report in the wrong place fails even if its
// content is right. A fatal assertion leaves this helper but not the calling test.
void expect_same_reports(const std::vector<StatusMemberReport>& got, const std::vector<StatusMemberReport>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].row.member_id);
        EXPECT_EQ(got[i].row, want[i].row);
        EXPECT_EQ(got[i].head, want[i].head);
        // Must be fatal: the comparisons below dereference both optionals once the expected one is
        // set.
        ASSERT_EQ(got[i].status.has_value(), want[i].status.has_value());
        if (want[i].status) {
            EXPECT_EQ(got[i].status->entries, want[i].status->entries);
            EXPECT_EQ(got[i].status->staged, want[i].status->staged);
            EXPECT_EQ(got[i].status->unstaged, want[i].status->unstaged);
            EXPECT_EQ(got[i].status->untracked, want[i].status->untracked);
            EXPECT_EQ(got[i].status->dirty, want[i].status->dirty);
        }
    }
}

class ObserveMembers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::isolate_libgit2_configuration(); }
    git::Git2Repository backend_ = git::Git2Repository::create();
};

// Checks the single-threaded result against git itself. The other tests use that result as their
// reference, so this one anchors them to something outside the program.
TEST_F(ObserveMembers, OneByOneTheRowsAreWhatGitSees) {
    ThirtyMembers thirty;
    // The last argument is the number of threads; 1 observes the members one after another.
    auto reports = observe_members(backend_, thirty.checkouts(), thirty.members(), thirty.ws.lock(), 1);
    ASSERT_TRUE(reports) << reports.error().display();
    ASSERT_EQ(reports->size(), ThirtyMembers::count);
    for (std::size_t i = 0; i < ThirtyMembers::count; ++i) {
        const StatusMemberReport& report = (*reports)[i];
        const protocol::MemberResponse& row = report.row;
        SCOPED_TRACE(thirty.paths[i]);
        EXPECT_EQ(row.member_id, "mem_" + thirty.paths[i]);
        EXPECT_EQ(row.member_path, thirty.paths[i]);
        switch (state_of(i)) {
        case State::Failing:
            EXPECT_EQ(row.status, MemberStatus::Failed);
            ASSERT_TRUE(row.error);
            EXPECT_EQ(row.error->member_id, row.member_id);
            // A member that could not be read leaves neither a partial status nor a head behind.
            EXPECT_FALSE(report.status || report.head);
            break;
        case State::Archive:
            EXPECT_EQ(row.status, MemberStatus::Rejected);
            EXPECT_FALSE(report.status || report.head);
            break;
        case State::Deleted:
            EXPECT_EQ(row.status, MemberStatus::Noop);
            EXPECT_EQ(row.lock_state, protocol::LockState::NotMaterialized);
            EXPECT_FALSE(report.status || report.head);
            break;
        // The remaining states all have a readable checkout, so their counts can be compared with
        // git's.
        default: {
            ASSERT_EQ(row.status, MemberStatus::Ok);
            ASSERT_TRUE(row.git_status && report.status && report.head);
            const PorcelainCounts counts = porcelain(thirty.ws.member_dir(thirty.paths[i]));
            EXPECT_EQ(row.git_status->staged, counts.staged);
            EXPECT_EQ(row.git_status->unstaged, counts.unstaged);
            EXPECT_EQ(row.git_status->untracked, counts.untracked);
            EXPECT_EQ(row.git_status->dirty, state_of(i) == State::Dirty || state_of(i) == State::Unborn);
            EXPECT_EQ(row.git_status->detached, state_of(i) == State::Detached);
            EXPECT_EQ(row.git_status->commit.has_value(), state_of(i) != State::Unborn);
            // Detached has no branch, Topic has "topic", and the rest, Unborn included, are on
            // "main".
            EXPECT_EQ(row.git_status->branch,
                      state_of(i) == State::Detached ? std::nullopt
                                                     : std::optional<std::string>(state_of(i) == State::Topic ? "topic"
                                                                                                              : "main"));
            break;
        }
        }
    }
}

// A slow or failing member must not shift or alter its neighbours, however the work is divided.
TEST_F(ObserveMembers, SideBySideAnswersExactlyWhatOneByOneAnswers) {
    ThirtyMembers thirty;
    auto sequential = observe_members(backend_, thirty.checkouts(), thirty.members(), thirty.ws.lock(), 1);
    ASSERT_TRUE(sequential) << sequential.error().display();
    // The counts cover few threads, a number that does not divide thirty evenly (30 = 4 * 7 + 2),
    // one thread per member, and more threads than there are members.
    for (const std::size_t threads : {2u, 7u, 30u, 64u}) {
        SCOPED_TRACE(threads);
        auto parallel = observe_members(backend_, thirty.checkouts(), thirty.members(), thirty.ws.lock(), threads);
        ASSERT_TRUE(parallel) << parallel.error().display();
        expect_same_reports(*parallel, *sequential);
    }
}

// Rebuilds the expected response from its parts, using sequential observation, the root status and
// the summary function, and requires the command to return the same rows in the same order.
TEST_F(ObserveMembers, TheCommandAnswersWhatOneByOneObservationGives) {
    ThirtyMembers thirty;
    auto sequential = observe_members(backend_, thirty.checkouts(), thirty.members(), thirty.ws.lock(), 1);
    ASSERT_TRUE(sequential) << sequential.error().display();
    std::vector<protocol::MemberResponse> rows;
    for (const StatusMemberReport& report : *sequential) {
        rows.push_back(report.row);
    }
    auto root = root_status(backend_, thirty.ws.root());
    ASSERT_TRUE(root) << root.error().display();

    protocol::StatusRequest request;
    request.meta.request_id = "req1";
    request.meta.schema_version = "1";
    request.mode = protocol::StatusMode::Detail;
    auto response = handle_status(backend_.operation_services(&operation::wall_clock_ms), thirty.ws.root(), request, "op_fallback");
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->envelope.members, rows);
    EXPECT_EQ(response->envelope.meta.aggregate_status, aggregate_status(rows));
    // Pins the value as well, since the previous check would also pass if both sides were wrong in
    // the same way. The Failing members decide it.
    EXPECT_EQ(response->envelope.meta.aggregate_status, protocol::AggregateStatus::Failed);
    ASSERT_TRUE(response->git_status);
    // Detail mode corresponds to all three switches of the summary being on.
    EXPECT_EQ(*response->git_status, workspace_git_status(*root, *sequential, true, true, true));
    // "main", "topic" and at least one "detached@..." label. The lower bound leaves room for
    // detached members that sit on different commits and so form separate groups.
    EXPECT_GE(response->git_status->branch_groups.size(), 3u);
    EXPECT_FALSE(response->git_status->file_changes.empty());
}

}  // namespace
}  // namespace qvt::commands::status
