/*
 * Exercises the life of the conf-integrity marker in real git repositories on the native file
 * system. capture_baseline reads the marker as it was before publication, publish moves the live
 * file from that baseline to the candidate's text, and restore moves it back. states reports which
 * of the two sides the live file matches, and both moves depend on that answer: a file that
 * matches neither side is refused as MergeDrift and left as it is. ConfRoot supplies the
 * repository, the services and a candidate to each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "records/conf_integrity.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::merge::integration::integrity {
namespace {

namespace mv1 = merge_record::v1;
namespace fs = std::filesystem;
using model::ErrorCode;

// The texts from which the markers are made. Appending a comment line, as new_lock and the later
// hand edit do, changes the bytes without changing what the YAML says, which is enough to need
// another marker.
const std::string kConfManifest = "schema: qvt.workspace/v0\nworkspace:\n  id: ws_demo\nmembers: []\n";
const std::string kConfLock = "schema: qvt.lock/v0\nworkspace_id: ws_demo\nmanifest_schema: qvt.workspace/v0\nmembers: {}\n";

// Only a view: the string must outlive the span and must not be changed while it is in use.
std::span<const std::uint8_t> conf_span(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The marker that vouches for `manifest` and `lock`.
std::string conf_marker_for(const std::string& manifest, const std::string& lock) {
    // A failure is reported by a non-fatal check, since a fatal one cannot be used in a function
    // that returns a value. The caller then gets an empty string and goes on in a test already
    // marked as failed.
    auto text = records::conf_integrity::conf_integrity_for_bytes(conf_span(manifest), conf_span(lock));
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// Keeps a missing file apart from an empty one: nullopt if the file cannot be opened, an empty
// string if it has no content. Binary mode keeps the bytes as they are on disk, so they can be
// compared with a marker's exact text.
std::optional<std::string> conf_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Used to tell whether a file was replaced: writing a new file and renaming it into place gives
// the path another inode, even if the content is equal. lstat looks at the entry itself, so a
// symbolic link would not be followed.
ino_t conf_inode(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0);
    return facts.st_ino;
}

// A root repository with its conf files committed, and the candidate a publication would carry.
struct ConfRoot {
    test::GitFixture repo{"root"};
    filesystem::FileSystemPtr service = filesystem::NativeFileSystem::create();
    // The comma operator runs the isolation first and then yields the new repository object, which
    // keeps both steps in one member initialiser and in the required order.
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    // Differs from kConfLock by one line, so the candidate's marker is made from other bytes than
    // the marker a test commits.
    const std::string new_lock = kConfLock + "# after the merge\n";
    fs::path marker() const { return repo.path() / marker_path; }

    // An empty argument leaves the baseline unset, which stands for a root that had no marker;
    // restore then deletes the file instead of writing one.
    mv1::PublicationCandidate candidate(std::optional<std::string> baseline) const {
        mv1::PublicationCandidate out;
        out.conf_integrity = mv1::ConfIntegrityPublication{};
        // Made from new_lock, although no test writes that lock into the root. publish and restore
        // compare the marker with the frozen texts, not with the live conf files.
        out.conf_integrity->yaml = conf_marker_for(kConfManifest, new_lock);
        if (baseline) {
            out.conf_integrity->baseline = std::vector<std::uint8_t>(baseline->begin(), baseline->end());
        }
        return out;
    }
    model::Result<std::optional<std::vector<std::uint8_t>>> capture() const {
        // Resolved at each call, so a capture always refers to the latest commit. It needs one to
        // exist, which is why the unborn tests call capture_baseline directly with no commit.
        const std::string head = repo.rev("HEAD");
        return capture_baseline(*service, repo.path(), git, head);
    }
};

TEST(ConfIntegrity, WithoutAMarkerPublicationCreatesItAndRollbackRemovesIt) {
    ConfRoot root;
    root.repo.write("qvt.conf/qvt.yml", kConfManifest);
    root.repo.commit_all("conf");
    auto baseline = root.capture();
    ASSERT_TRUE(baseline.has_value()) << baseline.error().display();
    // The outer result succeeded and the inner optional is empty: having no marker is a valid
    // baseline, not an error.
    EXPECT_FALSE(baseline->has_value());

    const auto candidate = root.candidate(std::nullopt);
    // The first flag says that the live file matches the baseline, the second that it matches the
    // candidate. A missing file matches a missing baseline, hence true and false here; after
    // publication the two are swapped.
    EXPECT_EQ(*states(*root.service, root.repo.path(), candidate), (ConfIntegrityStates{true, false}));
    ASSERT_TRUE(publish(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_EQ(conf_read(root.marker()), candidate.conf_integrity->yaml);
    EXPECT_EQ(*states(*root.service, root.repo.path(), candidate), (ConfIntegrityStates{false, true}));

    // A repeated publication sees the candidate and leaves the file alone.
    const ino_t published = conf_inode(root.marker());
    ASSERT_TRUE(publish(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_EQ(conf_inode(root.marker()), published);

    ASSERT_TRUE(restore(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_FALSE(fs::exists(root.marker()));
    // A repeated rollback finds the file already gone, which is the baseline state, and succeeds
    // without doing anything. An interrupted rollback can thus be run again.
    ASSERT_TRUE(restore(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_FALSE(fs::exists(root.marker()));
}

TEST(ConfIntegrity, CommittedMarkerIsTheBaselineAndComesBackOnRollback) {
    ConfRoot root;
    const std::string before = conf_marker_for(kConfManifest, kConfLock);
    root.repo.write("qvt.conf/qvt.yml", kConfManifest);
    root.repo.write("qvt.conf/qvt.lock.yml", kConfLock);
    root.repo.write("qvt.conf/markers/conf-integrity.yml", before);
    root.repo.commit_all("conf");
    auto baseline = root.capture();
    ASSERT_TRUE(baseline.has_value()) << baseline.error().display();
    ASSERT_TRUE(baseline->has_value());
    EXPECT_EQ(std::string((*baseline)->begin(), (*baseline)->end()), before);

    const auto candidate = root.candidate(before);
    ASSERT_TRUE(publish(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_EQ(conf_read(root.marker()), candidate.conf_integrity->yaml);
    ASSERT_TRUE(restore(*root.service, root.repo.path(), candidate).has_value());
    // The committed text is back byte for byte, taken from the baseline in the candidate and not
    // from git.
    EXPECT_EQ(conf_read(root.marker()), before);

    // A marker that is neither side is drift, never overwritten.
    root.repo.write("qvt.conf/markers/conf-integrity.yml", "hand edit\n");
    // Both functions have the same signature, so one loop covers them. The file is read again
    // after each refusal to show that neither direction touched it before answering.
    for (auto step : {&publish, &restore}) {
        auto refused = (*step)(*root.service, root.repo.path(), candidate);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift);
        EXPECT_EQ(refused.error().message(),
                  "configuration integrity marker differs from the frozen publication baseline and candidate");
        EXPECT_EQ(conf_read(root.marker()), "hand edit\n");
    }
}

TEST(ConfIntegrity, BaselineEqualToTheCandidateMatchesBothAndWritesNothing) {
    ConfRoot root;
    root.repo.write("qvt.conf/qvt.yml", kConfManifest);
    root.repo.commit_all("conf");
    auto candidate = root.candidate(std::nullopt);
    // Filled in after the candidate is built, since the baseline has to hold exactly the text just
    // generated for it.
    candidate.conf_integrity->baseline =
        std::vector<std::uint8_t>(candidate.conf_integrity->yaml.begin(), candidate.conf_integrity->yaml.end());
    root.repo.write("qvt.conf/markers/conf-integrity.yml", candidate.conf_integrity->yaml);
    EXPECT_EQ(*states(*root.service, root.repo.path(), candidate), (ConfIntegrityStates{true, true}));
    // Taken once the file is in place and compared after both calls. Content could not show a
    // rewrite here, because old and new text are equal; the inode can.
    const ino_t before = conf_inode(root.marker());
    ASSERT_TRUE(publish(*root.service, root.repo.path(), candidate).has_value());
    ASSERT_TRUE(restore(*root.service, root.repo.path(), candidate).has_value());
    EXPECT_EQ(conf_inode(root.marker()), before);

    // Without a conf-integrity section nothing is read: a root that does not exist is fine.
    const mv1::PublicationCandidate bare;
    // The missing directory would make any access to the marker fail, so three successes show that
    // the section is checked before the disk. Both flags are true because there is nothing to
    // publish and nothing to roll back.
    const fs::path nowhere = root.repo.path() / "missing";
    EXPECT_EQ(*states(*root.service, nowhere, bare), (ConfIntegrityStates{true, true}));
    EXPECT_TRUE(publish(*root.service, nowhere, bare).has_value());
    EXPECT_TRUE(restore(*root.service, nowhere, bare).has_value());
}

// What capture refuses: a live marker or index that is not the committed one, and a marker that
// is not a plain file.
TEST(ConfIntegrity, CaptureRefusesAMarkerThatIsNotExactlyTheCommittedOne) {
    struct Case {
        const char* name;
        std::function<void(ConfRoot&)> damage;
    };
    const std::string committed = conf_marker_for(kConfManifest, kConfLock);
    const std::vector<Case> cases = {
        {"LiveDiffers", [](ConfRoot& r) { r.repo.write("qvt.conf/markers/conf-integrity.yml", "edited\n"); }},
        {"IndexDiffers",
         [&](ConfRoot& r) {
             // Another text is staged, then the committed bytes are written back. Worktree and
             // HEAD agree again and only the index entry differs, so the refusal can come from the
             // index alone.
             r.repo.write("qvt.conf/markers/conf-integrity.yml", "staged\n");
             r.repo.git({"add", "qvt.conf/markers/conf-integrity.yml"});
             r.repo.write("qvt.conf/markers/conf-integrity.yml", committed);
         }},
        {"Executable", [](ConfRoot& r) { fs::permissions(r.marker(), fs::perms::owner_exec, fs::perm_options::add); }},
        {"MarkersIsALink",
         [](ConfRoot& r) {
             // The marker keeps its committed bytes and can still be reached under its usual path,
             // but through a link. The refusal is therefore about the directory, not about the
             // content.
             fs::rename(r.repo.path() / "qvt.conf/markers", r.repo.path() / "elsewhere");
             fs::create_directory_symlink(r.repo.path() / "elsewhere", r.repo.path() / "qvt.conf/markers");
         }},
    };
    for (const auto& one : cases) {
        ConfRoot root;
        root.repo.write("qvt.conf/qvt.yml", kConfManifest);
        root.repo.write("qvt.conf/qvt.lock.yml", kConfLock);
        root.repo.write("qvt.conf/markers/conf-integrity.yml", committed);
        // Committed before the damage, so that every case starts from a root whose capture would
        // succeed, as in the committed-marker test.
        root.repo.commit_all("conf");
        one.damage(root);
        auto refused = root.capture();
        ASSERT_FALSE(refused.has_value()) << one.name;
        EXPECT_EQ(refused.error().code(), ErrorCode::MergeDrift) << one.name;
    }
}

TEST(ConfIntegrity, AnUnexpectedMarkerIsNeitherSide) {
    ConfRoot root;
    root.repo.write("qvt.conf/qvt.yml", kConfManifest);
    root.repo.commit_all("conf");
    const auto candidate = root.candidate(std::nullopt);
    root.repo.write("qvt.conf/markers/conf-integrity.yml", candidate.conf_integrity->yaml);
    // The bytes are exactly the candidate's, so the executable bit is the only thing wrong. A
    // match of the content alone is not enough to count as the candidate.
    fs::permissions(root.marker(), fs::perms::owner_exec, fs::perm_options::add);
    // Observation itself succeeds and classifies the file as Unexpected. The refusal comes only
    // later, when publish and restore find that neither side matches.
    auto observed = observe(*root.service, root.repo.path());
    ASSERT_TRUE(observed.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfMarkerObservation::Unexpected>(observed->value));
    EXPECT_EQ(*states(*root.service, root.repo.path(), candidate), (ConfIntegrityStates{false, false}));
    EXPECT_EQ(publish(*root.service, root.repo.path(), candidate).error().code(), ErrorCode::MergeDrift);
    EXPECT_EQ(restore(*root.service, root.repo.path(), candidate).error().code(), ErrorCode::MergeDrift);
}

// An unborn root has no commit to vouch for its marker: the marker counts only while it matches
// the conf files it lists, and the index must hold it.
TEST(ConfIntegrity, UnbornRootTrustsOnlyAnUnchangedMarker) {
    ConfRoot root;
    root.repo.write("qvt.conf/qvt.yml", kConfManifest);
    root.repo.write("qvt.conf/qvt.lock.yml", kConfLock);
    const std::string marker = conf_marker_for(kConfManifest, kConfLock);
    root.repo.write("qvt.conf/markers/conf-integrity.yml", marker);
    // Nothing is committed, so HEAD has no commit to compare with. Staging the marker is enough
    // for the capture to succeed; the manifest and the lock are read from disk and need not be
    // staged.
    root.repo.git({"add", "qvt.conf/markers/conf-integrity.yml"});
    auto baseline = capture_baseline(*root.service, root.repo.path(), root.git, std::nullopt);
    ASSERT_TRUE(baseline.has_value()) << baseline.error().display();
    ASSERT_TRUE(baseline->has_value());
    EXPECT_EQ(std::string((*baseline)->begin(), (*baseline)->end()), marker);

    // Only the manifest on disk changes. Marker and index still agree with each other, but the
    // marker no longer fits the file it was made from, so it is not accepted as a baseline.
    root.repo.write("qvt.conf/qvt.yml", kConfManifest + "# hand edit\n");
    auto edited = capture_baseline(*root.service, root.repo.path(), root.git, std::nullopt);
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().code(), ErrorCode::MergeDrift);

    // No marker at all, but its path staged: the index disagrees with an absent baseline.
    ConfRoot staged;
    staged.repo.write("qvt.conf/markers/conf-integrity.yml", "x\n");
    staged.repo.git({"add", "qvt.conf/markers/conf-integrity.yml"});
    // Removes the worktree file only; the entry added to the index stays behind. An absent marker
    // is a valid baseline only if the index does not hold its path either.
    fs::remove(staged.marker());
    auto index_only = capture_baseline(*staged.service, staged.repo.path(), staged.git, std::nullopt);
    ASSERT_FALSE(index_only.has_value());
    EXPECT_EQ(index_only.error().code(), ErrorCode::MergeDrift);
}

}  // namespace
}  // namespace qvt::merge::integration::integrity
