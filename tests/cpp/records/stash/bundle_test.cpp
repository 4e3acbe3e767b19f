/*
 * Checks how a stash bundle turns into YAML text and back, which contents validation refuses, and
 * how the store writes, reads and lists bundles under a workspace root. The tests start from one
 * valid bundle that matches a golden file, then change a struct field or a piece of the text and
 * look at the error code or message. Store tests write through the native file system into a
 * temporary directory and plant extra files beside the bundles by hand. Their steps build on each
 * other, so a planted fault has to be removed before the next one can be observed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/ended_process.hpp"

#include <functional>
#include <string>

#include "records/stash/bundle.hpp"
#include "records/stash/store.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::records::stash {
namespace {

using model::ErrorCode;
using test::read_file;
using test::write_file;

std::filesystem::path data_dir() { return QVT_RECORDS_DATA_DIR; }

// Tied to stash_bundle.yaml byte for byte: a changed value here needs the same change in that
// file. Other tests rely on the layout too, taking members[0] as the root record and members[1] as
// `mem_a`, and they search the golden text for literal lines such as `push_lifecycle: saved`. The
// root record leaves its optional fields unset while `mem_a` fills them, so both forms go through
// the round trip.
StashBundle sample_bundle() {
    StashBundle bundle;
    bundle.schema = "qvt.stash-bundle/v0";
    bundle.workspace_id = "ws_demo";
    bundle.stash_id = "stash_01";
    bundle.created_at = "unix-ms:1700000000000";
    bundle.message_suffix = "workspace stash";
    bundle.include_untracked = true;
    bundle.selected_members = {"@root", "mem_a"};
    StashBundleMember root;
    root.member_id = "@root";
    root.path = ".";
    root.participation = StashParticipation::Empty;
    root.push_lifecycle = StashPushLifecycle::Empty;
    root.restore_state = StashRestoreState::Noop;
    root.full_stash_message = "qvt:stash_01: workspace stash";
    StashBundleMember member;
    member.member_id = "mem_a";
    member.path = "apps/web";
    member.participation = StashParticipation::Stashed;
    member.push_lifecycle = StashPushLifecycle::Saved;
    member.restore_state = StashRestoreState::Pending;
    member.branch_before = "main";
    member.head_before = "0123456789abcdef0123456789abcdef01234567";
    member.full_stash_message = "qvt:stash_01: workspace stash";
    member.dirty_summary = StashDirtySummary{true, false, true, false};
    // The tail is upper case on purpose for the round trip: the id passes validation and has to
    // come back with its letter case unchanged.
    member.native_stash_object_id = "89abcdef0123456789abcdef0123456789ABCDEF";
    member.native_stash_display_ref = "stash@{0}";
    member.error = StashErrorDetail{"StashIncomplete", "native stash is gone"};
    bundle.members = {root, member};
    bundle.warnings = {StashWarning{"note", "a warning", std::nullopt}};
    bundle.drift = {StashDrift{"missing_native_stash", "registered stash payload is missing from native Git stash list",
                               "mem_a"}};
    return bundle;
}

// Selected ids and member records have to be cleared together, since validation refuses a record
// that was not selected and a selected id without a record, and to_yaml refuses whatever
// validation refuses.
StashBundle empty_bundle() {
    StashBundle bundle = sample_bundle();
    bundle.selected_members.clear();
    bundle.members.clear();
    bundle.warnings.clear();
    bundle.drift.clear();
    return bundle;
}

TEST(StashBundleText, GoldenFilesRoundTrip) {
    // std::pair deduces `const char*` for both file names, so literals of different lengths still
    // give one element type for the list.
    for (const auto& [bundle, name] : {std::pair{sample_bundle(), "stash_bundle.yaml"},
                                       std::pair{empty_bundle(), "stash_bundle_empty.yaml"}}) {
        const auto text = bundle.to_yaml();
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, read_file(data_dir() / name)) << name;
        const auto back = StashBundle::from_yaml(*text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, bundle);
    }
}

TEST(StashBundleText, ReadingRules) {
    const std::string text = read_file(data_dir() / "stash_bundle.yaml");
    // Checks what all parse failures share, the code and the message prefix, and returns the
    // message so that the caller can look for the specific part. If the input is accepted by
    // mistake it returns an empty string, which makes the caller's find fail as well instead of
    // reading an error that does not exist.
    auto parse_error = [](const std::string& input) {
        const auto result = StashBundle::from_yaml(input);
        EXPECT_FALSE(result) << input;
        if (!result) {
            EXPECT_EQ(result.error().code(), ErrorCode::ManifestInvalid);
            EXPECT_TRUE(result.error().message().starts_with("failed to parse stash bundle YAML: "))
                << result.error().message();
            return result.error().message();
        }
        return std::string();
    };
    EXPECT_NE(parse_error("note: x\n" + text).find("unknown field `note`, expected one of `schema`"),
              std::string::npos);
    std::string in_dirty = text;
    // The new line goes right before a sibling with the same indent, so the unknown key lands
    // inside the nested mapping and shows that unknown fields are refused below the top level too.
    in_dirty.insert(in_dirty.find("    staged: false"), "    extra: 1\n");
    EXPECT_NE(parse_error(in_dirty).find("unknown field `extra`"), std::string::npos);
    // A repeated key is an error even when its second value is an empty list; it neither replaces
    // nor extends the first.
    EXPECT_NE(parse_error(text + "members: []\n").find("duplicate field `members`"), std::string::npos);
    std::string no_ignored = text;
    // 19 is the length of the whole line: four spaces, `ignored: false` with 14 characters, and
    // the newline. Removing less would leave a broken line and a different error.
    no_ignored.erase(no_ignored.find("    ignored: false\n"), 19);
    EXPECT_NE(parse_error(no_ignored).find("missing field `ignored`"), std::string::npos);
    // Many other fields are absent here as well, yet the error names `schema`.
    EXPECT_NE(parse_error("workspace_id: ws_a\n").find("missing field `schema`"), std::string::npos);
    std::string capital = text;
    // Enum values are matched with their letter case, so `Pending` is as unknown as a made-up
    // word. The replaced lengths, 22 here and 21 below, cover the key, the space and the old
    // value.
    capital.replace(capital.find("restore_state: pending"), 22, "restore_state: Pending");
    EXPECT_NE(parse_error(capital).find("unknown variant `Pending`"), std::string::npos);
    std::string done = text;
    done.replace(done.find("push_lifecycle: saved"), 21, "push_lifecycle: done");
    EXPECT_NE(parse_error(done).find("unknown variant `done`"), std::string::npos);
    // An empty text, a text with nothing but a comment, and a stream of two documents are all
    // refused. The checks inside the lambda are enough here, so the returned message is dropped.
    parse_error("");
    parse_error("# only a comment\n");
    parse_error(text + "---\n" + text);

    // Null forms read as absent; warnings given as [] read as empty and are not written back.
    std::string nulls = text;
    nulls.replace(nulls.find("branch_before: main"), 19, "branch_before: ~");
    nulls.replace(nulls.find("native_stash_display_ref: stash@{0}"), 35, "native_stash_display_ref: null");
    // Cuts from the `warnings:` key up to the `drift:` key, which works because the golden text
    // has the warnings block directly before the drift block.
    nulls.replace(nulls.find("warnings:"), nulls.find("drift:") - nulls.find("warnings:"), "warnings: []\n");
    const auto back = StashBundle::from_yaml(nulls);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(back->members[1].branch_before);
    EXPECT_FALSE(back->members[1].native_stash_display_ref);
    EXPECT_TRUE(back->warnings.empty());
    const std::string rewritten = back->to_yaml().value();
    // The two unset optionals are written differently: an unset branch stays visible as `null`,
    // while an unset display ref loses its key altogether.
    EXPECT_NE(rewritten.find("branch_before: null"), std::string::npos);
    EXPECT_EQ(rewritten.find("native_stash_display_ref"), std::string::npos);
    EXPECT_EQ(rewritten.find("warnings"), std::string::npos);
}

// Each case applies one change to a fresh valid bundle and expects an exact code and message, so
// rewording a message in validation means changing it here as well.
TEST(StashBundleValidation, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(StashBundle&)> change;
        ErrorCode code;
        std::string message;
    };
    // Some neighbouring cases mark a boundary. `v+0` counts as an unsupported schema but `vx` as
    // an invalid one. The root path has to be exactly `.`, so `./` fails, while `.` on an ordinary
    // member is a PathEscape. The id of 39 letters `a` fails by length; the one with a final `g`
    // has the right length of 40 and fails by its last character alone.
    const Case cases[] = {
        {"schema plus", [](StashBundle& b) { b.schema = "qvt.stash-bundle/v+0"; }, ErrorCode::SchemaUnsupported,
         "unsupported schema qvt.stash-bundle/v+0; expected qvt.stash-bundle/v0"},
        {"schema letters", [](StashBundle& b) { b.schema = "qvt.stash-bundle/vx"; }, ErrorCode::ManifestInvalid,
         "invalid schema qvt.stash-bundle/vx"},
        {"stash id prefix only", [](StashBundle& b) { b.stash_id = "stash_"; }, ErrorCode::InvalidRequest,
         "stash_id must start with stash_ and contain only portable characters"},
        {"message suffix", [](StashBundle& b) { b.message_suffix = " "; }, ErrorCode::InvalidRequest,
         "message_suffix must not be empty"},
        {"duplicate selected", [](StashBundle& b) { b.selected_members.push_back("mem_a"); }, ErrorCode::InvalidRequest,
         "duplicate selected stash member 'mem_a'"},
        {"root path", [](StashBundle& b) { b.members[0].path = "./"; }, ErrorCode::InvalidRequest,
         "root stash member path must be '.'"},
        {"member dot path", [](StashBundle& b) { b.members[1].path = "."; }, ErrorCode::PathEscape,
         "member path must not contain '.' components"},
        {"skipped", [](StashBundle& b) { b.members[1].participation = StashParticipation::Skipped; },
         ErrorCode::InvalidRequest, "persisted stash members must not be skipped"},
        {"blank branch", [](StashBundle& b) { b.members[1].branch_before = ""; }, ErrorCode::InvalidRequest,
         "branch_before must not be empty"},
        {"short head", [](StashBundle& b) { b.members[1].head_before = std::string(39, 'a'); },
         ErrorCode::InvalidRequest, "head_before must be a 40 or 64 character Git object id"},
        {"letter after f", [](StashBundle& b) { b.members[1].native_stash_object_id = std::string(39, 'a') + "g"; },
         ErrorCode::InvalidRequest, "native_stash_object_id must be a 40 or 64 character Git object id"},
        {"blank display ref", [](StashBundle& b) { b.members[1].native_stash_display_ref = " "; },
         ErrorCode::InvalidRequest, "native_stash_display_ref must not be empty"},
        {"error message", [](StashBundle& b) { b.members[1].error->message = ""; }, ErrorCode::InvalidRequest,
         "error.message must not be empty"},
        {"duplicate record", [](StashBundle& b) { b.members.push_back(b.members[1]); }, ErrorCode::InvalidRequest,
         "duplicate stash member record 'mem_a'"},
        {"not selected", [](StashBundle& b) { b.selected_members = {"@root"}; }, ErrorCode::InvalidRequest,
         "stash member 'mem_a' was not part of selected_members"},
        {"selected without record", [](StashBundle& b) { b.members.erase(b.members.begin()); },
         ErrorCode::InvalidRequest, "selected stash member '@root' has no member record"},
        {"warning code", [](StashBundle& b) { b.warnings[0].code = ""; }, ErrorCode::InvalidRequest,
         "warning.code must not be empty"},
        {"drift member", [](StashBundle& b) { b.drift[0].member_id = "x"; }, ErrorCode::InvalidRequest,
         "drift.member_id must start with mem_ and contain only portable characters"},
    };
    for (const Case& c : cases) {
        // A new copy per case keeps one case's damage from reaching the next, where an earlier
        // rule could then answer first.
        StashBundle bundle = sample_bundle();
        c.change(bundle);
        const auto result = bundle.validate();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), c.code) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // Writing text runs the same rules, so an invalid bundle never becomes YAML.
        EXPECT_FALSE(bundle.to_yaml()) << c.name;
    }
    // Shows what validation leaves open: a warning may name a member that was not selected, object
    // ids may be upper case, and a stash id may hold dots, dashes and underscores. The members'
    // full messages still say `stash_01` after the id changes, so their agreement with the id is
    // not checked either.
    StashBundle loose = sample_bundle();
    loose.warnings[0].member_id = "mem_elsewhere";
    loose.members[1].head_before = std::string(40, 'A');
    loose.stash_id = "stash_a.b-c_d";
    EXPECT_TRUE(loose.validate());
}

TEST(StashStore, WriteReadAndList) {
    test::TempDir dir;
    // No bundles directory exists yet, and that reads as an empty list, not as an error.
    EXPECT_TRUE(list_bundles(dir.path()).value().empty());
    StashBundle older = sample_bundle();
    StashBundle newer = sample_bundle();
    newer.stash_id = "stash_02";
    newer.created_at = "unix-ms:1700000000001";
    StashBundle same_time = sample_bundle();
    same_time.stash_id = "stash_03";
    // Written as 01, 02, 03 but listed as 02, 03, 01: the later created_at comes first, and the
    // two bundles with equal times are ordered by stash id, larger first.
    for (const StashBundle& bundle : {older, newer, same_time}) {
        ASSERT_TRUE(write_bundle_in(test::native_file_system(), dir.path(), bundle));
    }
    EXPECT_EQ(read_file(bundle_path(dir.path(), "stash_01")), read_file(data_dir() / "stash_bundle.yaml"));
    // Names that do not end in `.yaml` are passed over, which covers both the `.yml` file and a
    // leftover temporary whose name merely contains `.yaml`.
    write_file(dir / ".qvt/stash/bundles/ignored.yml", "x");
    write_file(dir / ".qvt/stash/bundles/stash_01.yaml.1.2.tmp", "x");
    const auto listed = list_bundles(dir.path());
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].stash_id, "stash_02");
    EXPECT_EQ((*listed)[1].stash_id, "stash_03");
    EXPECT_EQ((*listed)[2].stash_id, "stash_01");

    EXPECT_EQ(read_bundle(dir.path(), "stash_01").value(), older);
    // An id with a slash is refused as a bad request, whereas a well-formed id without a file
    // gives an I/O error.
    EXPECT_EQ(read_bundle(dir.path(), "stash_a/b").error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(read_bundle(dir.path(), "stash_zz").error().code(), ErrorCode::IoError);
    // The copy has a file name that disagrees with the id stored inside it, and reading compares
    // the two.
    std::filesystem::copy_file(bundle_path(dir.path(), "stash_01"), bundle_path(dir.path(), "stash_09"));
    EXPECT_EQ(read_bundle(dir.path(), "stash_09").error().message(),
              "stash bundle id 'stash_01' does not match requested id 'stash_09'");

    // A refused write must leave the earlier file for the same id as it was, which the read after
    // it confirms.
    StashBundle invalid = older;
    invalid.members[1].participation = StashParticipation::Skipped;
    EXPECT_FALSE(write_bundle_in(test::native_file_system(), dir.path(), invalid));
    EXPECT_EQ(read_bundle(dir.path(), "stash_01").value(), older);

    // The byte 0xff cannot occur in UTF-8. One unreadable bundle fails the whole listing instead
    // of being skipped, so each planted entry is removed before the next is tried.
    write_file(dir / ".qvt/stash/bundles/bad.yaml", "\xff");
    const auto utf8 = list_bundles(dir.path());
    ASSERT_FALSE(utf8);
    EXPECT_EQ(utf8.error().code(), ErrorCode::IoError);
    EXPECT_EQ(utf8.error().message(), "stream did not contain valid UTF-8");
    std::filesystem::remove(dir / ".qvt/stash/bundles/bad.yaml");
    // A directory with a bundle's name is not passed over either; it counts as an I/O error, while
    // text that is not valid YAML counts as an invalid manifest.
    std::filesystem::create_directories(dir / ".qvt/stash/bundles/dir.yaml");
    EXPECT_EQ(list_bundles(dir.path()).error().code(), ErrorCode::IoError);
    std::filesystem::remove(dir / ".qvt/stash/bundles/dir.yaml");
    write_file(dir / ".qvt/stash/bundles/broken.yaml", "schema: [");
    EXPECT_EQ(list_bundles(dir.path()).error().code(), ErrorCode::ManifestInvalid);

    // A plain file in place of the bundles directory is an error, unlike a directory that is
    // absent.
    test::TempDir plain;
    write_file(plain / ".qvt/stash/bundles", "not a directory");
    EXPECT_EQ(list_bundles(plain.path()).error().code(), ErrorCode::IoError);
}

// A bundle write takes away what a stash command killed before its rename left beside the bundles;
// a running process's temporary stays.
TEST(StashStore, AWriteRemovesTheTemporariesOfEndedStashCommands) {
    test::TempDir dir;
    const std::string ended = std::to_string(test::ended_process());
    const auto bundles = dir / ".qvt/stash/bundles";
    // Temporaries are named after the bundle file, then a process id, a number and `.tmp`. The
    // process id decides whether the file may go.
    const auto stale = bundles / ("stash_07.yaml." + ended + ".0.tmp");
    const auto running = bundles / ("stash_07.yaml." + std::to_string(::getpid()) + ".0.tmp");
    write_file(stale, "x");
    write_file(running, "x");
    // The bundle written is `stash_01` while both temporaries belong to `stash_07`, so the cleanup
    // reaches beyond the files of the bundle being written.
    ASSERT_TRUE(write_bundle_in(test::native_file_system(), dir.path(), sample_bundle()));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(running));
}

TEST(StashStore, CreatedAtIsComparedAsBytes) {
    test::TempDir dir;
    StashBundle shorter = sample_bundle();
    shorter.created_at = "unix-ms:17";
    StashBundle longer = sample_bundle();
    // The smaller id makes the tie-break point the other way: with equal times `stash_01` would be
    // listed first, so this bundle can lead only through its created_at. In byte order
    // `unix-ms:170` is greater than its own prefix `unix-ms:17`.
    longer.stash_id = "stash_00";
    longer.created_at = "unix-ms:170";
    ASSERT_TRUE(write_bundle_in(test::native_file_system(), dir.path(), shorter));
    ASSERT_TRUE(write_bundle_in(test::native_file_system(), dir.path(), longer));
    const auto listed = list_bundles(dir.path()).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].created_at, "unix-ms:170");
}

}  // namespace
}  // namespace qvt::records::stash
