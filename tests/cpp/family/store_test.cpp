#include "family/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "family_fixture.hpp"
#include "filesystem/native.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"
#include "support/temp_dir.hpp"

namespace qvt::family {
namespace {

namespace fs = std::filesystem;
using qvt::test::read_file;
using qvt::test::TempDir;
using qvt::test::write_file;
using test::allocation;
using test::golden_index;
using test::name;

class StoreTest : public ::testing::Test {
protected:
    StoreTest() : store_(filesystem::NativeFileSystem::create()) {
        fs::create_directories(root());
        fs::create_directories(member());
    }
    fs::path root() const { return tmp_ / "main"; }
    fs::path member() const { return tmp_ / "review"; }
    fs::path canonical_root() const { return fs::canonical(root()); }

    // The golden family at `root()`, with `review` in the given state.
    void plant_index(const std::string& state = "ready") {
        std::string text = golden_index;
        text.replace(text.find("state: ready"), 12, "state: " + state);
        write_file(index_path(root()), text);
    }
    std::unique_ptr<LockedFamilySession> lock(const fs::path& workspace) {
        auto session = store_.try_lock(workspace);
        EXPECT_TRUE(session) << session.error().message;
        return session ? std::move(*session) : nullptr;
    }

    TempDir tmp_;
    YamlFamilyStore store_;
};

TEST_F(StoreTest, NoFamilyThenFoundAndGoldenBytes) {
    auto none = store_.read_view(root());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto session = lock(root());
    ASSERT_TRUE(session);
    EXPECT_TRUE(fs::is_regular_file(lock_path(root())));
    EXPECT_EQ(session->root(), root());
    auto founded = session->found(test::family("fam_0123456789abcdef0123456789abcdef"),
                                  allocation("alloc_00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(founded) << founded.error().message;
    ASSERT_EQ(founded->effects.size(), 1u);
    EXPECT_EQ(founded->effects[0].kind, MetadataEffectKind::IndexWritten);
    MemberRow row = test::row("../review", RowState::Creating, "alloc_ffeeddccbbaa99887766554433221100");
    ASSERT_TRUE(session->apply(Reserve{name("review"), row}));
    ASSERT_TRUE(session->apply(MarkReady{name("review"), allocation("alloc_ffeeddccbbaa99887766554433221100")}));
    EXPECT_EQ(read_file(index_path(root())), golden_index);

    auto again = session->found(test::family("fam_x"), allocation("alloc_x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, root().string() + " holds both a family index and a family pointer");
    // No temporary is left behind.
    for (const auto& entry : fs::directory_iterator(metadata_directory(root()))) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(StoreTest, VersionOneIsRewrittenAsVersionTwo) {
    std::string v1 = golden_index;
    v1.replace(v1.find("/v2"), 3, "/v1");
    write_file(index_path(root()), v1);
    auto view = store_.read_view(root());
    ASSERT_TRUE(view && *view) << view.error().message;
    EXPECT_EQ((*view)->view, test::golden_view());
    auto session = lock(root());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->apply(BeginDisposal{name("review"), allocation("alloc_ffeeddccbbaa99887766554433221100")}));
    std::string expected = golden_index;
    expected.replace(expected.find("state: ready"), 12, "state: disposing");
    EXPECT_EQ(read_file(index_path(root())), expected);
}

TEST_F(StoreTest, LockIsExclusiveAndReleasedWithTheSession) {
    auto first = lock(root());
    ASSERT_TRUE(first);
    auto second = store_.try_lock(root());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, StoreErrorKind::LockHeld);
    EXPECT_EQ(second.error().message, "family lock " + lock_path(root()).string() + " is held by another operation");
    first.reset();
    EXPECT_TRUE(store_.try_lock(root()));
}

TEST_F(StoreTest, LinksAtMetadataPathsAreNeverFollowed) {
    fs::create_directories(metadata_directory(root()));
    fs::path elsewhere = tmp_ / "elsewhere";
    // A link at the lock's name: the lock is refused and nothing is created through it.
    fs::create_symlink(elsewhere, lock_path(root()));
    auto locked = store_.try_lock(root());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, StoreErrorKind::Io);
    EXPECT_TRUE(locked.error().message.starts_with("Lock " + lock_path(root()).string() + ": "))
        << locked.error().message;
    EXPECT_FALSE(fs::exists(elsewhere));
    fs::remove(lock_path(root()));

    // A link to a valid index is malformed, not read through.
    write_file(tmp_ / "real.yml", golden_index);
    fs::create_symlink(tmp_ / "real.yml", index_path(root()));
    auto view = store_.read_view(root());
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message,
              index_path(root()).string() +
                  " is malformed: a symlink, directory or other node occupies this metadata path; the store "
                  "neither follows nor replaces it");

    // `.qvt` as a regular file cannot hold the lock.
    fs::path other = tmp_ / "other";
    write_file(other / ".qvt", "");
    auto refused = store_.try_lock(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Lock " + (other / ".qvt").string() + ": " + (other / ".qvt").string() +
                                           " is not a directory, so the family metadata cannot live there");
}

TEST_F(StoreTest, PublishSkipsAPlantedTemporaryLink) {
    // Learn the sequence value of one publish, then plant links at the next names.
    auto recorder = qvt::test::FaultFileSystem::create();
    YamlFamilyStore recording(recorder);
    fs::path target = metadata_directory(root()) / "local-family.yml";
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(recording.publish(target, "first\n"));
    std::uint64_t seq = 0;
    for (const std::string& call : recorder->mutations()) {
        auto at = call.find(".tmp." + std::to_string(::getpid()) + ".");
        if (at != std::string::npos) {
            seq = std::stoull(call.substr(at + 6 + std::to_string(::getpid()).size()));
        }
    }
    fs::path victim = tmp_ / "victim";
    write_file(victim, "untouched");
    for (std::uint64_t n = seq + 1; n <= seq + 4; ++n) {
        fs::create_symlink(victim, target.parent_path() / (".local-family.yml.tmp." + std::to_string(::getpid()) +
                                                           "." + std::to_string(n)));
    }
    ASSERT_TRUE(store_.publish(target, "second\n"));
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(target.parent_path() /
                               (".local-family.yml.tmp." + std::to_string(::getpid()) + "." + std::to_string(seq + 1))));
}

TEST_F(StoreTest, IndexSizeBound) {
    std::string text = golden_index;
    std::string padded = text + "#" + std::string(index_size_limit - text.size() - 2, 'x') + "\n";
    ASSERT_EQ(padded.size(), index_size_limit);
    write_file(index_path(root()), padded);
    auto read = store_.read_index(root());
    ASSERT_TRUE(read && *read) << read.error().message;
    write_file(index_path(root()), padded + "\n");
    auto big = store_.read_index(root());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, StoreErrorKind::TooLarge);
    EXPECT_EQ(big.error().message, index_path(root()).string() + " is 1048577 bytes; the limit is 1048576");
    // A pointer to that root still locates it, so the error comes from the right place.
    write_file(pointer_path(member()), *encode_pointer(test::family("fam_0123456789abcdef0123456789abcdef"),
                                                       root().string()));
    auto located = store_.locate(member());
    ASSERT_TRUE(located && *located);
    EXPECT_EQ((*located)->root, root());
    EXPECT_EQ(store_.read_view(member()).error().kind, StoreErrorKind::TooLarge);
}

TEST_F(StoreTest, LocateRefusals) {
    write_file(pointer_path(member()), *encode_pointer(test::family("fam_0123456789abcdef0123456789abcdef"),
                                                       root().string()));
    struct Case {
        std::string index;
        std::string detail;
    } cases[] = {
        {"", "the root holds no family index"},
        {std::string(golden_index).replace(std::string(golden_index).find("fam_0"), 5, "fam_9"),
         "the root holds another family's index"},
    };
    for (const Case& c : cases) {
        fs::remove(index_path(root()));
        if (!c.index.empty()) {
            write_file(index_path(root()), c.index);
        }
        auto view = store_.read_view(member());
        ASSERT_FALSE(view);
        EXPECT_EQ(view.error().message, pointer_path(member()).string() + " points at " + root().string() +
                                            " which holds no matching index: " + c.detail);
    }
    write_file(index_path(member()), golden_index);
    EXPECT_EQ(store_.try_lock(member()).error().kind, StoreErrorKind::IndexAndPointer);
}

TEST_F(StoreTest, MemberLifecycleThroughTheSession) {
    plant_index("creating");
    auto session = lock(root());
    ASSERT_TRUE(session);
    auto installed = session->install_pointer(name("review"), member());
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_EQ(installed->effects.size(), 2u);
    EXPECT_EQ(installed->effects[0], (MetadataEffect{MetadataEffectKind::MarkerWritten, member()}));
    EXPECT_EQ(installed->effects[1], (MetadataEffect{MetadataEffectKind::PointerWritten, member()}));
    auto pointer = decode_pointer(read_file(pointer_path(member())));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->root_path, canonical_root().string());
    ASSERT_TRUE(session->apply(MarkReady{name("review"), allocation("alloc_ffeeddccbbaa99887766554433221100")}));

