/*
 * Checks how open merge records are found and judged, from the path level up to the directory
 * walk. The store functions build paths, validate identifiers and list candidate files;
 * classify_open_record turns that listing for one root into nothing, one envelope or an error; and
 * discover_open_envelope_before_manifest applies such a lookup from a starting path upwards until
 * a record or a workspace manifest ends the walk. The tests work on real files in a temporary
 * directory, since links, FIFOs and raw name bytes matter to the result. The fixtures build on one
 * another and share only the file system handle and that directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "filesystem/native.hpp"
#include "support/gates_fixture.hpp"
#include "support/temp_dir.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge_record {
namespace {

using test::TempDir;
using test::write_file;
namespace gates = test::gates;

// GoogleTest constructs the fixture anew for each test, so records written by one test are not
// seen by the next. That matters here because a single leftover record changes what classification
// returns.
class GatesStore : public ::testing::Test {
protected:
    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    TempDir dir;
};

TEST_F(GatesStore, PathsOfOpenAndArchivedRecords) {
    EXPECT_EQ(store::open_path("/w", "m1"), std::filesystem::path("/w/.qvt/merge/m1.yaml"));
    EXPECT_EQ(store::done_path("/w", "m1"), std::filesystem::path("/w/.qvt/merge/done/m1.yaml"));
    // Three dots are an ordinary file name, unlike "." and "..", so only those two are reserved.
    for (const char* good : {"m1", "merge_2.a-b", "..."}) {
        EXPECT_TRUE(store::is_valid_merge_id(good)) << good;
    }
    // The last entry is a valid UTF-8 letter outside ASCII, which shows that the identifier rule
    // is narrower than valid UTF-8.
    for (const char* bad : {"", ".", "..", "a b", "a/b", "\xc3\xa9"}) {
        EXPECT_FALSE(store::is_valid_merge_id(bad)) << bad;
    }
}

TEST_F(GatesStore, ListsRecordFilesInByteOrder) {
    const std::filesystem::path merge = dir / "merge";
    // Only names with something before a final, lower-case .yaml count. ".hidden.yaml" qualifies,
    // while ".yaml" has nothing before the extension; "x.YAML" and "x.yaml.tmp" fail on case and
    // on the ending.
    for (const char* name : {"b.yaml", "a.yaml", ".hidden.yaml", ".yaml", "x.yml", "x.YAML", "x.yaml.tmp", "B.yaml"}) {
        write_file(merge / name, "x");
    }
    // A directory with a record's name stays in the listing. Dropping it here would make
    // classification report no open merge instead of naming the obstacle.
    std::filesystem::create_directories(merge / "d.yaml");
    std::filesystem::create_directories(merge / "done");
    auto files = store::record_files(*fs, merge);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    // Byte order puts '.' (0x2E) before 'B' (0x42) before 'a' (0x61), regardless of locale. A
    // case-insensitive sort would place "a.yaml" ahead of "B.yaml".
    const std::vector<std::filesystem::path> expected{merge / ".hidden.yaml", merge / "B.yaml", merge / "a.yaml",
                                                      merge / "b.yaml", merge / "d.yaml"};
    EXPECT_EQ(*files, expected);

    // A directory that was never created means no records. A path that exists but is not a
    // directory, as checked next, is an error instead.
    auto missing = store::record_files(*fs, dir / "absent");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    auto not_dir = store::record_files(*fs, merge / "b.yaml");
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_TRUE(not_dir.error().message().starts_with("merge record at '" + (merge / "b.yaml").string() +
                                                    "' is unreadable: "))
        << not_dir.error().message();
}

TEST_F(GatesStore, PathExistsDoesNotFollowLinks) {
    // The target does not exist, so a check that followed the link would answer false. The link's
    // own entry occupies the name, and that is what counts.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(store::path_exists(*fs, dir / "dangling"), true);
    EXPECT_EQ(store::path_exists(*fs, dir / "absent"), false);
}

class GatesOpenRecord : public GatesStore {
protected:
    // The result has two layers: the outer one fails when a record cannot be accepted, and the
    // inner optional is empty when there is no open record. Tests must check the outer layer
    // before looking at the inner one.
    [[nodiscard]] model::Result<std::optional<OpenRecordEnvelope>> classify() const {
        return classify_open_record(*fs, dir.path());
    }
};

TEST_F(GatesOpenRecord, NoRecordWithoutOpenFiles) {
    auto none = classify();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    write_file(dir / ".qvt/merge/done/old.yaml", gates::v1_record);
    write_file(dir / ".qvt/merge/notes.txt", "not a record");
    // This content would be refused as a record, so success proves that the upper-case extension
    // kept the file from being read at all.
    write_file(dir / ".qvt/merge/a.YAML", gates::not_yaml);
    auto archived_only = classify();
    ASSERT_TRUE(archived_only.has_value()) << archived_only.error().message();
    EXPECT_FALSE(archived_only->has_value());
}

TEST_F(GatesOpenRecord, ClassifiesTheOneOpenRecord) {
    gates::put_open_record(dir.path(), "m1", gates::v1_record);
    auto v1 = classify();
    ASSERT_TRUE(v1.has_value()) << v1.error().message();
    ASSERT_TRUE(v1->has_value());
    // Comparing the whole envelope fixes the root, the identifier taken from the file name, and
    // the version together.
    EXPECT_EQ(**v1, (OpenRecordEnvelope{dir.path(), "m1", SupportedRecordVersion::V1}));
    EXPECT_TRUE((*v1)->refuse_if_pre_014().has_value());

    // The first record must be removed, or the second would make two open records and
    // classification would ask for recovery instead.
    std::filesystem::remove(store::open_path(dir.path(), "m1"));
    gates::put_open_record(dir.path(), "legacy", gates::v0_record);
    auto v0 = classify();
    ASSERT_TRUE(v0.has_value() && v0->has_value());
    // Classification itself accepts a V0 record. Refusing it is a separate step that the caller
    // takes through refuse_if_pre_014, so code that only needs to know a merge is open still gets
    // the envelope.
    EXPECT_EQ((*v0)->version, SupportedRecordVersion::V0);
    auto refused = (*v0)->refuse_if_pre_014();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), model::ErrorCode::OpenOperation);
    EXPECT_EQ(refused.error().message(),
              "this is a pre-0.14 merge; use qvt 0.13.0 (the last release before 0.14) to continue or abort");
}

// One record text with the exact error code and message it must produce.
struct RefusalCase {
    const char* text;
    model::ErrorCode code;
    const char* message;
};

TEST_F(GatesOpenRecord, RefusesRecordsItCannotRead) {
    // The first three texts are damaged or contradict themselves and give MergeRecordUnreadable;
    // the second v1 text, for instance, claims version 2 where its schema allocates 1. The last
    // two are consistent but too new and give UnsupportedRecordVersion, with v3 known by name and
    // v9 not.
    const RefusalCase cases[] = {
        {"schema: [unclosed\n", model::ErrorCode::MergeRecordUnreadable,
         "merge record 'a' is unreadable: record is not a strict YAML document"},
        {"schema: qvt.merge-operation/v1\n", model::ErrorCode::MergeRecordUnreadable,
         "merge record 'a' is unreadable: MissingVersion"},
        {"schema: qvt.merge-operation/v1\nrecord_schema_version: 2\n", model::ErrorCode::MergeRecordUnreadable,
         "merge record 'a' is unreadable: RecognizedSchemaVersionMismatch { schema: \"qvt.merge-operation/v1\", "
         "allocated: 1, actual: 2 }"},
        {"schema: qvt.merge-operation/v3\nrecord_schema_version: 3\n", model::ErrorCode::UnsupportedRecordVersion,
         "merge record 'a' uses schema 'qvt.merge-operation/v3' version 3, which requires A3 (v3 snapshot source); "
         "use a compatible newer QVT"},
        {"schema: qvt.merge-operation/v9\nrecord_schema_version: 9\n", model::ErrorCode::UnsupportedRecordVersion,
         "merge record 'a' uses unrecognized schema 'qvt.merge-operation/v9' version 9; use a compatible newer QVT"},
    };
    for (const RefusalCase& c : cases) {
        // Reusing the identifier "a" keeps a single open record throughout the loop, so the
        // multiple-record error cannot get in the way.
        gates::put_open_record(dir.path(), "a", c.text);
        auto result = classify();
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().code(), c.code) << c.text;
        EXPECT_EQ(result.error().message(), c.message);
    }
    // Only a newer schema names the record's context.
    gates::put_open_record(dir.path(), "a", gates::v3_record);
    auto newer = classify();
    ASSERT_FALSE(newer.has_value());
    // The context must be asserted before it is dereferenced on the following line.
    ASSERT_TRUE(newer.error().record_context().has_value());
    EXPECT_EQ(newer.error().record_context()->required_wave, model::MergeRecordRequiredWave::A3);
}

TEST_F(GatesOpenRecord, WhatStandsWhereARecordShouldBeIsNamedNotRead) {
    struct Case {
        const char* what;
        // The callable returns void because ASSERT_EQ in the FIFO case expands to a plain return.
        // A failure there leaves only the lambda, not the test body.
        std::function<void(const std::filesystem::path&)> make;
        const char* detail;
    };
    const Case cases[] = {
        {"directory", [](const std::filesystem::path& at) { std::filesystem::create_directories(at); },
         "it is a directory, not a record file"},
        // Opening a FIFO for reading would wait for a writer that never comes.
        {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "it is a special file (a FIFO, socket or device), not a record file"},
        {"link",
         [&](const std::filesystem::path& at) {
             // The link leads to a valid v1 record outside .qvt. Following it would classify
             // successfully, so the refusal can only come from the link.
             write_file(dir / "elsewhere.yaml", gates::v1_record);
             std::filesystem::create_symlink(dir / "elsewhere.yaml", at);
         },
         "it is a symbolic link, not a record file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, so the previous object has to go first. remove_all deletes a
        // symbolic link itself and does not touch its target.
        std::filesystem::remove_all(dir / ".qvt");
        std::filesystem::create_directories(dir / ".qvt/merge");
        const std::filesystem::path at = dir / ".qvt/merge/d.yaml";
        c.make(at);
        auto result = classify();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), model::ErrorCode::MergeRecordUnreadable);
        EXPECT_EQ(result.error().message(), "merge record at '" + at.string() + "' is unreadable: " + c.detail);
    }
}

TEST_F(GatesOpenRecord, RecordFileNameMustBeUtf8) {
    // The byte 0xFF occurs nowhere in valid UTF-8. The dot ends the hex escape, so the name is
    // 'm', that byte and ".yaml". In the message it becomes a backslash and octal 377, since 3*64
    // + 7*8 + 7 = 255.
    const std::filesystem::path path = dir / ".qvt/merge" / "m\xff.yaml";
    write_file(path, gates::v1_record);
    auto result = classify();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), model::ErrorCode::MergeRecordUnreadable);
    // The name's byte that is not UTF-8 is shown escaped, so the text itself stays valid UTF-8.
    EXPECT_EQ(result.error().message(), "merge record at '" + (dir / ".qvt/merge").string() +
                                            "/m\\377.yaml' is unreadable: record file name is not valid UTF-8");
}

// The precedence between two errors: two readable records give MergeRecoveryRequired, but adding
// an unreadable third makes the answer name that one. So the listing cannot be cut short with the
// recovery error as soon as a second file is seen.
TEST_F(GatesOpenRecord, SeveralRecordsNeedRecoveryUnlessOneIsUnreadable) {
    gates::put_open_record(dir.path(), "m1", gates::v1_record);
    gates::put_open_record(dir.path(), "m2", gates::v1_record);
    auto two = classify();
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().code(), model::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(two.error().message(), "multiple merge records exist under '" + (dir / ".qvt/merge").string() + "'");

    gates::put_open_record(dir.path(), "m3", gates::not_yaml);
    auto unreadable = classify();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(), "merge record 'm3' is unreadable: record is not a strict YAML document");
}

class GatesUpwardWalk : public GatesStore {};

TEST_F(GatesUpwardWalk, FindsTheMergeAboveEvenWithoutAManifest) {
    const std::filesystem::path root = dir / "ws";
    gates::put_open_record(root, "m1", gates::v1_record);
    write_file(root / "libs/a/src/file.txt", "x");
    // The walk starts from a regular file, not a directory, and still climbs from src through a
    // and libs to the root. No manifest is written anywhere, so the record alone is enough to
    // identify the root.
    auto from_file = discover_open_envelope_before_manifest(*fs, root / "libs/a/src/file.txt");
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
    ASSERT_TRUE(from_file->has_value());
    EXPECT_EQ((*from_file)->root, root);
    EXPECT_EQ((*from_file)->merge_id, "m1");
}

// The walk ends at the nearest record. The two records belong to different roots, so they do not
// count as multiple records, and the outer one is not reported.
TEST_F(GatesUpwardWalk, NestedMergeDirectoryIsFoundFirst) {
    const std::filesystem::path outer = dir / "ws";
    gates::put_open_record(outer, "outer", gates::v1_record);
    gates::put_open_record(outer / "inner", "inner", gates::v0_record);
    auto found = discover_open_envelope_before_manifest(*fs, outer / "inner");
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->merge_id, "inner");
    EXPECT_EQ((*found)->root, outer / "inner");
}

TEST_F(GatesUpwardWalk, StopsAtTheWorkspaceManifest) {
    const std::filesystem::path outer = dir / "ws";
    gates::put_open_record(outer, "outer", gates::v1_record);
    // The manifest sits in nested, between the starting directory and the outer record. The walk
    // goes from sub to nested and ends there, so the open merge in the outer workspace does not
    // affect the nested one.
    write_file(outer / "nested/qvt.conf/qvt.yml", "schema: qvt.workspace/v0\n");
    // The merge directory exists but holds no open record, which shows that an empty store is
    // neither a hit nor an error.
    std::filesystem::create_directories(outer / "nested/.qvt/merge/done");
    std::filesystem::create_directories(outer / "nested/sub");
    auto found = discover_open_envelope_before_manifest(*fs, outer / "nested/sub");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(found->has_value());

    // An unreadable record on the way is an error, not a miss.
    gates::put_open_record(outer / "nested", "bad", gates::not_yaml);
    // The bad record lies in the same directory as the manifest and is still reported. Within one
    // directory the record therefore has to be looked for before the manifest ends the walk.
    auto bad = discover_open_envelope_before_manifest(*fs, outer / "nested/sub");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), model::ErrorCode::MergeRecordUnreadable);
}

// With neither record nor manifest below the temporary directory, the walk has to end at the file
// system root with an empty success. The test relies on the real directories above the temporary
// one holding no open record.
TEST_F(GatesUpwardWalk, OutsideAnyWorkspaceReachesTheTop) {
    std::filesystem::create_directories(dir / "plain/deeper");
    auto found = discover_open_envelope_before_manifest(*fs, dir / "plain/deeper");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(found->has_value());
}

}  // namespace
}  // namespace qvt::merge_record
