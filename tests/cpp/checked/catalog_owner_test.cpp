// The catalog bootstrap end to end: from a workspace without a catalog to the completed catalog,
// resumed after a fault or a crash at any mutating call, and refused where the volume or the
// catalog parent holds what no bootstrap step produces. It runs on a loop-mounted ext4 image with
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

// Where a workspace lives and the service its bootstrap uses there.
struct Volume {
    const char* name;
    // Over a fault service (the sweep's) or, with none, over the native one.
    std::function<filesystem::FileSystemPtr(const filesystem::FileSystem*)> service;
};

filesystem::FileSystemPtr fixed_uuid_service(const filesystem::FileSystem* inner) {
    return inner != nullptr ? FixedUuidFileSystem::over(*inner) : FixedUuidFileSystem::create();
}

filesystem::FileSystemPtr plain_service(const filesystem::FileSystem* inner) {
    if (inner != nullptr) return dynamic_cast<const qvt::test::ForwardingFileSystem&>(*inner).shared_from_this();
    return filesystem::NativeFileSystem::create();
}

void PrintTo(const Volume& volume, std::ostream* out) { *out << volume.name; }

// A workspace without a catalog on a volume.
class OnVolume {
protected:
    void open_volume(const Volume& volume) {
        volume_ = volume;
        if (std::string(volume.name) == "ext4") {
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
    [[nodiscard]] filesystem::FileSystemPtr service(const filesystem::FileSystem* inner = nullptr) const {
        return volume_.service(inner);
    }

    Volume volume_{};
    qvt::test::TempDir tmp_;
    std::unique_ptr<qvt::test::Ext4Image> image_;
    fs::path base_;
};

class CatalogBootstrap : public OnVolume, public ::testing::TestWithParam<Volume> {
protected:
    void SetUp() override { open_volume(GetParam()); }
};

// One part of the sweep per case, so that the parts can run side by side.
class CatalogBootstrapSweep : public OnVolume,
                              public ::testing::TestWithParam<std::tuple<Volume, qvt::test::SweepPart>> {
protected:
    void SetUp() override { open_volume(std::get<0>(GetParam())); }
};

TEST_P(CatalogBootstrap, CreatesTheCatalogInElevenPassesAndThenOnlyRetainsIt) {
    catalog::CodecResult<CatalogBootstrapRecordV1> retired = std::unexpected(catalog::ProtocolCodecErrorV1::invalid("unread"));
    {
        auto owner = bootstrap(service(), root());
        ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
        EXPECT_EQ(owner->passes, 11u);
        expect_completed_layout(root());

        // The retired record is this workspace's ".qvt" attempt, and the retained catalog holds it.
        retired = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(
            bytes_of(qvt::test::read_file(root() / ".qvt" / "catalog-final" / "catalog-bootstrap-retired-v1"))));
        ASSERT_TRUE(retired);
        EXPECT_EQ(retired->root_kind, 0);
        EXPECT_EQ(*retired, owner->catalog.record);
        ASSERT_EQ(retired->catalog_parent_path.size(), 1u);
        EXPECT_EQ(retired->catalog_parent_path.front().name.text(), ".qvt");
        EXPECT_EQ(retired->catalog_parent_identity, owner->observation.root.catalog_parent->identity.identity);
        EXPECT_TRUE(owner->catalog.revalidate(owner->observation.root));
    }
    ASSERT_TRUE(retired);

    const auto before = snapshot(root() / ".qvt");
    const auto faults = FaultFileSystem::create();
    auto again = bootstrap(service(faults.get()), root());
    ASSERT_TRUE(again) << render_catalog_refusal("merge artifact catalog", again.error()).message();
    EXPECT_EQ(again->passes, 1u);
    EXPECT_EQ(again->catalog.record, *retired);
    EXPECT_EQ(snapshot(root() / ".qvt"), before);
    expect_no_catalog_mutation(faults->mutations());
}

// Every revalidation of the retained catalog judges the bytes found afresh, even where the
// objects kept their identities: rewritten in place, a row is refused, and restored it passes.
TEST_P(CatalogBootstrap, RevalidationJudgesRowsRewrittenInPlace) {
    auto owner = bootstrap(service(), root());
    ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
    const auto& held = owner->observation.root;
    ASSERT_TRUE(owner->catalog.revalidate(held));

    const CatalogBootstrapRecordV1& record = owner->catalog.record;
    Digest32 other_token = record.owner_token;
    other_token[0] ^= 0x01;
    const Bytes other_record = CatalogBootstrapRecordV1::owner_issue(record.root_kind, record.profile,
                                                                     record.binding_digest_a, record.binding_digest_b,
                                                                     record.catalog_parent_identity,
                                                                     record.catalog_parent_path, other_token)
                                   .encode_canonical();
    const auto flipped = [](std::string bytes) {
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        return bytes;
    };
    const fs::path final_dir = root() / ".qvt" / "catalog-final";
    struct Case {
        const char* row;
        std::function<std::string(const std::string&)> rewrite;
    };
    const Case cases[] = {
        {"catalog-bootstrap-retired-v1", [&](const std::string&) { return std::string(other_record.begin(), other_record.end()); }},
        {"catalog-bootstrap-retired-v1", flipped},
        {"retired-actions-descriptor-v1", flipped},
        {"catalog-format-v1", flipped},
        {"roaming-anchor-home-v1", flipped},
    };
    const auto not_exact = CheckedFsError::ambiguous("completed catalog", "fresh retained-catalog observation is not exact");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const fs::path path = final_dir / c.row;
        const std::string original = qvt::test::read_file(path);
        const std::string rewritten = c.rewrite(original);
        ASSERT_NE(rewritten, original);
        {
            // Truncated and written through the same inode: the file keeps its identity.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << rewritten;
        }
        auto refused = owner->catalog.revalidate(held);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), not_exact);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << original;
        }
        EXPECT_TRUE(owner->catalog.revalidate(held));
    }
}