    auto row = session->reread().value()->members.at(name("review"));
    EXPECT_TRUE(std::holds_alternative<TargetPresent>(store_.observe_member_target(root(), test::golden_view().family_id, row)));
    auto target = std::get<TargetPresent>(store_.observe_member_target(root(), test::golden_view().family_id, row));
    EXPECT_EQ(target.pointer, PointerObservation::Matches);
    EXPECT_EQ(target.marker, MarkerObservation::Matches);
    // The member finds its family through the pointer.
    auto via = store_.read_view(member());
    ASSERT_TRUE(via && *via);
    EXPECT_TRUE((*via)->via_pointer);

    // While the pointer stands, neither a forced removal nor a disband goes through.
    for (FamilyChange change : {FamilyChange{RemoveRow{name("review"), true}}, FamilyChange{Disband{}}}) {
        auto refused = session->apply(change);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "member `review` still has its clone pointer installed at " +
                                               (root() / "../review").string() +
                                               "; remove the pointer before removing the row or disbanding the family");
    }
    auto detached = session->remove_pointer(name("review"));
    ASSERT_TRUE(detached) << detached.error().message;
    ASSERT_EQ(detached->effects.size(), 2u);
    EXPECT_EQ(detached->effects[0].kind, MetadataEffectKind::PointerRemoved);
    EXPECT_EQ(detached->effects[1].kind, MetadataEffectKind::MarkerRemoved);
    EXPECT_FALSE(fs::exists(pointer_path(member())));
    EXPECT_FALSE(fs::exists(marker_path(member())));
    auto disbanded = session->apply(Disband{});
    ASSERT_TRUE(disbanded) << disbanded.error().message;
    EXPECT_FALSE(disbanded->view);
    EXPECT_FALSE(fs::exists(index_path(root())));
    EXPECT_TRUE(fs::exists(lock_path(root())));
    auto again = session->apply(Disband{});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->effects.empty());
    EXPECT_EQ(session->apply(RemoveRow{name("review"), true}).error().message, root().string() + " is in no local family");
}

