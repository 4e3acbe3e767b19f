/*
 * Runs the store for manifest, lock, marker and snapshot files in a temporary workspace, together
 * with the integrity marker that records digests of the manifest and the lock. Writing a manifest
 * or a lock refreshes that marker, and inspection compares the files on disk with it to give a
 * verdict, so tests edit files behind the store's back and inspect again. A fixture supplies a new
 * directory and a file system handle per test. Where a write has to fail midway, the same store
 * function gets a faulty file system instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.hpp"
#include "records/conf_integrity.hpp"
#include "records/encoding.hpp"
#include "records/store.hpp"
#include "cpp/records/fixtures.hpp"
#include "filesystem/native.hpp"
#include "support/fs_fault.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using test::read_file;
using test::write_file;
using Verdict = ConfIntegrityVerdict;

// GoogleTest builds a new fixture object for each test, so no test sees files written by another.
class ArtifactStore : public ::testing::Test {
protected:
    test::TempDir dir;
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    std::filesystem::path root() const { return dir.path(); }

    // Leaves a workspace in which the marker agrees with both files; calling it again also undoes
    // hand edits made in between. A failed ASSERT returns from this helper alone, and the calling
    // test goes on.
    void write_both() {
        ASSERT_TRUE(store::write_manifest_in(*fs, root(), test::sample_manifest()));
        ASSERT_TRUE(store::write_lock_in(test::native_file_system(), root(), test::sample_lock()));
    }
    Verdict inspect() const { return conf_integrity::inspect_conf_integrity_in(*fs, root()); }
};

TEST_F(ArtifactStore, WritesRefreshTheConfIntegrityMarker) {
    write_both();
    EXPECT_EQ(read_file(root() / "qvt.conf/qvt.yml"), read_file(test::records_data_dir() / "manifest.yml"));
    EXPECT_EQ(read_file(root() / "qvt.conf/qvt.lock.yml"), read_file(test::records_data_dir() / "lock.yml"));
    // The golden marker holds digests of the other two golden files, so a change to the sample
    // manifest or lock also calls for a new conf-integrity.yml.
    EXPECT_EQ(read_file(root() / conf_integrity_path), read_file(test::records_data_dir() / "conf-integrity.yml"));
    EXPECT_EQ(inspect(), Verdict{Verdict::Unchanged{}});
    EXPECT_EQ(store::read_manifest_in(*fs, root()).value(), test::sample_manifest());
    EXPECT_EQ(store::read_lock_in(test::native_file_system(), root()).value(), test::sample_lock());

    // Markers and snapshots leave the conf-integrity marker alone.
    const std::string before = read_file(root() / conf_integrity_path);
    ASSERT_TRUE(store::write_marker_in(test::native_file_system(), root(), test::sample_marker()));
    ASSERT_TRUE(store::write_snapshot_in(test::native_file_system(), root(), test::sample_snapshot()));
    EXPECT_EQ(read_file(root() / conf_integrity_path), before);
}

TEST_F(ArtifactStore, InspectionVerdicts) {
    write_both();
    std::string manifest = read_file(root() / "qvt.conf/qvt.yml");
    // The file keeps its length, so the edit shows up through the digest and not through the size.
    manifest.back() = ' ';
    write_file(root() / "qvt.conf/qvt.yml", manifest);
    EXPECT_EQ(inspect(), Verdict{Verdict::Modified{{"qvt.conf/qvt.yml"}}});
    write_file(root() / "qvt.conf/qvt.lock.yml", "x");
    // The manifest edit from above still stands, and the verdict names both files, manifest first.
    EXPECT_EQ(inspect(), (Verdict{Verdict::Modified{{"qvt.conf/qvt.yml", "qvt.conf/qvt.lock.yml"}}}));

    write_both();
    // A recorded file that has been deleted counts as modified. The Missing verdict is about the
    // marker, not about the files it lists.
    std::filesystem::remove(root() / "qvt.conf/qvt.lock.yml");
    EXPECT_EQ(inspect(), Verdict{Verdict::Modified{{"qvt.conf/qvt.lock.yml"}}});

    // Upper-case digests, prefix included, still match.
    write_both();
    std::string marker = read_file(root() / conf_integrity_path);
    for (std::size_t at = marker.find("sha256:"); at != std::string::npos; at = marker.find("sha256:", at + 1)) {
        // 71 characters are the prefix `sha256:` with 7 plus the 64 hex digits of a SHA-256
        // digest.
        for (std::size_t i = at; i < at + 71; ++i) {
            // std::toupper is undefined for negative values other than EOF, hence the step through
            // unsigned char.
            marker[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(marker[i])));
        }
    }
    // The extra `note` key is tolerated: an unknown field does not make this marker unreadable.
    write_file(root() / conf_integrity_path, marker + "note: [1, 2]\n");
    EXPECT_EQ(inspect(), Verdict{Verdict::Unchanged{}});

    // A marker listing only the manifest does not see a lock edit.
    const std::string digest = conf_integrity::file_digest_in(*fs, root() / "qvt.conf/qvt.yml").value().value();
    // The manifest is listed twice with the same digest, which is accepted too.
    write_file(root() / conf_integrity_path,
               "schema: qvt.conf-integrity/v0\nfiles:\n  qvt.conf/qvt.yml: " + digest + "\n  qvt.conf/qvt.yml: " +
                   digest + "\n");
    // Inspection goes by the entries of the marker, so a file without an entry is not compared at
    // all.
    write_file(root() / "qvt.conf/qvt.lock.yml", "edited");
    EXPECT_EQ(inspect(), Verdict{Verdict::Unchanged{}});
    // `files:` without a value reads as an empty list of files and gives Missing. Leaving the key
    // out altogether makes the marker unreadable, as the next test shows.
    write_file(root() / conf_integrity_path, "schema: qvt.conf-integrity/v0\nfiles:\n");
    EXPECT_EQ(inspect(), Verdict{Verdict::Missing{}});
}

TEST_F(ArtifactStore, UnreadableMarkers) {
    write_both();
    write_file(root() / conf_integrity_path, "schema: qvt.conf-integrity/v1\nfiles: {}\n");
    const Verdict wrong_schema = inspect();
    EXPECT_EQ(wrong_schema, Verdict{Verdict::Unreadable{"unsupported schema 'qvt.conf-integrity/v1'"}});
    // The warning carries the reason from the verdict in parentheses, so the schema found in the
    // file reaches the user.
    EXPECT_EQ(wrong_schema.warning().value(),
              "qvt.conf/markers/conf-integrity.yml could not be read (unsupported schema 'qvt.conf-integrity/v1'); "
              "qvt.conf hand-edit detection is inactive until qvt rewrites it");
    write_file(root() / conf_integrity_path, "schema: qvt.conf-integrity/v0\n");
    const Verdict no_files = inspect();
    // Stops the test here on a wrong verdict, since std::get in the next check would throw if
    // another alternative were held.
    ASSERT_TRUE(std::holds_alternative<Verdict::Unreadable>(no_files.value));
    EXPECT_NE(std::get<Verdict::Unreadable>(no_files.value).reason.find("missing field `files`"), std::string::npos);
    write_file(root() / conf_integrity_path, "\xff\xfe");
    EXPECT_EQ(inspect(), Verdict{Verdict::Unreadable{"invalid utf-8 sequence of 1 bytes from index 0"}});
    // A missing marker gives no warning, unlike one that is present but cannot be read.
    EXPECT_FALSE(Verdict{Verdict::Missing{}}.warning());
    std::filesystem::remove(root() / conf_integrity_path);
    EXPECT_EQ(inspect(), Verdict{Verdict::Missing{}});
}

TEST_F(ArtifactStore, RefreshWritesOnlyWhatExists) {
    // With neither manifest nor lock present the refresh succeeds and creates no marker.
    ASSERT_TRUE(conf_integrity::refresh_conf_integrity_marker_in(*fs, root()));
    EXPECT_FALSE(std::filesystem::exists(root() / conf_integrity_path));
    // An empty file is enough: the refresh takes a digest of the bytes and does not need a valid
    // manifest. The absent lock gets no entry.
    write_file(root() / "qvt.conf/qvt.yml", "");
    ASSERT_TRUE(conf_integrity::refresh_conf_integrity_marker_in(*fs, root()));
    const auto marker = read_conf_integrity_marker(read_file(root() / conf_integrity_path));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->files.size(), 1u);
    EXPECT_TRUE(marker->files.contains("qvt.conf/qvt.yml"));
}

TEST_F(ArtifactStore, ManifestAndLockTogether) {
    write_both();
    const std::string old_manifest = read_file(root() / "qvt.conf/qvt.yml");
    const std::string old_lock = read_file(root() / "qvt.conf/qvt.lock.yml");
    ManifestArtifact manifest = test::sample_manifest();
    manifest.members.pop_back();
    LockArtifact bad_lock = test::sample_lock();
    bad_lock.workspace_id = "nope";
    // The manifest is valid and differs from the one on disk, yet it is not written, because the
    // bad lock is refused before either file is replaced.
    const auto refused = store::write_manifest_and_lock_in(*fs, root(), manifest, bad_lock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "workspace_id must start with ws_ and contain only portable characters");
    EXPECT_EQ(read_file(root() / "qvt.conf/qvt.yml"), old_manifest);
    // The three entries are the manifest, the lock and the markers directory; a temporary left
    // behind would make a fourth.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / "qvt.conf"), {}), 3);

    // The lock's publication fails after the manifest's: the manifest is new, the lock old, and
    // no temporary is left.
    const auto faulty = test::FaultFileSystem::create();
    // One rename is let through and the next fails, so the manifest gets published and the lock
    // does not.
    faulty->fail("rename", filesystem::IoError::from_os(EIO), /*after=*/1);
    LockArtifact lock = test::sample_lock();
    lock.members.erase("mem_b");
    ASSERT_FALSE(store::write_manifest_and_lock_in(*faulty, root(), manifest, lock));
    EXPECT_EQ(store::read_manifest_in(test::native_file_system(), root()).value(), manifest);
    EXPECT_EQ(read_file(root() / "qvt.conf/qvt.lock.yml"), old_lock);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / "qvt.conf"), {}), 3);

    // Repeating the call with a working file system brings both files to the new state, and the
    // marker matches them again.
    ASSERT_TRUE(store::write_manifest_and_lock_in(*fs, root(), manifest, lock));
    EXPECT_EQ(store::read_lock_in(test::native_file_system(), root()).value(), lock);
    EXPECT_EQ(inspect(), Verdict{Verdict::Unchanged{}});
}

