// The crash-safety proof of exact replacement and removal: every mutating call of a run is failed,
// stopped before, stopped after and (for writes) half made; what is left is never ambiguous, the
// original bytes survive until the goal is durable, the next run finishes and a further run
// changes nothing. Every successful run is also checked for the order of its flushes.

#include <gtest/gtest.h>

#include <map>

#include "checked/artifact.hpp"
#include "checked_fixture.hpp"
#include "support/durability_order.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked {
namespace {

using namespace test_support;
using test::FaultFileSystem;
using test::FaultKind;
using test::FaultPoint;

// Source and goal must differ, since the checks tell the stages apart by comparing the target's
// bytes with each of them.
const FsBytes source_bytes = bytes("the original content of the managed file, forty-plus bytes\n");
const FsBytes goal_bytes = bytes("the goal content that replaces it, also long enough to halve\n");

// The two optional fields choose the operation: prepare() writes a file only when there is a
// source, and run() and classify() remove instead of replacing when there is no goal.
struct Request {
    const char* name;
    std::optional<FsBytes> source;  // nothing: create
    std::optional<FsBytes> goal;  // nothing: remove
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Request.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Request& request, std::ostream* out) { *out << request.name; }

// One workspace serves a whole sweep, so prepare() has to bring it back to the start for each
// round.
class ExactSweep : public ::testing::TestWithParam<Request> {
protected:
    Workspace ws;

    // Evidence from an earlier round has to go along with the target, or the next run would resume
    // that round instead of starting fresh. For a create request `docs` exists but the managed
    // file does not.
    void prepare() const {
        std::filesystem::remove_all(ws.at(".qvt"));
        std::filesystem::remove_all(ws.at("docs"));
        std::filesystem::create_directories(ws.at("docs"));
        if (GetParam().source) {
            test::write_file(ws.at(managed_relative), std::string(GetParam().source->begin(), GetParam().source->end()));
        }
    }

    [[nodiscard]] CheckedArtifactFact source() const {
        return GetParam().source ? CheckedArtifactFact::exact(*GetParam().source) : CheckedArtifactFact::missing();
    }

    // Acquires the artifact itself instead of using ws.acquire(), which expects success and
    // dereferences the result. Here an injected fault may strike during acquisition and must come
    // back as an error. The new handle per run also means that resuming relies on the disk alone.
    [[nodiscard]] Result<void> run(const filesystem::FileSystem& service) const {
        auto artifact = CheckedArtifact::acquire_with_escape_in(service, {CatalogPrivateLocationV1::Workspace, ws.root()},
                                                                managed_relative, ErrorCode::MergeRecoveryRequired,
                                                                "workspace artifact", true);
        if (!artifact) {
            return std::unexpected(artifact.error());
        }
        if (GetParam().goal) {
            return artifact->replace_exact(source(), *GetParam().goal);
        }
        return artifact->remove_exact(source());
    }

    // Looks through the native file system, so no injected fault can disturb the verdict. An error
    // counts as Ambiguous, which fails the callers' checks too.
    [[nodiscard]] CheckedArtifactState classify() const {
        const CheckedArtifact artifact = ws.acquire(*native(), managed_relative);
        auto state = GetParam().goal ? artifact.classify_replace(source(), *GetParam().goal)
                                     : artifact.classify_remove(source());
        EXPECT_TRUE(state) << state.error().message();
        return state.value_or(CheckedArtifactState::Ambiguous);
    }

    // The managed file's content, or nothing when it is absent.
    [[nodiscard]] std::optional<FsBytes> target() const {
        if (!std::filesystem::exists(ws.at(managed_relative))) {
            return std::nullopt;
        }
        const std::string text = test::read_file(ws.at(managed_relative));
        return bytes(text);
    }

    // The whole content must match, so a half-written copy does not count as a surviving original.
    // For a create request this is false in every case.
    [[nodiscard]] bool source_evidence_holds_original() const {
        for (const std::string& name : ws.evidence_entries()) {
            if (name.ends_with(".source") && GetParam().source &&
                bytes(test::read_file(ws.evidence() / name)) == *GetParam().source) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(ExactSweep, EveryFaultLeavesAStateTheNextRunFinishes) {
    std::shared_ptr<FaultFileSystem> latest;
    test::SweepScenario scenario{
        .prepare = [&] { prepare(); },
        .configure = [&](FaultFileSystem& service) {
            // Keeps the last configured service alive beyond its run, so that after_rerun can read
            // its log.
            latest = std::static_pointer_cast<FaultFileSystem>(service.shared_from_this());
        },
        .run = [&](const filesystem::FileSystem& service) {
            auto done = run(service);
            return done.has_value();
        },
        .kinds = {FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter, FaultKind::HalfWrite},
    };
    test::SweepChecks checks{
        .after_fault = [&](const FaultPoint&) {
            EXPECT_NE(classify(), CheckedArtifactState::Ambiguous);
            const auto now = target();
            // Both sides are optional, so for a removal an absent target equals the absent goal
            // and counts as finished.
            if (now != GetParam().goal) {
                // Until the goal is at the target, the original is there or filed as evidence.
                const bool original_at_target = GetParam().source ? now == GetParam().source : !now.has_value();
                // If a replacement stops after the source is detached, the target is absent and
                // the original must be found in a `.source` file. For a create request only an
                // absent target passes, so a partly written goal at the managed name would fail
                // here.
                EXPECT_TRUE(original_at_target || source_evidence_holds_original());
            }
        },
        .after_rerun = [&](const FaultPoint&) {
            test::check_durability_order(latest->mutations(), {.source_directory_after_source = true});
            EXPECT_EQ(target(), GetParam().goal);
            EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
            EXPECT_EQ(classify(), CheckedArtifactState::Complete);
            // A further run finds the work done: it only flushes, and nothing moves.
            const auto before = inode_of(ws.at(managed_relative));
            // A new service starts with an empty log, so the loop below sees the calls of this
            // further run only.
            auto again = FaultFileSystem::create();
            EXPECT_TRUE(run(*again));
            for (const std::string& call : again->mutations()) {
                EXPECT_TRUE(call.starts_with("sync_directory_at ")) << call;
            }
            // Equal bytes alone would not reveal a file that was replaced by an identical copy;
            // the inode does. After a removal both sides are empty.
            EXPECT_EQ(inode_of(ws.at(managed_relative)), before);
            EXPECT_EQ(target(), GetParam().goal);
            EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
        },
    };
    test::sweep(scenario, checks);
}

// Checks the flush order without any fault, so a failure here points at the normal path and not at
// recovery.
TEST_P(ExactSweep, AnUndisturbedRunFlushesInOrder) {
    prepare();
    auto service = FaultFileSystem::create();
    ASSERT_TRUE(run(*service));
    test::check_durability_order(service->mutations(), {.source_directory_after_source = true});
    EXPECT_EQ(target(), GetParam().goal);
    EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
}

// The request names become part of the test names, so they may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Requests, ExactSweep,
                         ::testing::Values(Request{"replace", source_bytes, goal_bytes},
                                           Request{"create", std::nullopt, goal_bytes},
                                           Request{"remove", source_bytes, std::nullopt}),
                         [](const ::testing::TestParamInfo<Request>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace qvt::checked
