// The catalog bootstrap end to end, in a workspace's ".qvt" and in its Git directory's "qvt": from
// nothing to the completed catalog, resumed after a fault or a crash at any mutating call, and
// refused where the volume or the catalog parent holds what no bootstrap step produces. It runs on a loop-mounted ext4 image with
// a chosen UUID where this machine allows one, and in the temporary directory through a service
// that answers persistent identities with a fixed UUID.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>

#include "catalog_owner_support.hpp"
#include "checked/catalog_names.hpp"
#include "checked/crash_recovery.hpp"
#include "filesystem/native.hpp"
#include "support/ext4_image.hpp"
#include "support/fault_sweep.hpp"
#include "support/fixed_uuid_fs.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked::provider {
namespace {

using namespace test_support;
using filesystem::PlatformCapability;
using qvt::test::FaultFileSystem;
using qvt::test::FaultKind;
using qvt::test::FaultPoint;
using qvt::test::FixedUuidFileSystem;

// Where a workspace lives, the service its bootstrap uses there and which catalog it makes.
struct Volume {
    // More than a label: open_volume makes a loop image for names that start with "ext4", and the
    // test names end in it, so it must be unique among the volumes and hold only letters, digits
    // and underscores.
    const char* name;
    // Over a fault service (the sweep's) or, with none, over the native one.
    std::function<filesystem::FileSystemPtr(const filesystem::FileSystem*)> service;
    // Rows that give two initializers get the ".qvt" catalog.
    std::uint8_t kind = workspace_target;
};

// With a fault service given, the fixed UUID is laid over it, so the calls still reach the service
// that logs them and injects the faults.
filesystem::FileSystemPtr fixed_uuid_service(const filesystem::FileSystem* inner) {
    return inner != nullptr ? FixedUuidFileSystem::over(*inner) : FixedUuidFileSystem::create();
}

filesystem::FileSystemPtr plain_service(const filesystem::FileSystem* inner) {
    // Hands out the fault service itself, with shared ownership and no wrapper. The cast throws
    // for a service that is not a ForwardingFileSystem, and shared_from_this needs one that a
    // shared_ptr already owns.
    if (inner != nullptr) return dynamic_cast<const qvt::test::ForwardingFileSystem&>(*inner).shared_from_this();
    return filesystem::NativeFileSystem::create();
}

// GoogleTest finds this by argument-dependent lookup and prints the name for a parameter instead
// of the struct's bytes.
void PrintTo(const Volume& volume, std::ostream* out) { *out << volume.name; }

// A workspace without a catalog on a volume.
class OnVolume {
protected:
    // Must stay void and come last in a SetUp that may get an ext4 volume: GTEST_SKIP returns from
    // this function only, and SetUp goes on after the call. The skip recorded here still keeps the
    // test body from running.
    void open_volume(const Volume& volume) {
        // Stored first, because kind(), parent() and service() read it.
        volume_ = volume;
        if (std::string(volume.name).starts_with("ext4")) {
            // Held by the fixture, since base_ points into the image for the rest of the test.
            image_ = std::make_unique<qvt::test::Ext4Image>();
            std::string why;
            if (!image_->make(why)) GTEST_SKIP() << "no ext4 loop image: " << why;
            base_ = image_->root();
        } else {
            base_ = tmp_.path();
        }
        make_workspace(root());
    }

    [[nodiscard]] fs::path root() const { return base_ / "ws"; }
    [[nodiscard]] std::uint8_t kind() const { return volume_.kind; }
    [[nodiscard]] fs::path parent() const { return catalog_parent(root(), kind()); }
    [[nodiscard]] filesystem::FileSystemPtr service(const filesystem::FileSystem* inner = nullptr) const {
        return volume_.service(inner);
    }
    // Takes a new workspace lease on each call and returns it inside the result. The tests
    // therefore let one result go, by a scope or by keeping only has_value(), before they run the
    // bootstrap again.
    [[nodiscard]] CheckedFsResult<HeldOwner> run(const filesystem::FileSystemPtr& service) const {
        return bootstrap(service, root(), system_owner_token, kind());
    }

