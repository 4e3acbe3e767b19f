/*
 * Checks the workspace mutation lease: that one holder excludes others without waiting, which
 * record snapshots it covers, and which directories the different acquisitions prepare. The lock
 * lives as long as the lease object, so the tests hold it in a local and free it by leaving a
 * scope or overwriting the variable. After a failed acquisition they take a plain lease to show
 * that no lock stayed behind. Cases that need the catalog use a substitute filesystem, because the
 * native one may be refused on a volume without durable identities.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/framework/repository_locator.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/store/lease.hpp"
#include "merge/store/record_store.hpp"
#include "support/fixed_uuid_fs.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::store {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

std::shared_ptr<const git::GitRepository> lease_backend() {
    static const auto git = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
    return git;
}

// Inside this function fs is the parameter and hides the namespace alias of the same name. Both
// parts of the result share the one Git backend.
LeaseServices services_over(filesystem::FileSystemPtr fs) {
    return {commands::framework::runtime_services(fs, lease_backend()), lease_backend()};
}

LeaseServices native_services() { return services_over(filesystem::NativeFileSystem::create()); }

// A Git repository with one staged file: what the runtime lock and the catalog need of a root.
struct LeaseWorkspace {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path()) / "ws";

    LeaseWorkspace() {
        fs::create_directories(root);
        test::git_output({"init", "-q", "-b", "main", root.string()});
        test::write_file(root / "tracked.txt", "tracked\n");
        test::git_output({"-C", root.string(), "add", "tracked.txt"});
    }
};

// Fills in the two paths that the coverage cases vary. The rest of the snapshot stays at its
// defaults, and no file has to exist.
StoredOpenRecord snapshot_at(const fs::path& canonical_root, const fs::path& open_path) {
    StoredOpenRecord snapshot;
    snapshot.canonical_root = canonical_root;
    snapshot.open_path = open_path;
    return snapshot;
}

TEST(MutationLease, OneHolderPerWorkspaceAndNothingWaits) {
    LeaseWorkspace ws;
    auto first = V1MutationLease::acquire_in(native_services(), ws.root);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Every attempt builds its own filesystem object, so the exclusion comes from the workspace
    // and not from a shared services object.
    auto second = V1MutationLease::acquire_in(native_services(), ws.root);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(second.error().message(), "workspace mutator lock is already held");
    // Every other acquisition meets the same lock before it prepares anything.
    auto start = V1MutationLease::acquire_for_merge_start_uncatalogued_in(native_services(), ws.root);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().message(), "workspace mutator lock is already held");
    // Shows the order of work: the lock is tried first, so a refused start has not created the
    // merge directory.
    EXPECT_FALSE(fs::exists(ws.root / ".qvt" / "merge"));

    // Assigning an error to the result destroys the lease it held, which releases the lock. The
    // next line then succeeds, and its temporary lease is gone at the end of the statement.
    first = std::unexpected(model::ModelError(ErrorCode::InternalError, "dropped"));
    EXPECT_TRUE(V1MutationLease::acquire_in(native_services(), ws.root).has_value());
}

TEST(MutationLease, CoversOnlySnapshotsReadUnderItsCanonicalRoot) {
    LeaseWorkspace ws;
    const fs::path link = ws.tmp.path() / "link";
    fs::create_directory_symlink(ws.root, link);
    // Taken through a link, the lease is on the canonical root.
    auto lease = V1MutationLease::acquire_in(native_services(), link);
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    EXPECT_EQ(lease->canonical_root(), ws.root);

    const fs::path open = ws.root / ".qvt" / "merge" / "merge-1.yaml";
    struct Case {
        const char* name;
        StoredOpenRecord snapshot;
        bool covered;
    };
    // Coverage goes by the paths as written. A trailing dot is normalised away and accepted, and
    // root/../merge-1.yaml is seen to leave the root although it starts with it. The link leads to
    // the same directory but is not resolved, so that row is not covered. The root itself is no
    // file beneath the root.
    const Case cases[] = {
        {"the open record", snapshot_at(ws.root, open), true},
        {"written with a trailing dot component", snapshot_at(ws.root / ".", open), true},
        {"another root", snapshot_at(ws.tmp.path(), ws.tmp.path() / ".qvt" / "merge" / "merge-1.yaml"), false},
        {"the root read through the link", snapshot_at(link, link / ".qvt" / "merge" / "merge-1.yaml"), false},
        {"a file outside the root", snapshot_at(ws.root, ws.tmp.path() / "merge-1.yaml"), false},
        {"a file escaping by ..", snapshot_at(ws.root, ws.root / ".." / "merge-1.yaml"), false},
        {"the root itself", snapshot_at(ws.root, ws.root), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lease->covers(c.snapshot), c.covered) << c.name;
    }

    // A record loaded through the link carries the canonical root, so the lease covers it.
    fs::create_directories(ws.root / ".qvt" / "merge");
    auto text = merge_record::v1::render_record(test::awaiting_record());
    ASSERT_TRUE(text.has_value());
    test::write_file(open, *text);
    // Differs from the uncovered link row above because the store resolves the link while loading,
    // whereas that row puts the link path into the snapshot unresolved.
    auto loaded = CheckedV1Store(filesystem::NativeFileSystem::create()).load_open(link, "merge-1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(lease->covers(*loaded));
}

TEST(MutationLease, UncataloguedStartPreparesBothParents) {
    LeaseWorkspace ws;
    auto lease = V1MutationLease::acquire_for_merge_start_uncatalogued_in(native_services(), ws.root);
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    // symlink_status does not follow links, so a link to a directory would fail here. Both parents
    // must be real directories.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws.root / ".qvt" / "merge")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws.root / ".qvt" / "stash" / "bundles")));
}

TEST(MutationLease, AFailedPreparationLeavesNoLockBehind) {
    {
        LeaseWorkspace ws;
        fs::create_directories(ws.root / ".qvt");
        // With a plain file at this path the bundles directory cannot be created below it, so
        // preparation fails after the lock has been taken.
        test::write_file(ws.root / ".qvt" / "stash", "a file where a directory belongs\n");
        auto lease = V1MutationLease::acquire_for_merge_start_uncatalogued_in(native_services(), ws.root);
        ASSERT_FALSE(lease.has_value());
        EXPECT_EQ(lease.error().code(), ErrorCode::MergeRecoveryRequired);
        EXPECT_NE(lease.error().message().find("preservation bundle parent"), std::string::npos)
            << lease.error().message();
        // Would be refused as already held if the failed acquisition had kept its lock.
        EXPECT_TRUE(V1MutationLease::acquire_in(native_services(), ws.root).has_value());
    }
    {
        // This machine's root volume has no durable identities: the catalog refuses, rendered for
        // the merge artifact catalog, and the lock goes with the refusal.
        LeaseWorkspace ws;
        auto lease = V1MutationLease::acquire_activated_in(native_services(), ws.root);
        if (lease.has_value()) {
            GTEST_SKIP() << "this volume gives durable identities";
        }
        EXPECT_TRUE(lease.error().message().starts_with("checked merge artifact catalog")) << lease.error().message();
        EXPECT_TRUE(V1MutationLease::acquire_in(native_services(), ws.root).has_value());
    }
}

TEST(MutationLease, CataloguedAcquisitionsBuildTheCatalogAndTheStartParents) {
    LeaseWorkspace ws;
    // With this filesystem the catalogued acquisitions are expected to succeed wherever the test
    // runs, so there is no skip as in the test before.
    const LeaseServices services = services_over(test::FixedUuidFileSystem::create());
    {
        // The inner scope ends the first lease. Without it the activated acquisition below would
        // meet a held lock.
        auto lease = V1MutationLease::acquire_for_merge_start_in(services, ws.root, "ws_lease");
        ASSERT_TRUE(lease.has_value()) << lease.error().message();
        EXPECT_TRUE(fs::is_directory(ws.root / ".qvt" / "merge"));
        EXPECT_TRUE(fs::is_directory(ws.root / ".qvt" / "stash" / "bundles"));
        EXPECT_TRUE(fs::is_directory(ws.root / ".qvt" / "catalog-final"));
    }
    // The lock went with the lease; a later command revalidates the catalog it finds.
    auto activated = V1MutationLease::acquire_activated_in(services, ws.root);
    ASSERT_TRUE(activated.has_value()) << activated.error().message();
    // The activated lease is still alive, so this start is refused even with new services and the
    // same workspace id. An existing catalog does not let it past the lock.
    auto again = V1MutationLease::acquire_for_merge_start_in(services_over(test::FixedUuidFileSystem::create()),
                                                             ws.root, "ws_lease");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "workspace mutator lock is already held");
}

}  // namespace
}  // namespace qvt::merge::store