TEST_F(StoreTest, InstallPointerRefusals) {
    plant_index("ready");
    auto session = lock(root());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->install_pointer(name("review"), member()).error().message,
              "member `review` is ready (expected creating)");
    fs::remove(index_path(root()));
    plant_index("creating");
    fs::path stray = tmp_ / "stray";
    fs::create_directories(stray);
    EXPECT_EQ(session->install_pointer(name("review"), stray).error().message,
              "member `review` is recorded at " + (root() / "../review").string() +
                  "; refusing to install its pointer at " + stray.string());
    write_file(pointer_path(member()), *encode_pointer(test::family("fam_other"), "/x"));
    EXPECT_EQ(session->install_pointer(name("review"), member()).error().message,
              pointer_path(member()).string() + " points at " + root().string() +
                  " which holds no matching index: the destination already points at family `fam_other`");
    EXPECT_FALSE(fs::exists(marker_path(member())));
    fs::remove(pointer_path(member()));
    write_file(index_path(member()), "x");
    EXPECT_EQ(session->install_pointer(name("review"), member()).error().kind, StoreErrorKind::IndexAndPointer);
}

TEST_F(StoreTest, ObserveMemberTargets) {
    plant_index();
    MemberRow row = test::golden_view().members.begin()->second;
    FamilyId id = test::golden_view().family_id;
    fs::remove_all(member());
    EXPECT_TRUE(std::holds_alternative<TargetMissing>(store_.observe_member_target(root(), id, row)));
    write_file(index_path(member()), golden_index);
    EXPECT_EQ(std::get<TargetPresent>(store_.observe_member_target(root(), id, row)).pointer,
              PointerObservation::IsIndex);
    fs::remove(index_path(member()));
    fs::create_directories(pointer_path(member()));
    auto seen = std::get<TargetPresent>(store_.observe_member_target(root(), id, row));
    EXPECT_EQ(seen.pointer, PointerObservation::Malformed);
    EXPECT_EQ(seen.marker, MarkerObservation::Absent);
}

TEST_F(StoreTest, PublishUnderFaultsLeavesTheOldIndexOrTheNew) {
    // Recording an error is repeatable, so the re-run after any fault succeeds.
    std::string old_text = golden_index;
    old_text.replace(old_text.find("state: ready"), 12, "state: creating");
    std::string new_text = old_text + "    last_error: copy failed\n";
    qvt::test::sweep(
        {.prepare =
             [&] {
                 fs::remove_all(metadata_directory(root()));
                 write_file(index_path(root()), old_text);
             },
         .configure = {},
         .run =
             [&](const filesystem::FileSystem& fs) {
                 YamlFamilyStore store(filesystem::FileSystemPtr(filesystem::FileSystemPtr{}, &fs));
                 auto session = store.try_lock(root());
                 return session &&
                        (*session)->apply(RecordError{name("review"), "copy failed"});
             },
         .kinds = {qvt::test::FaultKind::IoError, qvt::test::FaultKind::Crash, qvt::test::FaultKind::CrashAfter,
                   qvt::test::FaultKind::HalfWrite}},
        {.after_fault =
             [&](const qvt::test::FaultPoint&) {
                 std::string now = read_file(index_path(root()));
                 EXPECT_TRUE(now == old_text || now == new_text) << now;
             },
         .after_rerun = [&](const qvt::test::FaultPoint&) { EXPECT_EQ(read_file(index_path(root())), new_text); }});
}

}  // namespace
}  // namespace qvt::family