    Volume volume_{};
    qvt::test::TempDir tmp_;
    std::unique_ptr<qvt::test::Ext4Image> image_;
    fs::path base_;
};

// OnVolume is a plain base without a GoogleTest parent, so that fixtures with different parameter
// types can share it.
class CatalogBootstrap : public OnVolume, public ::testing::TestWithParam<Volume> {
protected:
    void SetUp() override { open_volume(GetParam()); }
};

// One part of the sweep per case, so that the parts can run side by side.
class CatalogBootstrapSweep : public OnVolume,
                              public ::testing::TestWithParam<std::tuple<Volume, qvt::test::SweepPart>> {
protected:
    void SetUp() override {
        // Decided before the volume is opened, so that a part with nothing to do makes neither an
        // image nor a repository.
        if (qvt::test::sample_runs_in_first_part(std::get<1>(GetParam()))) {
            GTEST_SKIP() << qvt::test::sample_in_first_part;
        }
        open_volume(std::get<0>(GetParam()));
    }
};

// Eleven passes in ".qvt"; in the Git directory one more comes first, which makes "qvt".
TEST_P(CatalogBootstrap, CreatesTheCatalogFromNothingAndThenOnlyRetainsIt) {
    // Declared outside the block below because the second run is compared with it after the first
    // owner is gone. It starts as a refusal, so it counts as read only once the record has been
    // decoded.
    catalog::CodecResult<CatalogBootstrapRecordV1> retired = std::unexpected(catalog::ProtocolCodecErrorV1::invalid("unread"));
    {
        // The owner lives in this block only: its end releases the workspace lease that the second
        // run takes.
        auto owner = run(service());
        ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
        EXPECT_EQ(owner->passes, kind() == git_directory_target ? 12u : 11u);
        expect_completed_layout(root(), kind());

        // The retired record is this target's attempt, and the retained catalog holds it.
        retired = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(
            bytes_of(qvt::test::read_file(parent() / "catalog-final" / "catalog-bootstrap-retired-v1"))));
        ASSERT_TRUE(retired);
        EXPECT_EQ(retired->root_kind, kind());
        EXPECT_EQ(*retired, owner->catalog.record);
        // The path is relative to the target's root, the workspace or its Git directory, so a
        // single component is enough.
        ASSERT_EQ(retired->catalog_parent_path.size(), 1u);
        EXPECT_EQ(retired->catalog_parent_path.front().name.text(), kind() == git_directory_target ? "qvt" : ".qvt");
        EXPECT_EQ(retired->catalog_parent_identity, owner->observation.root.catalog_parent->identity.identity);
        // Judged against the root observed in the same run, whose handles are still open.
        EXPECT_TRUE(owner->catalog.revalidate(owner->observation.root));
    }
    ASSERT_TRUE(retired);

    // The snapshot holds inode, mode and content, so an entry replaced by an identical one would
    // show as a difference too.
    const auto before = snapshot(parent());
    // No fault is set on this service; it is here for its log of mutating calls.
    const auto faults = FaultFileSystem::create();
    auto again = run(service(faults.get()));
    ASSERT_TRUE(again) << render_catalog_refusal("merge artifact catalog", again.error()).message();
    // A completed catalog is recognized in the first pass, with no step left to take.
    EXPECT_EQ(again->passes, 1u);
    EXPECT_EQ(again->catalog.record, *retired);
    EXPECT_EQ(snapshot(parent()), before);
    expect_no_catalog_mutation(faults->mutations());
}

// Every revalidation of the retained catalog judges the bytes found afresh, even where the
// objects kept their identities: rewritten in place, a row is refused, and restored it passes.
TEST_P(CatalogBootstrap, RevalidationJudgesRowsRewrittenInPlace) {
    auto owner = run(service());
    ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
    const auto& held = owner->observation.root;
    ASSERT_TRUE(owner->catalog.revalidate(held));

    const CatalogBootstrapRecordV1& record = owner->catalog.record;
    // One bit of the token is flipped and the other fields are passed on unchanged. The result is
    // a well-formed record for the same target that differs in its owner, so a check that merely
    // decodes the row would let it through.
    Digest32 other_token = record.owner_token;
    other_token[0] ^= 0x01;
    const Bytes other_record = CatalogBootstrapRecordV1::owner_issue(record.root_kind, record.profile,
                                                                     record.binding_digest_a, record.binding_digest_b,
                                                                     record.catalog_parent_identity,
                                                                     record.catalog_parent_path, other_token)
                                   .encode_canonical();
    // Changes one bit of the middle byte and keeps the length. In the 22 bytes of
    // "QVT-ROAMING-ANCHOR-V1\n" that is index 11, the second hyphen, which becomes a comma.
    const auto flipped = [](std::string bytes) {
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        return bytes;
    };
    const fs::path final_dir = parent() / "catalog-final";
    struct Case {
        const char* row;
        // Gets the row's present bytes; the first case ignores them and returns the other record
        // whole.
        std::function<std::string(const std::string&)> rewrite;
    };
    const Case cases[] = {
        {"catalog-bootstrap-retired-v1", [&](const std::string&) { return std::string(other_record.begin(), other_record.end()); }},
        {"catalog-bootstrap-retired-v1", flipped},
        {"retired-actions-descriptor-v1", flipped},
        {"catalog-format-v1", flipped},
        {"roaming-anchor-home-v1", flipped},
    };
    // The same refusal is expected for all the cases: it says that the fresh observation is not
    // exact and does not name the row, which is why the trace above the checks does.
    const auto not_exact = CheckedFsError::ambiguous("completed catalog", "fresh retained-catalog observation is not exact");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const fs::path path = final_dir / c.row;
        const std::string original = qvt::test::read_file(path);
        const std::string rewritten = c.rewrite(original);
        // Without a real change the refusal expected below would prove nothing.
        ASSERT_NE(rewritten, original);
        {
            // Truncated and written through the same inode: the file keeps its identity.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // The block closes the stream, which flushes it; revalidation would otherwise read a
            // file that is still empty or short.
            out << rewritten;
        }
        auto refused = owner->catalog.revalidate(held);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), not_exact);
        {
            // Put back through the same inode as well. A new file of that name would be another
            // object, and the check below could then fail for its identity rather than its bytes.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << original;
        }
        // Passing again shows that the refusal came from the bytes alone and is not remembered,
        // and it gives the next case an exact catalog to start from.
        EXPECT_TRUE(owner->catalog.revalidate(held));
    }
}

