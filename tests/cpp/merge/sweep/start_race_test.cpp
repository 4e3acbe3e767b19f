// Two merge starts at once on a volume with durable identities, where the start first bootstraps
// the catalog: two processes released together by one barrier; exactly one start writes its
// record, the other is refused, and no repository moved.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "merge_sweep_support.hpp"

namespace qvt::test::merge_sweep {
namespace {

// What a racing child reports by its exit status.
enum RaceOutcome : int { RaceStarted = 0, RaceRefused = 1, RaceFailed = 2, RaceBarrierBroken = 3 };

int race_once(const fs::path& root, const std::string& operation_id, int ready_fd, int go_fd) {
    const char byte = 'r';
    if (::write(ready_fd, &byte, 1) != 1) return RaceBarrierBroken;
    char go = 0;
    // The parent closes its end once both children are ready: both reads return together.
    if (::read(go_fd, &go, 1) != 0) return RaceBarrierBroken;
    auto started = merge_fresh(root, protocol::MergeOp::Start, operation_id);
    if (started) return RaceStarted;
    const model::ErrorCode code = started.error().code();
    // Whichever lock the loser meets first: the front door's, the start lease's, or the open
    // record the winner already wrote.
    if (code == model::ErrorCode::UnsupportedOperation || code == model::ErrorCode::OpenOperation) {
        return RaceRefused;
    }
    std::fprintf(stderr, "racing start failed: %s\n", started.error().display().c_str());
    return RaceFailed;
}

TEST(MergeStartRace, TwoStartsThatBootstrapTheCatalogTogetherLeaveOneOpenRecord) {
    SweepVolume volume;
    std::string why;
    if (!volume.make(Road::Catalogued, why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = volume.root();
    WorkspaceTemplate workspace(root);
    workspace.restore();
    const WorkspaceSnapshot before = WorkspaceSnapshot::of(root);

    std::array<int, 2> ready{};
    std::array<int, 2> go{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    ASSERT_EQ(::pipe(go.data()), 0);
    std::fflush(nullptr);
    // Each start under an operation of its own, so that two records could not share a name.
    const std::array<std::string, 2> operations = {"op_race_a", "op_race_b"};
    std::array<pid_t, 2> children{};
    for (std::size_t i = 0; i < children.size(); ++i) {
        pid_t& child = children[i];
        child = ::fork();
        ASSERT_GE(child, 0) << "fork failed: errno " << errno;
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::_exit(race_once(root, operations[i], ready[1], go[0]));
        }
    }
    ::close(ready[1]);
    ::close(go[0]);
    for (int i = 0; i < 2; ++i) {
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(go[1]);
    ::close(ready[0]);
    std::array<int, 2> outcomes{};
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        while (::waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << "a racing start died";
        outcomes[i] = WEXITSTATUS(status);
    }
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::array<int, 2>{RaceStarted, RaceRefused}));
    const std::vector<std::string> records = open_record_names(root);
    ASSERT_EQ(records.size(), 1u);
    const std::string merge_id = records.front().substr(0, records.front().size() - std::string(".yaml").size());
    EXPECT_TRUE(merge_id == "merge_op_race_a_0001" || merge_id == "merge_op_race_b_0001") << merge_id;
    expect_valid_open_record(root, merge_id);
    // The one start that ran merged once: it stopped at the conflicting member, in git's own merge.
    const merge::store::CheckedV1Store store(filesystem::NativeFileSystem::create());
    auto loaded = store.load_open(root, merge_id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->record.state, merge_record::v1::OperationState::AwaitingResolution);
    const WorkspaceSnapshot after = WorkspaceSnapshot::of(root);
    EXPECT_NE(after, before);
    EXPECT_TRUE(fs::exists(root / "libs/tm/.git/MERGE_HEAD"));
    EXPECT_FALSE(fs::exists(root / "libs/ff/.git/MERGE_HEAD"));
}

}  // namespace
}  // namespace qvt::test::merge_sweep