TEST_P(CatalogBootstrapSweep, ResumesFromAFaultOrCrashAtEveryMutatingCall) {
    std::vector<std::string> undisturbed;
    const std::size_t total = qvt::test::sweep(
        {.prepare = [&] { clear_catalog(root()); },
         .configure = {},
         .run = [&](const filesystem::FileSystem& faults) { return bootstrap(service(&faults), root()).has_value(); },
         .kinds = {FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter, FaultKind::HalfWrite}},
        {.after_fault =
             [&](const FaultPoint& point) {
                 if (undisturbed.empty()) undisturbed = point.undisturbed;
                 // Whatever was left, nothing outside the catalog's reserved names appeared.
                 for (const std::string& name : entries(root() / ".qvt")) {
                     EXPECT_TRUE(name == "locks/" || name == "catalog-final/" ||
                                 name == "checked-artifacts-catalog-bootstrap-v1.active" ||
                                 name == "checked-artifacts-catalog-bootstrap-v1.staging/" ||
                                 name.starts_with("checked-artifacts-catalog-bootstrap-v1.scratch."))
                         << name;
                 }
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 expect_completed_layout(root());
                 const auto before = snapshot(root() / ".qvt");
                 const auto faults = FaultFileSystem::create();
                 auto again = bootstrap(service(faults.get()), root());
                 ASSERT_TRUE(again);
                 EXPECT_EQ(again->passes, 1u);
                 EXPECT_EQ(snapshot(root() / ".qvt"), before);
                 expect_no_catalog_mutation(faults->mutations());
             }},
        qvt::test::sampled_part(std::get<1>(GetParam())));
    EXPECT_GT(total, 30u);
    ASSERT_FALSE(undisturbed.empty());
    qvt::test::check_durability_order(undisturbed);
}

const Volume volumes[] = {Volume{"ext4", plain_service}, Volume{"fixed_uuid_tmp", fixed_uuid_service}};

INSTANTIATE_TEST_SUITE_P(Volumes, CatalogBootstrap, ::testing::ValuesIn(volumes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Volumes, CatalogBootstrapSweep,
                         ::testing::Combine(::testing::ValuesIn(volumes), ::testing::ValuesIn(qvt::test::sweep_parts(3))),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    qvt::test::part_name(std::get<1>(param_info.param));
                         });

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
    const std::string other_target = std::string(64, 'a') + "." + std::string(64, 'b') + "." + std::string(64, 'c');
    const std::string other_owner = std::string(64, 'a') + "." + std::string(64, 'b') + "." + std::string(64, 'd');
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
        const auto before = snapshot(root() / ".qvt");
        auto owner = bootstrap(FixedUuidFileSystem::create(), root());
        ASSERT_FALSE(owner) << c.files.front();
        EXPECT_EQ(owner.error(), CheckedFsError::ambiguous(c.fact, c.detail)) << c.files.front();
        EXPECT_EQ(snapshot(root() / ".qvt"), before);
    }
}

TEST_F(CatalogRefusal, ZeroOwnerTokenIsRefusedBeforeAnythingIsWritten) {
    auto owner = bootstrap(FixedUuidFileSystem::create(), root(), [] { return CheckedFsResult<Digest32>(Digest32{}); });
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), CheckedFsError::ambiguous("catalog bootstrap ownership token",
                                                       "cryptographic random source returned the reserved zero token"));
    EXPECT_EQ(entries(root() / ".qvt"), (std::set<std::string>{"locks/"}));
}

