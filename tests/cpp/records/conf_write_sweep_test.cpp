// Writes of the conf files under an I/O error or a crash at each of their mutating calls: the
// files hold old or new bytes, never a state the conf gate takes for a hand edit, and finishing
// the interrupted write (what a command holding the workspace does first) leaves the marker
// describing the files and no staged copy behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cpp/records/fixtures.hpp"
#include "filesystem/native.hpp"
#include "records/conf_integrity.hpp"
#include "records/store.hpp"
#include "support/fault_sweep.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::records {
namespace {

using Verdict = ConfIntegrityVerdict;

// Looks at one level only, so the markers directory needs its own call. A missing directory gives
// an empty list instead of a throw. The order is whatever the directory iterator yields, so a
// caller expecting several names has to sort them.
std::vector<std::string> tmp_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(dir)) {
        return names;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Both writers share one signature so that a single sweep can drive them. The flag widens what the
// checks accept: where it is false, a changed manifest is a failure.
struct WriteCase {
    const char* label;
    std::function<model::Result<void>(const filesystem::FileSystem&, const std::filesystem::path&,
                                      const ManifestArtifact&, const LockArtifact&)>
        write;
    bool writes_manifest;
};

TEST(ConfWriteSweep, EveryFaultLeavesOwnBytesThatTheNextHolderFinishes) {
    const WriteCase cases[] = {
        {"lock",
         [](const filesystem::FileSystem& fs, const std::filesystem::path& root, const ManifestArtifact&,
            const LockArtifact& lock) { return store::write_lock_in(fs, root, lock); },
         false},
        {"manifest and lock",
         [](const filesystem::FileSystem& fs, const std::filesystem::path& root, const ManifestArtifact& manifest,
            const LockArtifact& lock) { return store::write_manifest_and_lock_in(fs, root, manifest, lock); },
         true},
    };
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    const ManifestArtifact old_manifest = test::sample_manifest();
    const LockArtifact old_lock = test::sample_lock();
    ManifestArtifact new_manifest = old_manifest;
    new_manifest.members.pop_back();
    LockArtifact new_lock = old_lock;
    // The sample lock has to hold this key: erasing an absent one would leave the new lock equal
    // to the old, and the lock checks below would tell nothing.
    new_lock.members.erase("mem_b");

    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::filesystem::path root = dir.path();
        // Reads past the faulting service, and judges each file by itself: a new manifest beside
        // an old lock passes here. That pairing is looked at separately, once the write has been
        // finished.
        auto old_or_new = [&] {
            const LockArtifact lock = store::read_lock_in(test::native_file_system(), root).value();
            EXPECT_TRUE(lock == old_lock || lock == new_lock);
            const ManifestArtifact manifest = store::read_manifest_in(test::native_file_system(), root).value();
            EXPECT_TRUE(manifest == old_manifest || (c.writes_manifest && manifest == new_manifest));
        };
        // Holds for the old state and the new alike, since the marker on disk is compared with one
        // computed from the files as they now stand.
        auto finished = [&] {
            // An ASSERT inside a lambda returns from the lambda only, so the checks that follow
            // the call still run after a failure here.
            ASSERT_TRUE(conf_integrity::finish_interrupted_conf_write_in(*native, root));
            EXPECT_EQ(tmp_names(root / "qvt.conf"), std::vector<std::string>{});
            EXPECT_EQ(tmp_names(root / "qvt.conf" / "markers"), std::vector<std::string>{});
            EXPECT_EQ(test::read_file(root / conf_integrity_path),
                      conf_integrity::canonical_conf_integrity_marker_in(*native, root).value().value());
            EXPECT_EQ(conf_integrity::inspect_conf_integrity_in(*native, root), Verdict{Verdict::Unchanged{}});
        };
        test::sweep(
            {.prepare =
                 [&] {
                     // One directory serves every run of a case. Without this removal, staged
                     // copies and markers left by an earlier fault would mix with the state under
                     // test.
                     std::filesystem::remove_all(root / "qvt.conf");
                     ASSERT_TRUE(store::write_manifest_and_lock_in(*native, root, old_manifest, old_lock));
                 },
             .configure = {},
             .run = [&](const test::FaultFileSystem& faults) { return c.write(faults, root, new_manifest, new_lock).has_value(); },
             .kinds = {test::FaultKind::IoError, test::FaultKind::Crash, test::FaultKind::CrashAfter}},
            {.after_fault =
                 [&](const test::FaultPoint& point) {
                     // The bytes are checked before finishing as well as after it, because
                     // finishing may itself publish a staged copy and so cover up a bad state.
                     old_or_new();
                     const Verdict verdict = conf_integrity::inspect_conf_integrity_in(*native, root);
                     // Only Modified is refused at this point, as the marker may not yet agree
                     // with the files. The stricter Unchanged is required by finished(), after the
                     // write has been completed.
                     EXPECT_FALSE(std::holds_alternative<Verdict::Modified>(verdict.value))
                         << "an interrupted write of the system's own was taken for a hand edit";
                     finished();
                     old_or_new();
                     // A stop between the manifest's and the lock's publication leaves the lock's
                     // staged copy: finishing publishes it, so no manifest row lacks its lock row.
                     if (point.kind != test::FaultKind::IoError &&
                         store::read_manifest_in(test::native_file_system(), root).value() == new_manifest) {
                         // Reached only by the case that writes the manifest, as the other leaves
                         // the old one in place. After an I/O error the new manifest may stand
                         // beside the old lock, which old_or_new() accepts.
                         EXPECT_EQ(store::read_lock_in(test::native_file_system(), root).value(), new_lock);
                     }
                 },
             .after_rerun =
                 [&](const test::FaultPoint&) {
                     // Both cases write the lock, so the re-run must end with the new one
                     // whichever case it is. Finishing again after a complete write must change
                     // nothing that finished() checks.
                     EXPECT_EQ(store::read_lock_in(test::native_file_system(), root).value(), new_lock);
                     finished();
                 }});
    }
}

