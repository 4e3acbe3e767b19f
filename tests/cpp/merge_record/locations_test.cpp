// The doubly observed open and archived record files of one merge identifier.

#include <gtest/gtest.h>

#include <filesystem>

#include "filesystem/native.hpp"
#include "support/fs_forwarding.hpp"
#include "merge_record/store/locations.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge_record::store {
namespace {

namespace fs = std::filesystem;

// Absence is a successful result with both sides empty, not an error. It is checked first with no
// .qvt at all, then with an existing merge directory that has no files and no done directory.
TEST(CanonicalLocations, MissingDirectoriesMeanNeitherRecord) {
    test::TempDir dir;
    auto none = acquire_canonical_merge_locations_in(test::native_file_system(), dir.path(), "m1");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->open || none->archived);
    fs::create_directories(dir.path() / ".qvt/merge");
    none = acquire_canonical_merge_locations_in(test::native_file_system(), dir.path(), "m1");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->open || none->archived);
}

// The same identifier may be present in both places at once. The function reports both and leaves
// it to the caller to decide what that means, so neither file hides the other.
TEST(CanonicalLocations, BothRecordsAreReadWhole) {
    test::TempDir dir;
    test::write_file(dir.path() / ".qvt/merge/m1.yaml", "open bytes");
    test::write_file(dir.path() / ".qvt/merge/done/m1.yaml", "archived bytes");
    const auto locations = acquire_canonical_merge_locations_in(test::native_file_system(), dir.path(), "m1");
    ASSERT_TRUE(locations.has_value()) << locations.error().message();
    ASSERT_TRUE(locations->open && locations->archived);
    // The returned paths are built on the resolved root. Where the temporary directory is reached
    // through a link, comparing with dir.path() directly would fail.
    const fs::path root = fs::canonical(dir.path());
    EXPECT_EQ(locations->open->path, root / ".qvt/merge/m1.yaml");
    // The flag tells the two locations apart. Both files share the name m1.yaml, so the file name
    // alone cannot.
    EXPECT_FALSE(locations->open->archived);
    EXPECT_EQ(*locations->open->bytes, "open bytes");
    EXPECT_EQ(locations->archived->path, root / ".qvt/merge/done/m1.yaml");
    EXPECT_TRUE(locations->archived->archived);
    EXPECT_EQ(*locations->archived->bytes, "archived bytes");
}

TEST(CanonicalLocations, InvalidIdentifiersAreRefusedFirst) {
    for (const char* id : {"", ".", "..", "a/b", "a b"}) {
        // The root does not exist, yet the error is about the identifier. This fixes the order:
        // the name is validated before its path is looked at, so a value such as "a/b" never
        // becomes part of a path.
        const auto refused = acquire_canonical_merge_locations_in(test::native_file_system(), "/nonexistent/root", id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message(), "invalid merge record id '" + std::string(id) + "'");
    }
}

TEST(CanonicalLocations, LinksAndFilesInPlaceOfTheStoreAreLocationErrors) {
    test::TempDir dir;
    test::write_file(dir.path() / "elsewhere/m1.yaml", "x");
    // A regular file takes the place of the .qvt directory. This must not be read as a missing
    // store, which would yield the empty success of the first test.
    test::write_file(dir.path() / ".qvt", "a file");
    auto refused = acquire_canonical_merge_locations_in(test::native_file_system(), dir.path(), "m1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_TRUE(refused.error().message().starts_with("canonical merge record location '")) << refused.error().message();

    // The file has to go before a directory of the same name can be created.
    fs::remove(dir.path() / ".qvt");
    fs::create_directories(dir.path() / ".qvt/merge/done");
    // The link points at an existing, readable file, so the refusal comes from the link itself and
    // not from a missing target. Because the leaf is in done, the code is ArchivedRecordUnreadable
    // rather than MergeRecordUnreadable.
    fs::create_symlink(dir.path() / "elsewhere/m1.yaml", dir.path() / ".qvt/merge/done/m1.yaml");
    refused = acquire_canonical_merge_locations_in(test::native_file_system(), dir.path(), "m1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::ArchivedRecordUnreadable);
}

// Replaces the archived record with a new file of the same bytes as soon as the first observation
// has read it, so the second observation sees another identity.
class ReplacingFs final : public test::ForwardingFileSystem {
public:
    ReplacingFs(filesystem::FileSystemPtr inner, fs::path target) : ForwardingFileSystem(std::move(inner)), target_(std::move(target)) {}
    filesystem::FsResult<filesystem::FsBytes> read_all(const filesystem::FsFile& file) const override {
        auto bytes = ForwardingFileSystem::read_all(file);
        // The swap hangs on the fourth read_all call, whichever file that call is for. Changing
        // how many reads one observation makes moves the swap, so this number has to be adjusted
        // with it. The bytes were fetched before the swap, so this call still returns the old
        // file's content.
        if (++reads_ == 4 && !replaced_) {
            replaced_ = true;
            const fs::path fresh = target_.parent_path() / "fresh";
            // The test helpers do not go through this wrapper, so their access does not add to
            // reads_.
            test::write_file(fresh, test::read_file(target_));
            // The fresh file exists beside the old one before the rename, so the two cannot share
            // an identity. Rewriting the target in place would keep its identity and defeat the
            // test.
            fs::rename(fresh, target_);
        }
        return bytes;
    }

private:
    fs::path target_;
    // read_all is const in the interface, so the counter and the flag must be mutable to change
    // inside it.
    mutable int reads_ = 0;
    mutable bool replaced_ = false;
};

// The replacement holds the same text as the original, so comparing contents would see no change.
// The refusal shows that file identity is compared between the two observations.
TEST(CanonicalLocations, AReplacedRecordBetweenObservationsAsksForRecovery) {
    test::TempDir dir;
    test::write_file(dir.path() / ".qvt/merge/m1.yaml", "open");
    test::write_file(dir.path() / ".qvt/merge/done/m1.yaml", "archived");
    const auto replacing = std::make_shared<ReplacingFs>(filesystem::NativeFileSystem::create(),
                                                         dir.path() / ".qvt/merge/done/m1.yaml");
    const auto refused = acquire_canonical_merge_locations_in(*replacing, dir.path(), "m1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message(), "canonical merge record leaves for 'm1' changed during observation");
}

}  // namespace
}  // namespace qvt::merge_record::store