// The token of a crashed attempt is adopted: the torn scratch is rewritten, not replaced.
TEST_F(CatalogRefusal, TornScratchIsFinishedWithItsOwnToken) {
    ASSERT_TRUE(bootstrap(FixedUuidFileSystem::create(), root()));
    const std::string record = qvt::test::read_file(root() / ".qvt" / "catalog-final" / "catalog-bootstrap-retired-v1");
    auto decoded = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(bytes_of(record)));
    ASSERT_TRUE(decoded);
    clear_catalog(root());
    const auto name = CatalogScratchNameV1::make(decoded->binding_digest_a, decoded->binding_digest_b, decoded->owner_token);
    qvt::test::write_file(root() / ".qvt" / name.text, record.substr(0, record.size() / 2));
    bool drew = false;
    auto owner = bootstrap(FixedUuidFileSystem::create(), root(), [&] {
        drew = true;
        return system_owner_token();
    });
    ASSERT_TRUE(owner) << render_catalog_refusal("merge artifact catalog", owner.error()).message();
    EXPECT_FALSE(drew);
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
        if (native->persistent_directory_identity(*dir)) {
            GTEST_SKIP() << "the temporary directory's volume gives persistent identities here";
        }
    }
    auto owner = bootstrap(native, root());
    ASSERT_FALSE(owner);
    const auto* unsupported = std::get_if<CheckedFsError::Unsupported>(&owner.error().value);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->capability, PlatformCapability::PersistentFilesystemIdentity);
    const auto rendered = render_catalog_refusal("merge artifact catalog", owner.error());
    EXPECT_EQ(rendered.code(), model::ErrorCode::UnsupportedOperation);
    EXPECT_EQ(rendered.message(), "checked merge artifact catalog: " + std::string(filesystem_hint()) +
                                      " (detail: " + unsupported->detail + ")");
    EXPECT_FALSE(fs::exists(root() / ".qvt" / "catalog-final"));

    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "/dev/shm is not available on this machine";
    const fs::path shm = fs::path("/dev/shm") / ("qvt-catalog-" + std::to_string(::getpid()));
    make_workspace(shm);
    auto on_tmpfs = bootstrap(native, shm);
    fs::remove_all(shm);
    ASSERT_FALSE(on_tmpfs);
    EXPECT_EQ(on_tmpfs.error(), CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity,
                                                            "volatile filesystem: contents do not survive power loss"));
}

// The read-only probe a merge start asks first: whether the workspace could host the catalog.
TEST_F(CatalogRefusal, AdmissionProbeAcceptsAHandleCapableVolumeAndDescribesOneThatIsNot) {
    const auto locator = std::make_shared<commands::framework::GitRepositoryLocator>(backend());
    const auto before = snapshot(root());
    const WorkspaceAdmissionProbe admitted = probe_workspace_admission({FixedUuidFileSystem::create(), locator}, root());
    EXPECT_FALSE(admitted.failure);
    EXPECT_FALSE(admitted.volume);

    const auto native = filesystem::NativeFileSystem::create();
    const WorkspaceAdmissionProbe refused = probe_workspace_admission({native, locator}, root());
    if (!refused.failure) GTEST_SKIP() << "the temporary directory's volume gives persistent identities here";
    EXPECT_TRUE(std::holds_alternative<CheckedFsError::Unsupported>(refused.failure->value));
    ASSERT_TRUE(refused.volume);
    EXPECT_TRUE(refused.volume->filesystem_type.has_value());
    EXPECT_EQ(snapshot(root()), before);
}

// One observation of a workspace, and what makes two observations differ or one refuse.
class PreCatalog : public ::testing::Test {
protected:
    void SetUp() override { make_workspace(root()); }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }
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
    const std::vector<Case> cases = {
        {tmp_.path() / "link", CheckedFsError::ambiguous("workspace root", "expected a no-follow directory")},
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
    fs::remove_all(root() / ".qvt");
    auto without_parent = observe(root());
    ASSERT_FALSE(without_parent);
    EXPECT_EQ(without_parent.error(),
              CheckedFsError::ambiguous("workspace QVT parent", "required retained directory is missing"));
}

TEST_F(PreCatalog, AnIndexPathInsideThePrivateNamespaceIsRefused) {
    qvt::test::write_file(root() / ".qvt" / "checked-artifacts" / "x", "tracked\n");
    qvt::test::git_output({"-C", root().string(), "add", "-f", ".qvt/checked-artifacts/x"});
    auto observed = observe(root());
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error(), CheckedFsError::ambiguous("private namespace collision",
                                                          "Git index path .qvt/checked-artifacts/x overlaps reserved "
                                                          "path .qvt/checked-artifacts"));
}

TEST_F(PreCatalog, ObservationsOfAnUntouchedTargetAgreeAndAStagedChangeSetsThemApart) {
    auto first = observe(root());
    auto second = observe(root());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(compare_observations(*first, *second));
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
    EXPECT_EQ(first->ready->catalog_target, third->ready->catalog_target);
}

TEST_F(PreCatalog, ARootReplacedByACopyFailsRevalidation) {
    auto observed = observe(root());
    ASSERT_TRUE(observed);
    fs::rename(root(), tmp_.path() / "moved");
    fs::create_directory(root());
    EXPECT_EQ(observed->root.root.revalidate(), CheckedFsResult<void>());  // the handle follows the directory
    EXPECT_FALSE(observed->root.revalidate());  // but the repository relationship is gone
    fs::remove(root());
    fs::copy(tmp_.path() / "moved", root(), fs::copy_options::recursive);
    auto fresh = observe(root());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(compare_observations(*observed, *fresh));
}

}  // namespace
}  // namespace qvt::checked::provider
