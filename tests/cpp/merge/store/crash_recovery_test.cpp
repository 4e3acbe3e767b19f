/*
 * Takes the crash recovery decision for a workspace and checks both its verdict and the forms it
 * is reported in: the warning, the strict refusal and the protocol value. Each test on an existing
 * workspace builds a small Git repository, lists its entries, asks for the decision and compares
 * the listing again. The environment decides which of these tests can run, so they skip when the
 * volume is not of the kind they need. A missing root is tested as well, and gives a decision
 * instead of an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "checked/crash_recovery.hpp"
#include "commands/framework/repository_locator.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "support/ext4_image.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

// The decision a merge start takes before any lease: supported where the volume gives durable
// identities (a real ext4 with a UUID), unsupported with the warning where it does not (this
// machine's root filesystem reports an all-zero UUID).

namespace qvt::checked {
namespace {

namespace fs = std::filesystem;

// The Git backend is a function static, created on the first call and shared by the tests, while
// each call gets a new native filesystem.
runtime::OperationServices decision_services() {
    static const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    return commands::framework::runtime_services(filesystem::NativeFileSystem::create(), git);
}

void make_decision_workspace(const fs::path& root) {
    fs::create_directories(root);
    test::git_output({"init", "-q", "-b", "main", root.string()});
    test::write_file(root / "tracked.txt", "tracked\n");
    test::git_output({"-C", root.string(), "add", "tracked.txt"});
}

// Every entry under `root`, for the proof that taking the decision writes nothing.
std::vector<std::string> tree_of(const fs::path& root) {
    // Paths are relative and sorted because directory iteration has no specified order. The list
    // holds names alone, so it shows entries that were added or removed, not changed contents.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(entry.path(), root).string());
    }
    std::ranges::sort(out);
    return out;
}

TEST(CrashRecoveryDecision, UnsupportedOnAVolumeWithoutDurableIdentitiesWithTheWarning) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "ws";
    make_decision_workspace(root);
    // Listed after the repository is set up, so entries made by Git are already included and any
    // difference comes from the decision.
    const auto before = tree_of(root);
    auto decision = crash_recovery_decision_in(decision_services(), root);
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    // Support depends on the volume behind the temporary directory. Where it is supported there is
    // no warning to check, so the test skips before it reads the unsupported part.
    if (decision->is_supported()) {
        GTEST_SKIP() << "this machine's temporary directory gives durable identities";
    }
    EXPECT_EQ(tree_of(root), before);
    ASSERT_TRUE(decision->unsupported.has_value());
    // A local disk volume: named, neither remote nor memory-backed; its root opens and has a
    // legacy identity, so the warning carries no handle-capable note.
    EXPECT_EQ(decision->unsupported->filesystem, std::optional<std::string>("ext4"));
    EXPECT_EQ(decision->unsupported->reason, protocol::MergeCrashRecoveryReason::NoDurableIdentity);
    EXPECT_TRUE(decision->unsupported->legacy_identity_available);
    EXPECT_EQ(decision->crash_recovery_warning(),
              "crash recovery is unsupported on ext4 (no durable filesystem identity). Merge will continue. Use "
              "--filesystem-strict to refuse.");
    // The same finding serves two policies: the warning lets the merge go on, while this error
    // refuses it. Only the beginning of the message is compared, as the text continues after it.
    const model::ModelError strict = decision->crash_recovery_strict_refusal();
    EXPECT_EQ(strict.code(), model::ErrorCode::UnsupportedOperation);
    EXPECT_TRUE(strict.message().starts_with(
        "checked catalog: crash recovery is unsupported on ext4 (no durable filesystem identity); this filesystem"))
        << strict.message();
    const protocol::MergeCrashRecovery wire = decision->crash_recovery_protocol();
    EXPECT_FALSE(wire.supported);
    EXPECT_EQ(wire.detail, std::optional<std::string>("ext4"));
}

TEST(CrashRecoveryDecision, SupportedOnExt4WithAUuid) {
    test::Ext4Image image;
    std::string why;
    // The image may be impossible to set up on a given machine. In that case make fills in the
    // reason and the test skips with it instead of failing.
    if (!image.make(why)) {
        GTEST_SKIP() << "no ext4 loop image: " << why;
    }
    const fs::path root = image.root() / "ws";
    make_decision_workspace(root);
    const auto before = tree_of(root);
    auto decision = crash_recovery_decision_in(decision_services(), root);
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    EXPECT_TRUE(decision->is_supported());
    EXPECT_TRUE(decision->crash_recovery_protocol().supported);
    EXPECT_EQ(tree_of(root), before);
}

TEST(CrashRecoveryDecision, AMissingRootIsUnsupportedWithoutAnIdentity) {
    test::TempDir tmp;
    auto decision = crash_recovery_decision_in(decision_services(), tmp.path() / "missing");
    // A root that does not exist still yields a decision, so the caller has a warning to show and
    // no error to handle.
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    ASSERT_TRUE(decision->unsupported.has_value());
    EXPECT_FALSE(decision->unsupported->legacy_identity_available);
    // Without a legacy identity the warning gains this extra sentence, which the ext4 warning
    // above does not have. The leading space belongs to it, since it follows the usual text.
    EXPECT_TRUE(decision->crash_recovery_warning().ends_with(
        " Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume."));
}

}  // namespace
}  // namespace qvt::checked