TEST_P(CatalogBootstrapSweep, ResumesFromAFaultOrCrashAtEveryMutatingCall) {
    std::vector<std::string> undisturbed;
    // Each run starts from a workspace whose catalog was cleared, and has_value() drops the owner
    // with its lease before run returns. The callbacks then look at the disk twice: after the
    // fault, when a half-made catalog is allowed, and after the rerun, when it must be complete.
    const std::size_t total = qvt::test::sweep(
        {.prepare = [&] { clear_catalog(root()); },
         .configure = {},
         .run = [&](const filesystem::FileSystem& faults) { return run(service(&faults)).has_value(); },
         .kinds = {FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter, FaultKind::HalfWrite}},
        {.after_fault =
             [&](const FaultPoint& point) {
                 // The first point's log is enough, and it is kept because the order check runs
                 // after the sweep, when no fault point is at hand.
                 if (undisturbed.empty()) undisturbed = point.undisturbed;
                 // Whatever was left, nothing outside the catalog's reserved names appeared.
                 if (kind() == git_directory_target) {
                     // A bootstrap for the Git directory leaves ".qvt" to its locks, wherever it
                     // was stopped.
                     EXPECT_EQ(entries(root() / ".qvt"), (std::set<std::string>{"locks/"}));
                     // The fault may have come before "qvt" was made, and listing a missing
                     // directory throws.
                     if (!fs::exists(parent())) return;
                 }
                 for (const std::string& name : entries(parent())) {
                     // The scratch is matched by prefix because its name goes on with digests and
                     // a token, while the other roles have fixed names. The trailing "/" that
                     // entries() adds also tells a directory from a file of the same name.
                     EXPECT_TRUE((kind() == workspace_target && name == "locks/") || name == "catalog-final/" ||
                                 name == "checked-artifacts-catalog-bootstrap-v1.active" ||
                                 name == "checked-artifacts-catalog-bootstrap-v1.staging/" ||
                                 name.starts_with("checked-artifacts-catalog-bootstrap-v1.scratch."))
                         << name;
                 }
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 // The rerun has finished the work, so no active record, staging directory or
                 // scratch may be left beside the final directory. One more run must then find
                 // nothing to do: one pass, the same inodes and bytes, and no call in the log
                 // beyond locking and flushing.
                 expect_completed_layout(root(), kind());
                 const auto before = snapshot(parent());
                 const auto faults = FaultFileSystem::create();
                 auto again = run(service(faults.get()));
                 ASSERT_TRUE(again);
                 EXPECT_EQ(again->passes, 1u);
                 EXPECT_EQ(snapshot(parent()), before);
                 expect_no_catalog_mutation(faults->mutations());
             }},
        qvt::test::sampled_part(std::get<1>(GetParam())));
    // Guards against a sweep that passes because it covered next to nothing.
    EXPECT_GT(total, 30u);
    // Filled by the fault callback; an empty log would give the order check nothing to judge.
    ASSERT_FALSE(undisturbed.empty());
    qvt::test::check_durability_order(undisturbed);
}

// Both targets are tried on both kinds of volume. The ext4 rows use the service as it is and so
// depend on the image's own UUID, while the temporary directory gets a fixed one and needs no
// image.
const Volume volumes[] = {Volume{"ext4", plain_service}, Volume{"fixed_uuid_tmp", fixed_uuid_service},
                          Volume{"ext4_git_directory", plain_service, git_directory_target},
                          Volume{"fixed_uuid_tmp_git_directory", fixed_uuid_service, git_directory_target}};

