// The entry points of the merge engine: the merge record's two roads, root artifacts, preservation
// bundles and the exact observation without a handle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "checked/entry.hpp"
#include "checked_fixture.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked {
namespace {

using namespace test_support;
using filesystem::IoError;
using protocol::MergeCrashRecoveryReason;

// With this decision create_merge_store_record takes the plain road: it makes missing parent
// directories itself, leaves no evidence directory and refuses a record that already exists.
const CrashRecoveryDecision no_identity{
    CrashRecoveryDecision::Unsupported{"weirdfs", false, MergeCrashRecoveryReason::NoDurableIdentity}};
// Also Unsupported, yet it takes the checked road: CheckedRoadNeedsItsParentAndLeavesNoEvidence
// expects the same results from it as from an absent or a supported decision. Being Unsupported is
// therefore not what selects the plain road.
const CrashRecoveryDecision legacy_only{
    CrashRecoveryDecision::Unsupported{"tmpfs", true, MergeCrashRecoveryReason::VolatileFilesystem}};

const std::string record_path = ".qvt/merge/m1.yaml";

// Holds every caller of the whole-path rename until two have arrived, so two writers reach their
// rename together.
class Rendezvous final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<Rendezvous> make() { return std::shared_ptr<Rendezvous>(new Rendezvous()); }

protected:
    // Returning no error means the hook only delays a rename and never makes it fail.
    std::optional<IoError> intercept(std::string_view operation, const std::string&) const override {
        if (operation == "rename") {
            // The barrier starts a new phase after each pair, so both writers must reach the same
            // number of renames. A writer that gave up before its rename would leave the other
            // waiting here and the test stuck in join().
            meeting_.arrive_and_wait();
        }
        return std::nullopt;
    }

private:
    Rendezvous() : ForwardingFileSystem(nullptr) {}
    // Mutable because intercept() is const while arriving at a barrier changes it.
    mutable std::barrier<> meeting_{2};
};

// The workspace starts without `.qvt`, so a single call has to make both directories, write the
// record and move it into place. The call log then proves the order, which the final directory
// tree cannot show.
TEST(MergeStoreRecord, PlainWriteCreatesFlushesAndNeverReplaces) {
    Workspace ws;
    auto logged = test::FaultFileSystem::create();
    ASSERT_TRUE(create_merge_store_record(*logged, ws.root(), record_path, bytes("first"), no_identity));
    EXPECT_EQ(test::read_file(ws.at(record_path)), "first");
    // The missing evidence directory is the sign that the plain road was taken.
    EXPECT_FALSE(std::filesystem::exists(ws.evidence()));
    // The single entry is the record itself, so no temporary name remains beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.at(".qvt/merge")), {}), 1);
    // Both new directories were flushed in their parents before the record was renamed in.
    const auto log = logged->mutations();
    // A call that is absent from the log gets the position log.size(), because find returns the
    // end. In a log of eight calls a missing flush yields 8, which cannot be below the index of
    // the rename, so the comparisons below catch a missing flush as well as a late one.
    const auto position = [&](const std::string& call) {
        return std::find(log.begin(), log.end(), call) - log.begin();
    };
    const auto rename = std::find_if(log.begin(), log.end(), [](const std::string& c) { return c.starts_with("rename "); });
    ASSERT_NE(rename, log.end());
    EXPECT_LT(position("sync_directory " + ws.root().string()), rename - log.begin());
    EXPECT_LT(position("sync_directory " + ws.at(".qvt").string()), rename - log.begin());
    // The rename changes the directory that holds the record, and the new name is durable only
    // once that directory is flushed. The flush must therefore be the very last mutation.
    EXPECT_EQ(log.back(), "sync_directory " + ws.at(".qvt/merge").string());

    // The second attempt uses a separate file system object, so the refusal can only come from
    // what is on disk, not from anything the first service remembers.
    const auto again = create_merge_store_record(*native(), ws.root(), record_path, bytes("second"), no_identity);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(again.error().message(), "merge record '" + record_path + "' already exists");
    EXPECT_EQ(test::read_file(ws.at(record_path)), "first");
}

TEST(MergeStoreRecord, TwoRacingPlainWritersLeaveOneRecordAndOneRefusal) {
    Workspace ws;
    // The directories exist beforehand so that the two writers compete for the record's name
    // alone.
    std::filesystem::create_directories(ws.at(".qvt/merge"));
    auto meeting = Rendezvous::make();
    Result<void> results[2];
    // Each thread writes its own array element, and both are read only after the joins, so no lock
    // is needed.
    std::thread first([&] { results[0] = create_merge_store_record(*meeting, ws.root(), record_path, bytes("one"), no_identity); });
    std::thread second([&] { results[1] = create_merge_store_record(*meeting, ws.root(), record_path, bytes("two"), no_identity); });
    first.join();
    second.join();
    // Exactly one writer may succeed. Two successes would mean the later rename had silently
    // replaced the earlier record. This has to be an ASSERT, since the next lines call error() on
    // the loser, which is only valid on a failed result.
    ASSERT_NE(results[0].has_value(), results[1].has_value());
    const int loser = results[0] ? 1 : 0;
    EXPECT_EQ(results[loser].error().message(), "merge record '" + record_path + "' already exists");
    EXPECT_EQ(test::read_file(ws.at(record_path)), results[0] ? "one" : "two");
    // No temporary is left behind by either writer.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.at(".qvt/merge")), {}), 1);
}