// The staged marker alone must not excuse a difference: finishing applies only when the files are
// ones the system wrote itself.
TEST(ConfWriteSweep, AHandEditBesideAStagedMarkerIsStillAHandEditAndNothingIsFinished) {
    test::TempDir dir;
    const std::filesystem::path root = dir.path();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    ASSERT_TRUE(store::write_manifest_and_lock_in(*native, root, test::sample_manifest(), test::sample_lock()));
    const std::string marker = test::read_file(root / conf_integrity_path);
    // A staged copy of the marker as a stopped write leaves it, for bytes the lock does not hold.
    const std::filesystem::path staged = root / "qvt.conf/markers/conf-integrity.yml.1.0.tmp";
    // The staged copy repeats the marker in force, so neither of the two describes the lock once
    // it is edited on the next line.
    test::write_file(staged, marker);
    // A trailing YAML comment leaves the parsed values as they were, so the verdict has to come
    // from the bytes of the file.
    test::write_file(root / "qvt.conf/qvt.lock.yml", test::read_file(root / "qvt.conf/qvt.lock.yml") + "# mine\n");
    EXPECT_EQ(conf_integrity::inspect_conf_integrity_in(*native, root),
              Verdict{Verdict::Modified{{"qvt.conf/qvt.lock.yml"}}});
    // Declining to finish is a success, not an error. A marker rewritten to match the files would
    // make the edit read as Unchanged, hence the comparison with the marker taken earlier.
    ASSERT_TRUE(conf_integrity::finish_interrupted_conf_write_in(*native, root));
    EXPECT_EQ(test::read_file(root / conf_integrity_path), marker);
    EXPECT_TRUE(std::filesystem::exists(staged));
}

TEST(ConfWriteSweep, StoppedStagedCopiesAreRemovedAndNothingElse) {
    test::TempDir dir;
    const std::filesystem::path root = dir.path();
    const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    ASSERT_TRUE(store::write_manifest_and_lock_in(*native, root, test::sample_manifest(), test::sample_lock()));
    const std::string lock = test::read_file(root / "qvt.conf/qvt.lock.yml");
    const std::string marker = test::read_file(root / conf_integrity_path);
    // What stopped writes leave: a lock's and a commit marker's staged copies; beside them files
    // that only look alike and must stay.
    for (const char* staged : {"qvt.conf/qvt.lock.yml.41.7.tmp", "qvt.conf/markers/0190.yaml.41.8.tmp"}) {
        // The planted bytes are no document, so the comparisons at the end also show that such a
        // copy is dropped and not published over the real file.
        test::write_file(root / staged, "half");
    }
    // Each name misses one part of the form: no numbers, a stem that is not a conf file, a letter
    // in place of the first number, and no .tmp ending at all.
    const std::vector<std::string> kept = {"qvt.conf/qvt.lock.yml.tmp", "qvt.conf/notes.41.7.tmp",
                                           "qvt.conf/qvt.lock.yml.x.7.tmp", "qvt.conf/markers/mine.txt"};
    for (const std::string& other : kept) {
        test::write_file(root / other, "mine");
    }
    ASSERT_TRUE(conf_integrity::remove_stopped_staged_copies_in(*native, root));
    EXPECT_TRUE(tmp_names(root / "qvt.conf/markers").empty());
    std::vector<std::string> left = tmp_names(root / "qvt.conf");
    // Directory order is unspecified, so the names are sorted to compare with the list below.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"notes.41.7.tmp", "qvt.lock.yml.tmp", "qvt.lock.yml.x.7.tmp"}))
        << "only staged copies of the conf files go";
    for (const std::string& other : kept) {
        EXPECT_EQ(test::read_file(root / other), "mine") << other;
    }
    EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.lock.yml"), lock);
    EXPECT_EQ(test::read_file(root / conf_integrity_path), marker);
}

}  // namespace
}  // namespace qvt::records