// The volume's name becomes the end of the test name, as in "ext4_git_directory".
INSTANTIATE_TEST_SUITE_P(Volumes, CatalogBootstrap, ::testing::ValuesIn(volumes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
// Pairs each volume with each part of the sweep; the name joins the two, since neither alone would
// be unique.
INSTANTIATE_TEST_SUITE_P(Volumes, CatalogBootstrapSweep,
                         ::testing::Combine(::testing::ValuesIn(volumes), ::testing::ValuesIn(qvt::test::sweep_parts(3))),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    qvt::test::part_name(std::get<1>(param_info.param));
                         });

// A workspace copied whole carries the catalog made for the directories it was copied from; in the
// copy it is set aside and the copy's own made, and a fault or crash at any call of that is finished
// by the next run, which leaves the completed catalog and nothing of the other.
class CopiedCatalogSweep : public OnVolume, public ::testing::TestWithParam<qvt::test::SweepPart> {
protected:
    void SetUp() override {
        // The bootstrap's own sweep above samples the same calls every day.
        if (qvt::test::sweeps_sampled()) {
            GTEST_SKIP() << "the copied catalog's sweep runs at every call only (QVT_SWEEP=every)";
        }
        // The parameter here is a part and carries no volume, so one is named outright. It is not
        // an ext4 one, so open_volume cannot skip and the bootstrap below has a workspace to run
        // in.
        open_volume(Volume{"fixed_uuid_tmp", fixed_uuid_service});
        auto made = run(service());
        ASSERT_TRUE(made) << render_catalog_refusal("merge artifact catalog", made.error()).message();
        // The copy is taken once from the finished workspace and serves as the model for each
        // restore. Symbolic links are copied as links, not followed.
        fs::copy(root(), copied_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // The workspace as its copy left it: new directories, the catalog of the old ones.
    void restore_copy() const {
        // Removed first because fs::copy reports an error for a file that already exists. It also
        // means that the root and its directories are made anew, so the catalog inside describes
        // directories other than the ones it now lies in.
        fs::remove_all(root());
        fs::copy(copied_, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // Must stay above copied_, whose initializer reads its path. The model lives in a directory of
    // its own, out of reach of the removal in restore_copy.
    qvt::test::TempDir saved_;
    fs::path copied_ = saved_.path() / "ws";
};

TEST_P(CopiedCatalogSweep, SetsTheCopiedCatalogAsideAndMakesItsOwnThroughAFaultOrCrashAtEveryCall) {
    {
        // An undisturbed run comes first, so that a wrong pass count or layout is reported by
        // itself and not through a fault point. Its block ends the lease before the sweep starts.
        restore_copy();
        auto owner = run(service());
        ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
        EXPECT_EQ(owner->passes, 12u);  // the copied catalog set aside, then the eleven of a new one
        expect_completed_layout(root());
    }
    // Here the preparation restores the copy rather than clearing the catalog, so each faulted run
    // has the old catalog to set aside as well as a new one to make.
    const std::size_t total = qvt::test::sweep(
        {.prepare = [&] { restore_copy(); },
         .configure = {},
         .run = [&](const filesystem::FileSystem& faults) { return run(service(&faults)).has_value(); },
         .kinds = {FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter, FaultKind::HalfWrite}},
        {.after_fault =
             [&](const FaultPoint&) {
                 for (const std::string& name : entries(parent())) {
                     // Compared with the other sweep, one more name may be left behind:
                     // "catalog-final.copied/", where the copied catalog waits. The layout check
                     // after the rerun no longer allows it.
                     EXPECT_TRUE(name == "locks/" || name == "catalog-final/" || name == "catalog-final.copied/" ||
                                 name.starts_with("checked-artifacts-catalog-bootstrap-v1."))
                         << name;
                 }
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 expect_completed_layout(root());
                 auto again = run(service());
                 ASSERT_TRUE(again);
                 // A single pass means that the catalog now in place is accepted as this
                 // workspace's own; a copied one would have to be set aside first and cost more
                 // passes.
                 EXPECT_EQ(again->passes, 1u);
             }},
        qvt::test::sampled_part(GetParam()));
    EXPECT_GT(total, 30u);
}

INSTANTIATE_TEST_SUITE_P(Parts, CopiedCatalogSweep, ::testing::ValuesIn(qvt::test::sweep_parts(1)),
                         [](const auto& param_info) { return qvt::test::part_name(param_info.param); });

// The fixture makes the repository and leaves the choice of service to the tests, since some need
// the fixed UUID and others the native answer.
class CatalogRefusal : public ::testing::Test {
protected:
    void SetUp() override { make_workspace(root()); }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }
    qvt::test::TempDir tmp_;
};

// A catalog parent in a state no step of this attempt produces stops the bootstrap untouched.
TEST_F(CatalogRefusal, ForeignOrDuplicateEvidenceIsRefusedAndLeftInPlace) {
    struct Case {
        std::vector<std::string> files;
        const char* fact;
        const char* detail;
    };
    // The two names agree in their first two parts and differ in the third alone. One by itself is
    // evidence of another target; both together claim the same role twice.
    const std::string other_target = std::string(64, 'a') + "." + std::string(64, 'b') + "." + std::string(64, 'c');
    const std::string other_owner = std::string(64, 'a') + "." + std::string(64, 'b') + "." + std::string(64, 'd');
    // The scratch cases are told apart by name and number: a full suffix that is not this
    // target's, two such names, and a name without its suffix. The active record has a fixed name,
    // so there it is the content, "torn", that is no record.
    const std::vector<Case> cases = {
        {{"checked-artifacts-catalog-bootstrap-v1.scratch." + other_target}, "catalog recovery target",
         "durable recovery evidence belongs to another catalog target"},
        {{"checked-artifacts-catalog-bootstrap-v1.scratch." + other_target,
          "checked-artifacts-catalog-bootstrap-v1.scratch." + other_owner},
         "catalog parent grammar", "duplicate reserved catalog role"},
        {{"checked-artifacts-catalog-bootstrap-v1.scratch"}, "catalog scratch grammar",
         "recognized scratch-family name is malformed"},
        {{"checked-artifacts-catalog-bootstrap-v1.active"}, "catalog recovery roles",
         "reserved role kind, bytes, or recovery attempt is not uniquely owned"},
    };
    for (const Case& c : cases) {
        clear_catalog(root());
        for (const std::string& name : c.files) qvt::test::write_file(root() / ".qvt" / name, "torn");
        // Taken after the evidence is planted and before the bootstrap. The lock file is part of
        // it and already exists, so even taking the lease must leave the directory as it was.
        const auto before = snapshot(root() / ".qvt");
        auto owner = bootstrap(FixedUuidFileSystem::create(), root());
        ASSERT_FALSE(owner) << c.files.front();
        EXPECT_EQ(owner.error(), CheckedFsError::ambiguous(c.fact, c.detail)) << c.files.front();
        EXPECT_EQ(snapshot(root() / ".qvt"), before);
    }
}

TEST_F(CatalogRefusal, ZeroOwnerTokenIsRefusedBeforeAnythingIsWritten) {
    // The token source succeeds but returns 32 zero bytes, so the bootstrap itself has to refuse
    // the value; no error comes from the source.
    auto owner = bootstrap(FixedUuidFileSystem::create(), root(), [] { return CheckedFsResult<Digest32>(Digest32{}); });
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), CheckedFsError::ambiguous("catalog bootstrap ownership token",
                                                       "cryptographic random source returned the reserved zero token"));
    // Only the locks are there: not even a scratch was written, whose name would have carried the
    // token.
    EXPECT_EQ(entries(root() / ".qvt"), (std::set<std::string>{"locks/"}));
}

// The token of a crashed attempt is adopted: the torn scratch is rewritten, not replaced.
TEST_F(CatalogRefusal, TornScratchIsFinishedWithItsOwnToken) {
    // A complete run comes first to obtain a genuine record of this workspace. Clearing the
    // catalog later empties ".qvt" but keeps the directory itself and its locks, so the parent is
    // still the same object and the record's digests still fit the target.
    ASSERT_TRUE(bootstrap(FixedUuidFileSystem::create(), root()));
    const std::string record = qvt::test::read_file(root() / ".qvt" / "catalog-final" / "catalog-bootstrap-retired-v1");
    auto decoded = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(bytes_of(record)));
    ASSERT_TRUE(decoded);
    clear_catalog(root());
    // Built from the decoded record, so the name matches this target and carries the first
    // attempt's token.
    const auto name = CatalogScratchNameV1::make(decoded->binding_digest_a, decoded->binding_digest_b, decoded->owner_token);
    // The first half of the record under its proper name, as a write cut short would leave it.
    qvt::test::write_file(root() / ".qvt" / name.text, record.substr(0, record.size() / 2));
    // Set if the bootstrap asks for a new token. It must stay false, because the token is to be
    // taken from the name of the scratch.
    bool drew = false;
    auto owner = bootstrap(FixedUuidFileSystem::create(), root(), [&] {
        drew = true;
        return system_owner_token();
    });
    ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
    EXPECT_FALSE(drew);
    // The same token and the same target give the same record again, although only half of it was
    // on disk.
    EXPECT_EQ(owner->catalog.record, *decoded);
    expect_completed_layout(root());
}

// This machine's root filesystem reports no usable UUID and tmpfs does not survive power loss:
// both are refused with the hint of an unsupported volume.
TEST_F(CatalogRefusal, VolumesWithoutDurableIdentityAreRefused) {
    const auto native = filesystem::NativeFileSystem::create();
    {
        auto dir = native->open_directory(root());
        ASSERT_TRUE(dir);
        // The native service is asked directly, so that a machine whose temporary volume does give
        // identities skips the test instead of failing it. The block closes the directory handle
        // before the bootstrap runs.
        if (native->persistent_directory_identity(*dir)) {
            GTEST_SKIP() << "the temporary directory's volume gives persistent identities here";
        }
    }
    auto owner = bootstrap(native, root());
    ASSERT_FALSE(owner);
    // The detail text depends on the machine, so the capability is compared here and the text is
    // only carried over into the message expected below.
    const auto* unsupported = std::get_if<CheckedFsError::Unsupported>(&owner.error().value);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->capability, PlatformCapability::PersistentFilesystemIdentity);
    const auto rendered = render_catalog_refusal("merge artifact catalog", owner.error());
    EXPECT_EQ(rendered.code(), model::ErrorCode::UnsupportedOperation);
    EXPECT_EQ(rendered.message(), "checked merge artifact catalog: " + std::string(filesystem_hint()) +
                                      " (detail: " + unsupported->detail + ")");
    // The refusal came before the final directory was made.
    EXPECT_FALSE(fs::exists(root() / ".qvt" / "catalog-final"));

    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "/dev/shm is not available on this machine";
    // The process id keeps test processes that run at the same time out of each other's workspace.
    const fs::path shm = fs::path("/dev/shm") / ("qvt-catalog-" + std::to_string(::getpid()));
    make_workspace(shm);
    auto on_tmpfs = bootstrap(native, shm);
    // Removed before the assertion, which returns from the test when it fails and would leave the
    // directory behind.
    fs::remove_all(shm);
    ASSERT_FALSE(on_tmpfs);
    // For a volatile filesystem the detail is a fixed text, so the whole error can be compared.
    EXPECT_EQ(on_tmpfs.error(), CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity,
                                                            "volatile filesystem: contents do not survive power loss"));
}