TEST(MergeStoreRecord, PlainWriteFallsBackWhereTheKernelRefusesNoReplace) {
    Workspace ws;
    auto refusing = test::FaultFileSystem::create();
    // EINVAL is what Linux reports when a file system does not support a rename flag such as the
    // one for not replacing.
    refusing->fail("rename", IoError::from_os(EINVAL));
    ASSERT_TRUE(create_merge_store_record(*refusing, ws.root(), record_path, bytes("x"), no_identity));
    EXPECT_EQ(test::read_file(ws.at(record_path)), "x");
    // Two calls with an overall success show that the injected error hit the first rename and that
    // the writer tried again instead of reporting it.
    EXPECT_EQ(refusing->call_count("rename"), 2u);
}

TEST(MergeStoreRecord, CheckedRoadNeedsItsParentAndLeavesNoEvidence) {
    for (const auto& decision : {std::optional<CrashRecoveryDecision>(), std::optional(CrashRecoveryDecision::supported()),
                                 std::optional(legacy_only)}) {
        // Each decision needs its own workspace, because a record left by the previous round would
        // change what the first call finds.
        Workspace ws;
        const auto refused = create_merge_store_record(*native(), ws.root(), record_path, bytes("r"), decision);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(),
                  "merge record parent is missing or noncanonical; it is bootstrapped before the record");
        // The refusal comes before any directory is made, unlike on the plain road, which creates
        // its parents.
        EXPECT_FALSE(std::filesystem::exists(ws.at(".qvt")));

        // This is the bootstrap step the refusal message speaks of. The same create call succeeds
        // once it has run.
        ASSERT_TRUE(CheckedArtifact::prepare_parent_in(*native(), ws.root(), ".qvt/merge",
                                                       ErrorCode::MergeRecoveryRequired, "merge record parent"));
        ASSERT_TRUE(create_merge_store_record(*native(), ws.root(), record_path, bytes("r"), decision));
        EXPECT_EQ(test::read_file(ws.at(record_path)), "r");
        EXPECT_TRUE(std::filesystem::is_directory(ws.evidence()));
        // The evidence directory stays but is empty: whatever the write filed there was cleared
        // once the record was in place.
        EXPECT_EQ(ws.evidence_entries(), std::vector<std::string>{});
        // The checked road is idempotent for the same bytes and refuses other bytes.
        EXPECT_TRUE(create_merge_store_record(*native(), ws.root(), record_path, bytes("r"), decision));
        // The file holds "r", which is neither an absent record nor the wanted "s", so the state
        // fits no stage of this request.
        const auto other = create_merge_store_record(*native(), ws.root(), record_path, bytes("s"), decision);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message(), "checked merge record '" + record_path + "': replacement evidence is ambiguous");
    }
}

TEST(RootArtifacts, ReplaceClassifyAndRemove) {
    Workspace ws;
    test::write_file(ws.at("qvt.lock"), "");
    // Empty source bytes mean an existing empty file.
    EXPECT_EQ(classify_replace_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes(""), bytes("lock")),
              CheckedArtifactState::NotStarted);
    // The classification before and after uses the same arguments, so the change from NotStarted
    // to Complete comes from the files on disk alone.
    ASSERT_TRUE(replace_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes(""), bytes("lock")));
    EXPECT_EQ(classify_replace_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes(""), bytes("lock")),
              CheckedArtifactState::Complete);
    // The goal of the replacement now serves as the expected source of the removal.
    EXPECT_EQ(classify_remove_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes("lock")),
              CheckedArtifactState::NotStarted);
    ASSERT_TRUE(remove_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes("lock")));
    EXPECT_FALSE(std::filesystem::exists(ws.at("qvt.lock")));
    // A missing file is not an empty one: nothing is created.
    const auto refused = replace_merge_root_artifact(*native(), ws.root(), "qvt.lock", bytes(""), bytes("lock"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeRecoveryRequired);
    // With the file gone, the target matches neither the empty source nor the goal "lock", hence
    // ambiguous rather than not started.
    EXPECT_EQ(refused.error().message(), "checked workspace artifact 'qvt.lock': replacement evidence is ambiguous");
    EXPECT_FALSE(std::filesystem::exists(ws.at("qvt.lock")));
}