TEST_F(ArtifactStore, ManifestReadErrorsAndRootHint) {
    const auto missing = store::read_manifest_in(*fs, root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::ManifestNotFound);
    // The directory exists but holds no manifest. Its name looks like a target selector, which is
    // what brings the `--target` hint into the message.
    std::filesystem::create_directories(root() / "@root");
    const auto hinted = store::read_manifest_in(test::native_file_system(), root() / "@root");
    ASSERT_FALSE(hinted);
    EXPECT_EQ(hinted.error().code(), ErrorCode::ManifestNotFound);
    EXPECT_TRUE(hinted.error().message().ends_with(
        "; workspace directory is " + (root() / "@root").string() +
        ". --root expects a directory path; to select repositories use --target @root"));
    // A root whose name drives a terminal or holds a backquote is shown escaped, in the hint as in the rest.
    const std::filesystem::path odd = root() / "t\x1b]0;x\x07`id`" / "@all";
    const auto escaped = store::read_manifest_in(test::native_file_system(), odd);
    ASSERT_FALSE(escaped);
    EXPECT_NE(escaped.error().message().find("; workspace directory is " + base::shown_name(odd.string()) + ". --root"),
              std::string::npos)
        << escaped.error().message();
    // Searches the whole message, so a raw control byte or backquote in a part other than the hint
    // would fail as well.
    EXPECT_EQ(escaped.error().message().find_first_of("\x1b\x07`"), std::string::npos) << escaped.error().message();
    // The same kind of damage is reported differently: a manifest that is not UTF-8 is an invalid
    // manifest, while the plain text reader below gives an I/O error with the position of the bad
    // byte.
    write_file(root() / "qvt.conf/qvt.yml", "\xff");
    EXPECT_EQ(store::read_manifest_in(test::native_file_system(), root()).error().code(), ErrorCode::ManifestInvalid);
    const auto lock = store::read_lock_in(test::native_file_system(), root());
    ASSERT_FALSE(lock);
    // An absent lock is an I/O error, where an absent manifest has a code of its own.
    EXPECT_EQ(lock.error().code(), ErrorCode::IoError);
    write_file(root() / "qvt.conf/qvt.lock.yml", "\xff\xfe");
    const auto not_utf8 = encoding::read_to_string_in(*fs, root() / "qvt.conf/qvt.lock.yml");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().code(), ErrorCode::IoError);
    EXPECT_EQ(not_utf8.error().message(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(ArtifactStore, Listings) {
    // Listing before the directories exist gives empty lists.
    EXPECT_TRUE(store::list_markers_in(test::native_file_system(), root()).value().empty());
    EXPECT_TRUE(store::list_snapshots_in(test::native_file_system(), root()).value().empty());
    const std::string marker_text = test::sample_marker().to_yaml().value();
    MarkerArtifact second = test::sample_marker();
    second.qvt_commit_id = "018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5c";
    // Written as b then a, but the listing is expected with `a.yaml` first, so it does not follow
    // the order of writing.
    write_file(root() / "qvt.conf/markers/b.yaml", marker_text);
    write_file(root() / "qvt.conf/markers/a.yaml", second.to_yaml().value());
    // None of these four may be read, as their contents would fail to parse. They differ from a
    // marker by the `.yml` ending, the `.tmp` ending, a name with nothing before `.yaml`, and an
    // upper-case ending.
    write_file(root() / "qvt.conf/markers/conf-integrity.yml", "not: [a marker");
    write_file(root() / "qvt.conf/markers/x.yaml.123.0.tmp", "junk: [");
    write_file(root() / "qvt.conf/markers/.yaml", "junk: [");
    write_file(root() / "qvt.conf/markers/c.YAML", "junk: [");
    const auto markers = store::list_markers_in(test::native_file_system(), root());
    ASSERT_TRUE(markers) << markers.error().message();
    ASSERT_EQ(markers->size(), 2u);
    EXPECT_EQ((*markers)[0], second);
    EXPECT_EQ((*markers)[1], test::sample_marker());
    // A proper `.yaml` name brings the file into the listing, and one broken marker then fails the
    // call as a whole.
    write_file(root() / "qvt.conf/markers/ab.yaml", "schema: [");
    const auto broken = store::list_markers_in(test::native_file_system(), root());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), ErrorCode::ManifestInvalid);

    ASSERT_TRUE(store::write_snapshot_in(test::native_file_system(), root(), test::sample_snapshot()));
    for (const char* name : {"beta.yaml", "alpha.yaml", "bad name.yaml", "notes.txt", "beta.yaml.1.2.tmp"}) {
        write_file(root() / "qvt.conf/snapshots" / name, "x");
    }
    // The ids come from file names alone, which is why files containing just `x` count. `bad name`
    // drops out for its space, `notes.txt` and the temporary for their endings, and the rest is
    // sorted.
    EXPECT_EQ(store::snapshot_ids_for_operand_parsing(root()).value(),
              (std::vector<std::string>{"alpha", "beta", "release-1"}));
    // Listing the snapshots themselves parses the contents, so the same directory now gives an
    // error.
    EXPECT_EQ(store::list_snapshots_in(test::native_file_system(), root()).error().code(), ErrorCode::ManifestInvalid);
    EXPECT_EQ(store::read_snapshot_in(test::native_file_system(), root(), "release-1").value(), test::sample_snapshot());
    // Under the copied name the requested id `a` no longer equals the embedded `release-1`, and
    // reading refuses the file.
    std::filesystem::copy_file(root() / "qvt.conf/snapshots/release-1.yaml", root() / "qvt.conf/snapshots/a.yaml");
    const auto mismatch = store::read_snapshot_in(test::native_file_system(), root(), "a");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "snapshot filename id 'a' does not match embedded snapshot_id 'release-1'");
    EXPECT_EQ(store::read_snapshot_in(test::native_file_system(), root(), "a/b").error().message(),
              "snapshot_id must contain only portable slug characters");
    SnapshotArtifact ranged = test::sample_snapshot();
    // Nothing but the id differs from the snapshot written above, so the refusal comes from
    // `a..b`.
    ranged.snapshot_id = "a..b";
    EXPECT_EQ(store::write_snapshot_in(test::native_file_system(), root(), ranged).error().code(), ErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace qvt::records

namespace qvt::records {
namespace {

// Needs no workspace: the error is built from the list of paths alone, joined with a comma and a
// space, and is tied to no member.
TEST(ArtifactConfIntegrity, HandEditError) {
    const model::ModelError error =
        conf_integrity::conf_hand_edit_error({"qvt.conf/qvt.yml", "qvt.conf/qvt.lock.yml"});
    EXPECT_EQ(error.code(), model::ErrorCode::PermissionDenied);
    EXPECT_FALSE(error.member_id());
    // The dash is spelled as its three UTF-8 bytes. The space after it matters, because a hex
    // escape would swallow a following hex digit.
    EXPECT_EQ(error.message(),
              "hand edits detected in qvt.conf/qvt.yml, qvt.conf/qvt.lock.yml: the bytes no longer match the digest "
              "qvt recorded when it last wrote the file. qvt.conf/ is machine-managed \xe2\x80\x94 qvt.conf/qvt.yml "
              "and qvt.conf/qvt.lock.yml must stay synchronized with the filesystem, so qvt writes them and nothing "
              "else may. Structural changes go through `qvt repo <add|clone|create|detach|attach|sync>`; there is no "
              "rename or move verb, so relocate a member with `qvt repo detach` and then re-add it at the new path. "
              "Recovery: revert the hand edit (`git checkout -- qvt.conf`), or accept the current on-disk state with "
              "`qvt init --update --force`. Add `--commit` to record the accepted configuration and updated "
              "bootstrap files without including unrelated staged work.");
}

TEST_F(ArtifactStore, MissingLockIsEmptyButABrokenOneIsAnError) {
    // Without a lock file the caller gets an empty lock that carries the given workspace id and
    // the current schema.
    auto empty = store::read_lock_or_empty_in(*fs, root(), "ws_given");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->workspace_id, "ws_given");
    EXPECT_EQ(empty->schema, "qvt.lock/v0");
    EXPECT_TRUE(empty->members.empty());
    // A lock that exists but does not parse must not be taken for an empty one, or its member
    // entries would silently vanish from the caller's view.
    write_file(root() / "qvt.conf/qvt.lock.yml", "schema: [broken\n");
    EXPECT_FALSE(store::read_lock_or_empty_in(*fs, root(), "ws_given").has_value());
}

}  // namespace
}  // namespace qvt::records