// The read-only probe a merge start asks first: whether the workspace could host the catalog.
TEST_F(CatalogRefusal, AdmissionProbeAcceptsAHandleCapableVolumeAndDescribesOneThatIsNot) {
    const auto locator = std::make_shared<git::GitRepositoryLocator>(backend());
    // Covers the whole workspace with its Git directory, not just ".qvt", since a probe may not
    // change either.
    const auto before = snapshot(root());
    const WorkspaceAdmissionProbe admitted = probe_workspace_admission(*FixedUuidFileSystem::create(), *locator, root());
    // An accepted volume leaves both fields empty; the description comes with a refusal, as the
    // second probe shows.
    EXPECT_FALSE(admitted.failure);
    EXPECT_FALSE(admitted.volume);

    const auto native = filesystem::NativeFileSystem::create();
    const WorkspaceAdmissionProbe refused = probe_workspace_admission(*native, *locator, root());
    if (!refused.failure) GTEST_SKIP() << "the temporary directory's volume gives persistent identities here";
    EXPECT_TRUE(std::holds_alternative<CheckedFsError::Unsupported>(refused.failure->value));
    // Fatal, because the next line reads the description.
    ASSERT_TRUE(refused.volume);
    EXPECT_TRUE(refused.volume->filesystem_type.has_value());
    EXPECT_EQ(snapshot(root()), before);
}