TEST(PreservationBundles, ParentsAreRequiredAndStatesObserved) {
    Workspace ws;
    const std::string bundle = ".qvt/stash/bundles/b1.bundle";
    // Passing no bytes asks whether the bundle is absent. While the parent directories are missing
    // that is an error and not a plain "yes".
    const auto missing = observe_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(missing.error().message(), "preservation bundle parent hierarchy is missing or noncanonical");
    ASSERT_TRUE(CheckedArtifact::prepare_parent_in(*native(), ws.root(), ".qvt/stash/bundles",
                                                   ErrorCode::MergeRecoveryRequired, "preservation bundle parent"));
    // The result tells whether the bundle is in the expected state. Once the parents exist, an
    // absent bundle matches the expectation of none.
    EXPECT_EQ(observe_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt), true);
    EXPECT_EQ(classify_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt, bytes("pack")),
              CheckedArtifactState::NotStarted);
    ASSERT_TRUE(replace_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt, bytes("pack")));
    // A mismatch is an ordinary false, not an error: the bundle now exists, so expecting none no
    // longer holds.
    EXPECT_EQ(observe_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt), false);
    EXPECT_EQ(observe_merge_preservation_bundle(*native(), ws.root(), bundle, Bytes(bytes("pack"))), true);
    EXPECT_EQ(observe_merge_preservation_bundle(*native(), ws.root(), bundle, Bytes(bytes("other"))), false);
    EXPECT_EQ(classify_merge_preservation_bundle(*native(), ws.root(), bundle, std::nullopt, bytes("pack")),
              CheckedArtifactState::Complete);
}

TEST(ObserveWithoutHandle, PathsLinksAndLeaves) {
    Workspace ws;
    test::write_file(ws.at("top"), "root file");
    test::write_file(ws.at("d/leaf"), "leaf");
    test::write_file(ws.at("d/exec"), "x");
    // The owner's execute bit is all that sets this file apart from an ordinary one, and it is
    // enough to make the observation invalid.
    std::filesystem::permissions(ws.at("d/exec"), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_symlink("leaf", ws.at("d/link"));
    // Followed, `via/leaf` would reach the good file `d/leaf`. The table expects invalid, so links
    // are refused in the middle of a path as well as at its end.
    std::filesystem::create_directory_symlink("d", ws.at("via"));
    std::filesystem::create_directories(ws.at("d/sub"));
    struct Case {
        const char* path;
        std::optional<CheckedArtifactFact> fact;  // nothing: refused as not workspace-relative
    };
    // Three outcomes are kept apart. A doubled slash or an inner dot is tolerated, but a leading
    // `./`, a `..` or an absolute path is an error. An absent parent counts as a missing leaf,
    // just like an absent file. A link, a directory or an executable file is an invalid fact,
    // returned as a successful observation.
    const Case cases[] = {
        {"top", CheckedArtifactFact::exact(bytes("root file"))},
        {"d//./leaf", CheckedArtifactFact::exact(bytes("leaf"))},
        {"d/nothing", CheckedArtifactFact::missing()},
        {"nowhere/leaf", CheckedArtifactFact::missing()},
        {"via/leaf", CheckedArtifactFact::invalid()},
        {"d/link", CheckedArtifactFact::invalid()},
        {"d/sub", CheckedArtifactFact::invalid()},
        {"d/exec", CheckedArtifactFact::invalid()},
        {"../x", std::nullopt},
        {"./top", std::nullopt},
        {"/top", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto seen = observe_filesystem_artifact_in(*native(), ws.root(), c.path, ErrorCode::MergeDrift, "root file");
        if (!c.fact) {
            ASSERT_FALSE(seen) << c.path;
            EXPECT_EQ(seen.error().code(), ErrorCode::MergeDrift);
            EXPECT_EQ(seen.error().message(), "checked root file: path is not workspace-relative");
            continue;
        }
        ASSERT_TRUE(seen) << c.path << ": " << seen.error().message();
        EXPECT_EQ(*seen, *c.fact) << c.path;
    }
    // Identities the volume cannot give fail with the escape text.
    auto no_identity_fs = test::FaultFileSystem::create();
    // "top" was observed without trouble in the first case above, so the failure below is due to
    // the identity call alone.
    no_identity_fs->fail("legacy_directory_identity", IoError::from_os(EOPNOTSUPP));
    const auto unsupported = observe_filesystem_artifact_in(*no_identity_fs, ws.root(), "top", ErrorCode::MergeDrift, "root file");
    ASSERT_FALSE(unsupported);
    // The caller's MergeDrift is not used here: an unsupported volume keeps its own code, so it
    // cannot be mistaken for a changed file.
    EXPECT_EQ(unsupported.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(unsupported.error().message(), "checked root file: " + escape_identity_text(ws.root()));
}

}  // namespace
}  // namespace qvt::checked
