/*
 * Checks the census that counts loose objects, packed objects and pack indexes in an object store,
 * and the limits derived from such a count. Real repositories are compared with git's own
 * count-objects, while stores written by hand in a temporary directory supply odd names and
 * damaged indexes. census_of is given the directory that contains "objects", so a repository
 * passes its ".git" and a handmade store passes the temporary directory itself. A census either
 * yields all its counts or one error text that starts with the path at fault.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "repo_inspect/census.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;

// `git count-objects -v` as a table.
std::map<std::string, std::uint64_t> count_objects(const GitFixture& repo) {
    std::map<std::string, std::uint64_t> values;
    std::istringstream stream(repo.git({"count-objects", "-v"}));
    for (std::string line; std::getline(stream, line);) {
        // A line such as "in-pack: 12" splits into the key "in-pack" and the value 12; the 2 skips
        // the colon and the blank after it.
        const std::size_t colon = line.find(':');
        values[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
    }
    return values;
}

void expect_census_matches_git(const GitFixture& repo) {
    auto census = census_of(repo.path() / ".git");
    ASSERT_TRUE(census) << census.error();
    const auto git = count_objects(repo);
    EXPECT_EQ(census->loose_objects, git.at("count"));
    EXPECT_EQ(census->packed_objects, git.at("in-pack"));
    EXPECT_EQ(census->pack_indexes, git.at("packs"));
}

// The range is half open, so (0, 4) followed by (4, 6) adds six different files without repeating
// one. Contents differ from file to file, so each commit brings a new blob besides its tree and
// commit object.
void add_history(const GitFixture& repo, int from, int to) {
    for (int i = from; i < to; ++i) {
        repo.commit_file("f" + std::to_string(i) + ".txt", std::to_string(i) + "\n", "c" + std::to_string(i));
    }
}

TEST(CensusTest, CountsEqualGitsOwnForLooseAndPackedStores) {
    GitFixture repo;
    auto empty = census_of(repo.path() / ".git");
    ASSERT_TRUE(empty);
    // A new repository has an objects directory with nothing to count in it, which must give zeros
    // and not an error.
    EXPECT_EQ(*empty, ObjectCensus{});

    add_history(repo, 0, 4);
    expect_census_matches_git(repo);  // loose only

    // Without -a, repack puts just the loose objects into a new pack and keeps the packs already
    // there, and -d then drops the loose copies. That is how the second repack below arrives at
    // two packs.
    repo.git({"repack", "-q", "-d"});
    add_history(repo, 4, 6);
    expect_census_matches_git(repo);  // one version-2 pack and loose objects

    repo.git({"repack", "-q", "-d"});
    expect_census_matches_git(repo);  // two packs
    auto twice = census_of(repo.path() / ".git");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->pack_indexes, 2U);
}

// A version-1 index begins directly with 256 four-byte fan-out counts, so the total is the last of
// them, at byte 255 * 4 = 1020. Version 2 puts eight bytes in front, which moves the total to
// 1028.
TEST(CensusTest, AVersionOneIndexIsCountedAtItsOwnOffset) {
    GitFixture repo;
    add_history(repo, 0, 3);
    repo.git({"-c", "pack.indexVersion=1", "repack", "-q", "-a", "-d"});
    // Make sure git really wrote a version-1 index: it has no signature.
    for (const auto& entry : fs::directory_iterator(repo.path() / ".git/objects/pack")) {
        if (entry.path().extension() == ".idx") {
            ASSERT_NE(qvt::test::read_file(entry.path()).substr(0, 4), "\xff\x74\x4f\x63");
        }
    }
    expect_census_matches_git(repo);
    // Guards against a comparison that passes only because both sides are zero.
    EXPECT_GT(census_of(repo.path() / ".git")->packed_objects, 0U);
}

TEST(CensusTest, OnlyLooseObjectNamesOfRegularFilesCount) {
    qvt::test::TempDir dir;
    const fs::path objects = dir / "objects";
    const std::string hex38(38, 'a');
    qvt::test::write_file(objects / "ab" / hex38, "");
    qvt::test::write_file(objects / "AB" / std::string(38, 'B'), "");  // either case
    qvt::test::write_file(objects / "cd" / std::string(62, 'c'), "");  // a SHA-256 name
    // From here on nothing may be counted. This name has 40 characters where 38 or 62 are wanted,
    // and the next one contains characters that are not hex digits.
    qvt::test::write_file(objects / "ab" / std::string(40, 'a'), "");
    qvt::test::write_file(objects / "ab" / (std::string(37, 'a') + ".x"), "");
    // The name is right but it belongs to a directory. The symlink after it points at a file that
    // is counted, and must not be counted a second time.
    fs::create_directories(objects / "ab" / std::string(38, 'b'));
    fs::create_symlink(objects / "ab" / hex38, objects / "ab" / std::string(38, 'c'));
    qvt::test::write_file(objects / "zz" / hex38, "");   // not a fan-out directory
    qvt::test::write_file(objects / "info" / "packs", "");
    qvt::test::write_file(objects / "pack" / "pack-1.pack", "data");
    qvt::test::write_file(objects / "pack" / "pack-1.rev", "data");
    auto census = census_of(dir.path());
    ASSERT_TRUE(census) << census.error();
    // The three are the first three files written. A .pack without its .idx adds neither objects
    // nor an index.
    EXPECT_EQ(*census, (ObjectCensus{3, 0, 0}));
}

TEST(CensusTest, ABrokenIndexStopsTheCensusWithItsPath) {
    qvt::test::TempDir dir;
    const fs::path pack = dir / "objects" / "pack";
    // Builds an index of zero bytes behind the header and stores the count big-endian at the
    // offset. A count that does not fit is left out, which gives the truncated file used further
    // down.
    auto index = [](std::string header, std::size_t size, std::uint32_t count, std::size_t offset) {
        std::string bytes = std::move(header);
        bytes.resize(size, '\0');
        if (offset + 4 <= size) {
            bytes[offset] = static_cast<char>(count >> 24);
            bytes[offset + 1] = static_cast<char>(count >> 16);
            bytes[offset + 2] = static_cast<char>(count >> 8);
            bytes[offset + 3] = static_cast<char>(count);
        }
        return bytes;
    };
    // The explicit length 4 is needed because a plain literal would end at its first zero byte.
    const std::string v2 = "\xff\x74\x4f\x63" + std::string("\0\0\0\x02", 4);
    qvt::test::write_file(pack / "pack-1.idx", index(v2, 1100, 7, 1028));
    qvt::test::write_file(pack / "pack-2.idx", index("", 1100, 5, 1020));
    auto both = census_of(dir.path());
    ASSERT_TRUE(both) << both.error();
    // 7 objects from the version-2 index and 5 from the version-1 index add up to 12.
    EXPECT_EQ(*both, (ObjectCensus{0, 12, 2}));

    const std::string v3 = "\xff\x74\x4f\x63" + std::string("\0\0\0\x03", 4);
    qvt::test::write_file(pack / "pack-3.idx", index(v3, 1100, 1, 1028));
    auto refused = census_of(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (pack / "pack-3.idx").string() + ": pack index version 3 is not one this census reads");

    // The refused index has to go first, or its error could be the one reported. In the new file
    // the count would need bytes 1028 to 1031, but the file ends after 1030 bytes.
    fs::remove(pack / "pack-3.idx");
    qvt::test::write_file(pack / "pack-0.idx", index(v2, 1030, 1, 1028));  // ends before its count
    auto short_file = census_of(dir.path());
    ASSERT_FALSE(short_file);
    EXPECT_TRUE(short_file.error().starts_with((pack / "pack-0.idx").string() + ": ")) << short_file.error();

    auto missing = census_of(dir / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir / "nothing" / "objects").string() + ": No such file or directory (os error 2)");
}

TEST(CensusTest, ALargeStoreSaturatesInsteadOfOverflowing) {
    qvt::test::TempDir dir;
    const fs::path pack = dir / "objects" / "pack";
    std::string full(1100, '\0');
    // Bytes 1020 to 1023 are the version-1 total, here the largest number four bytes can hold. It
    // has to be read as unsigned and arrive as 4294967295.
    for (std::size_t i = 1020; i < 1024; ++i) {
        full[i] = '\xff';
    }
    qvt::test::write_file(pack / "pack-1.idx", full);
    auto census = census_of(dir.path());
    ASSERT_TRUE(census);
    EXPECT_EQ(census->packed_objects, 0xffffffffU);
}

TEST(ConnectivityLimitsTest, BookkeepingGrowsWithTheStoreUpTo256MiB) {
    struct Case {
        std::uint64_t roots;
        ObjectCensus census;
        ConnectivityLimits expected;
    };
    const std::uint64_t max = UINT64_MAX;
    // The bookkeeping limit is 4 MiB plus 512 bytes per object: 10000 objects give 4194304 +
    // 5120000 = 9314304. 600000 objects would pass 256 MiB and are held there, and adding two
    // maximal counts must not wrap to a small limit. No roots still yields a root limit of 1.
    const Case cases[] = {
        {0, {}, {1, 4194304, 67108864}},
        {7, {1000, 9000, 1}, {7, 9314304, 67108864}},
        {3, {600000, 0, 0}, {3, 268435456, 67108864}},
        {3, {max, max, 0}, {3, 268435456, 67108864}},
    };
    for (const Case& c : cases) {
        const ConnectivityLimits limits = connectivity_limits(c.roots, c.census);
        EXPECT_EQ(limits.max_roots, c.expected.max_roots);
        EXPECT_EQ(limits.max_bookkeeping_bytes, c.expected.max_bookkeeping_bytes) << c.census.loose_objects;
        EXPECT_EQ(limits.max_object_bytes, c.expected.max_object_bytes);
    }
}

}  // namespace
}  // namespace qvt::repo_inspect