// One observation of a workspace, and what makes two observations differ or one refuse.
class PreCatalog : public ::testing::Test {
protected:
    void SetUp() override { make_workspace(root()); }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }
    // Builds a new service and provider for each call, so two observations can agree only through
    // what is on disk and not through state kept in a provider.
    [[nodiscard]] CheckedFsResult<PreCatalogObservation> observe(const fs::path& path) const {
        return FilesystemPreCatalogProvider(FixedUuidFileSystem::create(), backend()).observe_workspace(path);
    }
    qvt::test::TempDir tmp_;
};

TEST_F(PreCatalog, PathsThatAreNotTheWorkspaceRootAreRefused) {
    fs::create_directory(root() / "sub");
    fs::create_directory_symlink(root(), tmp_.path() / "link");
    struct Case {
        fs::path path;
        CheckedFsError error;
    };
    // The message spells out the real path twice, as the link's target and as the path to use, so
    // the expected text is put together from the canonical root.
    const std::vector<Case> cases = {
        {tmp_.path() / "link",
         CheckedFsError::ambiguous("workspace root", "expected a no-follow directory, and '" +
                                                         (tmp_.path() / "link").string() + "' is a symbolic link to '" +
                                                         fs::canonical(root()).string() +
                                                         "'; run the command with the workspace's real path, '" +
                                                         fs::canonical(root()).string() + "'")},
    };
    for (const Case& c : cases) {
        auto observed = observe(c.path);
        ASSERT_FALSE(observed) << c.path;
        EXPECT_EQ(observed.error(), c.error) << c.path;
    }
    // The backend names no repository below the worktree root: the refusal is the backend's.
    auto below = observe(root() / "sub");
    ASSERT_FALSE(below);
    const auto* io = std::get_if<CheckedFsError::Io>(&below.error().value);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->operation, "open pre-catalog Git repository");
    // For the workspace a missing ".qvt" is a refusal. A missing "qvt" in the Git directory is
    // instead observed and proved absent, as a later test shows.
    fs::remove_all(root() / ".qvt");
    auto without_parent = observe(root());
    ASSERT_FALSE(without_parent);
    EXPECT_EQ(without_parent.error(),
              CheckedFsError::ambiguous("workspace QVT parent", "required retained directory is missing"));
}

TEST_F(PreCatalog, AnIndexPathInsideThePrivateNamespaceIsRefused) {
    qvt::test::write_file(root() / ".qvt" / "checked-artifacts" / "x", "tracked\n");
    // Forced, so that an ignore rule cannot keep the path out of the index, which is where the
    // collision is looked for.
    qvt::test::git_output({"-C", root().string(), "add", "-f", ".qvt/checked-artifacts/x"});
    auto observed = observe(root());
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error(), CheckedFsError::ambiguous("private namespace collision",
                                                          "Git index path .qvt/checked-artifacts/x overlaps reserved "
                                                          "path .qvt/checked-artifacts"));
}

TEST_F(PreCatalog, ObservationsOfAnUntouchedTargetAgreeAndAStagedChangeSetsThemApart) {
    // Both observations are held at once; they read the workspace without the mutator lease.
    auto first = observe(root());
    auto second = observe(root());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(compare_observations(*first, *second));
    // Fatal, because the facts compared at the end are read through it.
    ASSERT_TRUE(first->ready);
    EXPECT_TRUE(first->root.revalidate());

    qvt::test::write_file(root() / "tracked.txt", "changed\n");
    qvt::test::git_output({"-C", root().string(), "add", "tracked.txt"});
    auto third = observe(root());
    ASSERT_TRUE(third);
    EXPECT_EQ(compare_observations(*first, *third),
              std::unexpected(CheckedFsError::ambiguous(
                  "pre-catalog snapshot", "retained filesystem, repository, index, or namespace facts changed")));
    // The index enters the snapshot and the collision digest, never the catalog target.
    EXPECT_NE(first->ready->fresh_observation, third->ready->fresh_observation);
    EXPECT_NE(first->ready->historical_collision, third->ready->historical_collision);
    // An equal target means that staging a file does not turn a workspace into another one for the
    // catalog already made there.
    EXPECT_EQ(first->ready->catalog_target, third->ready->catalog_target);
}

TEST_F(PreCatalog, ARootReplacedByACopyFailsRevalidation) {
    auto observed = observe(root());
    ASSERT_TRUE(observed);
    fs::rename(root(), tmp_.path() / "moved");
    // An empty directory now stands at the old path while the observation's handle still refers to
    // the moved one. That sets the two revalidations below apart: the handle alone is fine, but
    // the path no longer leads to the repository.
    fs::create_directory(root());
    EXPECT_EQ(observed->root.root.revalidate(), CheckedFsResult<void>());  // the handle follows the directory
    EXPECT_FALSE(observed->root.revalidate());  // but the repository relationship is gone
    // fs::remove takes away only an empty directory, which this one still is.
    fs::remove(root());
    fs::copy(tmp_.path() / "moved", root(), fs::copy_options::recursive);
    auto fresh = observe(root());
    ASSERT_TRUE(fresh);
    // The copy holds the same files and can be observed without complaint, yet it consists of
    // other directories, so the two observations must not pass as one target.
    EXPECT_FALSE(compare_observations(*observed, *fresh));
}

// The catalog of a workspace's actual Git directory: what its observation accepts as that
// directory, how its missing "qvt" is proved and made, and what the lease refuses.
class GitDirectoryCatalog : public ::testing::Test {
protected:
    void SetUp() override { make_workspace(root()); }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }
    // Canonical, because it is compared with the root path that the provider reports.
    [[nodiscard]] fs::path git_dir() const { return fs::canonical(root() / ".git"); }
    [[nodiscard]] FilesystemPreCatalogProvider provider() const { return {service_, backend()}; }

    // The workspace lease of `workspace`, with the Git directory as the catalog's target.
    struct Lease {
        runtime::WorkspaceMutatorLock lock;
        // The witness points at the lease inside this object and owns nothing of it, so the Lease
        // has to outlive it.
        [[nodiscard]] CatalogLeaseTargetWitnessV1 witness() const {
            return {&lock.lease(), backend(), git_directory_target};
        }
    };
    // Returns an empty optional with a recorded failure, since GoogleTest's fatal assertions need
    // a void function. Callers assert on the result before they use it.
    [[nodiscard]] std::optional<Lease> lease(const fs::path& workspace) const {
        auto lock = runtime::WorkspaceMutatorLock::acquire_in(
            service_, std::make_shared<git::GitRepositoryLocator>(backend()), workspace);
        if (!lock) {
            ADD_FAILURE() << lock.error().message();
            return std::nullopt;
        }
        return Lease{std::move(*lock)};
    }

    qvt::test::TempDir tmp_;
    filesystem::FileSystemPtr service_ = FixedUuidFileSystem::create();
};

TEST_F(GitDirectoryCatalog, OnlyTheRepositorysOwnGitDirectoryIsObserved) {
    fs::create_directory(root() / "sub");
    fs::create_directory_symlink(git_dir(), tmp_.path() / "link");
    const auto not_actual =
        CheckedFsError::ambiguous("actual Git directory", "path does not name the repository's actual Git directory");
    struct Case {
        fs::path path;
        std::optional<CheckedFsError> error;  // none: the backend names no repository there
    };
    // The two kinds of refusal come from different places. The worktree root leads to a repository
    // whose Git directory is another path, and the link is stopped for being a link; below the
    // root and in "objects" no repository opens at all, which is an Io error.
    const std::vector<Case> cases = {
        {root(), not_actual},
        {root() / "sub", std::nullopt},
        {tmp_.path() / "link", CheckedFsError::ambiguous("actual Git directory", "expected a no-follow directory")},
        {git_dir() / "objects", std::nullopt},
    };
    for (const Case& c : cases) {
        auto observed = provider().observe_git_directory(c.path);
        ASSERT_FALSE(observed) << c.path;
        if (c.error) {
            EXPECT_EQ(observed.error(), *c.error) << c.path;
        } else {
            const auto* io = std::get_if<CheckedFsError::Io>(&observed.error().value);
            ASSERT_NE(io, nullptr) << c.path;
            EXPECT_EQ(io->operation, "open pre-catalog Git repository");
        }
    }
}

// Without "qvt" the observation carries the proof of its absence, which its appearance breaks.
TEST_F(GitDirectoryCatalog, AMissingParentIsProvedAbsentUntilItAppears) {
    auto held = lease(root());
    ASSERT_TRUE(held);
    const CatalogLeaseTargetWitnessV1 witness = held->witness();
    auto bound = provider().inspect_bound_catalog_target(witness);
    ASSERT_TRUE(bound) << ::testing::PrintToString(bound.error());
    const PreCatalogObservation& observed = bound->observation;
    // With no parent there is also nothing to be ready: the observation holds the missing-parent
    // proof in place of the ready facts, and the opposite holds once "qvt" exists at the end of
    // this test.
    EXPECT_EQ(observed.root.root_path, git_dir());
    EXPECT_FALSE(observed.root.catalog_parent);
    EXPECT_FALSE(observed.root.index);
    EXPECT_FALSE(observed.ready);
    ASSERT_TRUE(observed.missing);
    EXPECT_TRUE(observed.roles.rows.empty());
    ASSERT_EQ(observed.parent_path.components().size(), 1u);
    EXPECT_EQ(observed.parent_path.components().front().component.text(), "qvt");
    EXPECT_TRUE(provider().revalidate_missing_observation(witness, observed.root, *observed.missing));

    // A staged change in the worktree is no fact of the Git directory's catalog.
    qvt::test::write_file(root() / "tracked.txt", "changed\n");
    // Staging rewrites the index, a file that lies in this very Git directory, and the proof must
    // hold all the same.
    qvt::test::git_output({"-C", root().string(), "add", "tracked.txt"});
    EXPECT_TRUE(provider().revalidate_missing_observation(witness, observed.root, *observed.missing));

    // Even an empty directory ends the proof. The old observation is then of no more use, and a
    // new one has to be made.
    fs::create_directory(git_dir() / "qvt");
    EXPECT_EQ(provider().revalidate_missing_observation(witness, observed.root, *observed.missing),
              std::unexpected(CheckedFsError::ambiguous("missing catalog parent observation", "missing-parent proof changed")));
    auto ready = provider().observe_git_directory(git_dir());
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->ready);
    EXPECT_FALSE(ready->missing);
    EXPECT_FALSE(compare_observations(observed, *ready));
}

// The creation accepts whatever already has the name; the next observation refuses what is no
// directory, and the bootstrap stops there with the entry untouched.
TEST_F(GitDirectoryCatalog, AnEntryInTheParentsPlaceIsKeptAndRefused) {
    qvt::test::write_file(git_dir() / "qvt", "not a directory\n");
    auto observed = provider().observe_git_directory(git_dir());
    ASSERT_FALSE(observed);
    const auto not_a_directory = CheckedFsError::ambiguous("Git-directory QVT parent", "expected a no-follow directory");
    EXPECT_EQ(observed.error(), not_a_directory);

    fs::remove(git_dir() / "qvt");
    // Observed while the name is free, and the file appears only afterwards. This is the order in
    // which another process could take the name between the observation and the creation.
    auto empty = provider().observe_git_directory(git_dir());
    ASSERT_TRUE(empty);
    qvt::test::write_file(git_dir() / "qvt", "not a directory\n");
    // Success here says that something has the name, not that it is a directory, so a caller must
    // observe again before it relies on the parent.
    EXPECT_TRUE(create_git_private_parent(empty->root));
    EXPECT_EQ(qvt::test::read_file(git_dir() / "qvt"), "not a directory\n");

    // The bootstrap ends with the refusal that a direct observation gives.
    auto owner = bootstrap(service_, root(), system_owner_token, git_directory_target);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), not_a_directory);
    EXPECT_EQ(qvt::test::read_file(git_dir() / "qvt"), "not a directory\n");
}

// The lease of a linked worktree names that worktree's Git directory, whose common directory is
// another: no catalog is bound there.
TEST_F(GitDirectoryCatalog, ALinkedWorktreesGitDirectoryIsNotBound) {
    // Adding a worktree needs a commit to check out. The identity is passed on the command line,
    // so the test does not depend on the machine's Git configuration.
    qvt::test::git_output({"-C", root().string(), "-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                           "-q", "-m", "first"});
    const fs::path linked = tmp_.path() / "linked";
    qvt::test::git_output({"-C", root().string(), "worktree", "add", "-q", linked.string()});
    auto held = lease(linked);
    ASSERT_TRUE(held);
    // Observing this directory succeeds, since it is the actual Git directory of its worktree.
    // What fails is the binding to the lease below, so an observation alone does not show that a
    // catalog may be made there.
    auto observed = provider().observe_git_directory(held->lock.lease().git_dir);
    ASSERT_TRUE(observed) << ::testing::PrintToString(observed.error());
    EXPECT_NE(observed->root.common_dir_path, observed->root.root_path);
    const auto unbound = CheckedFsError::ambiguous("lease-bound target",
                                                   "retained provider root does not match the locked catalog target");
    EXPECT_EQ(provider().revalidate_lease_root_binding(held->witness(), observed->root), std::unexpected(unbound));
    // Copied out before the reset, which takes the lease and its path away.
    const fs::path linked_git_dir = held->lock.lease().git_dir;
    // The bootstrap takes the linked worktree's lease itself, so this one has to be released
    // first.
    held.reset();
    auto owner = bootstrap(service_, linked, system_owner_token, git_directory_target);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), unbound);
    // The refusal came before the missing parent was created, so the linked Git directory gained
    // nothing.
    EXPECT_FALSE(fs::exists(linked_git_dir / "qvt"));
}

}  // namespace
}  // namespace qvt::checked::provider
