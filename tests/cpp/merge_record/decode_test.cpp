/*
 * Checks how the bytes of a v1 merge record become a decoded record, and which error comes out
 * when they do not. Decoding runs in stages (strict YAML, header, body, validation, unknown
 * fields), and the first stage that fails determines the error. Most cases take the valid fixture
 * as a tree, change one key, render it to text and decode that text. The later tests turn such
 * failures into the messages for open and archived records, find open records in a temporary
 * workspace, and look at the status view and the canonical form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "filesystem/native.hpp"
#include "merge_record/canonical.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/open_record.hpp"
#include "merge_record/v1/validate.hpp"
#include "support/temp_dir.hpp"
#include "v1_validate_support.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record {
namespace {

using v1::test::data_file;
using v1::test::edited_record;
using v1::test::parse_data;
using v1::test::set_path;

// Uses EXPECT with an empty fallback because a gtest ASSERT returns without a value and so cannot
// stand in a function that returns a string.
std::string render(const yaml::Value& tree) {
    auto text = yaml::emit_value(tree);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// The record of the data folder with one key replaced.
std::string valid_with(std::string_view path, yaml::Value value) {
    // Parsed anew on each call, so a replaced key never carries over into another case.
    yaml::Value tree = parse_data("valid_executing.yaml");
    set_path(tree, path, std::move(value));
    return render(tree);
}

// The expected record is built without the decoder, by deserializing and validating the fixture's
// tree, so the decoder is measured against its separate steps. Besides the record it must hand
// back the tree, the header and the unknown fields.
TEST(DecodeV1, ValidRecordDecodesWithEverythingARewriteNeeds) {
    const std::string bytes = data_file("valid_executing.yaml");
    auto decoded = decode_production_v1(bytes);
    ASSERT_TRUE(decoded.has_value());
    auto written = v1::MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(decoded->tree, parse_data("valid_executing.yaml"));
    EXPECT_EQ(decoded->header, (MergeRecordHeader{"qvt.merge-operation/v1", 1}));
    EXPECT_TRUE(decoded->unknown_fields.empty());
    auto validated = v1::validate_v1_record(*written);
    ASSERT_TRUE(validated.has_value());
    // The canonical form must equal the one made from a separately validated record, so decoding
    // adds nothing to it and drops nothing from it.
    EXPECT_EQ(decoded->canonical, CanonicalMergeRecord::from(std::move(*validated)));
    // Must stay last: into_record is called on the moved decode, which should not be read
    // afterwards.
    EXPECT_EQ(std::move(*decoded).into_record(), *written);
}

// Unknown keys are kept with their place, so that a rewrite by this version can put them back
// where the newer writer had them.
TEST(DecodeV1, KeysOfANewerWriterAreKeptBesideTheRecord) {
    yaml::Value tree = parse_data("valid_executing.yaml");
    set_path(tree, "zz_future", yaml::Value::of_string("kept"));
    set_path(tree, "participants/mem_a/ticket", yaml::Value::of_unsigned(7));
    auto decoded = decode_production_v1(render(tree));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->unknown_fields.size(), 2U);
    // A locator is the path to the enclosing mapping plus the key. At the top level that path is
    // empty.
    const unknown_fields::UnknownFieldLocator root{{}, "zz_future"};
    // The path tells two kinds of steps apart: participants is a field of the record, mem_a a key
    // within that map.
    const unknown_fields::UnknownFieldLocator row{
        {unknown_fields::segment::Field{"participants"}, unknown_fields::segment::Key{"mem_a"}}, "ticket"};
    ASSERT_NE(decoded->unknown_fields.find(root), nullptr);
    EXPECT_EQ(*decoded->unknown_fields.find(root), yaml::Value::of_string("kept"));
    ASSERT_NE(decoded->unknown_fields.find(row), nullptr);
    EXPECT_EQ(*decoded->unknown_fields.find(row), yaml::Value::of_unsigned(7));
}

// Gives the failure as the expected stage, or a default one after recording a test failure, so the
// caller can go on reading fields. The reference points into the decoded argument: a caller that
// passes a temporary may use the result only within the same expression.
template <typename Stage>
const Stage& stage_of(const std::expected<DecodedV1Record, RecordDecodeError>& decoded) {
    EXPECT_FALSE(decoded.has_value());
    // Static, because the function returns a reference and a local object would be gone by then.
    // It also requires each stage type to be default constructible.
    static const Stage none{};
    if (decoded.has_value()) {
        return none;
    }
    const Stage* stage = std::get_if<Stage>(&decoded.error().value);
    // The index of the alternative that was found shows which stage answered instead.
    EXPECT_NE(stage, nullptr) << "stage index " << decoded.error().value.index();
    return stage != nullptr ? *stage : none;
}

TEST(DecodeV1, EachStageRefusesWhatItCannotRead) {
    using Malformed = HeaderClassificationError::Malformed;
    using Unsupported = HeaderClassificationError::Unsupported;

    // A v0 header is in order in itself, so the refusal comes from the body stage and still
    // carries the header that was read.
    auto v0 = decode_production_v1("schema: qvt.merge-operation/v0\nrecord_schema_version: 0\nmerge_id: m\n");
    const auto& body = stage_of<RecordDecodeError::Body>(v0);
    EXPECT_EQ(body.detail, "the v1 decoder received a v0 record");
    EXPECT_EQ(body.header.schema, "qvt.merge-operation/v0");

    // A known schema this decoder does not support is reported with the wave that brings it, here
    // A2.
    auto v2 = decode_production_v1("schema: qvt.merge-operation/v2\nrecord_schema_version: 2\n");
    EXPECT_EQ(stage_of<RecordDecodeError::Header>(v2).error.value,
              (decltype(HeaderClassificationError::value){Unsupported{
                  {"qvt.merge-operation/v2", 2}, model::MergeRecordRequiredWave::A2}}));

    // Schema v2 is allocated version 2, but the text says 1. The contradiction makes the header
    // malformed, not unsupported, although v2 would not be supported either.
    auto mismatch = decode_production_v1("schema: qvt.merge-operation/v2\nrecord_schema_version: 1\n");
    const auto* malformed = std::get_if<Malformed>(&stage_of<RecordDecodeError::Header>(mismatch).error.value);
    ASSERT_NE(malformed, nullptr);
    EXPECT_EQ(malformed->reason.kind, HeaderMalformedKind::RecognizedSchemaVersionMismatch);
    EXPECT_EQ(malformed->reason.allocated, 2U);
    EXPECT_EQ(malformed->reason.actual, 1U);

    // The schema alone does not imply its version; a missing number is a malformed header.
    auto no_version = decode_production_v1("schema: qvt.merge-operation/v1\n");
    const auto* missing = std::get_if<Malformed>(&stage_of<RecordDecodeError::Header>(no_version).error.value);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->reason.kind, HeaderMalformedKind::MissingVersion);

    // The duplicate is refused before the header, which is fine, is looked at.
    auto duplicate = decode_production_v1("schema: qvt.merge-operation/v1\nrecord_schema_version: 1\na: 1\na: 2\n");
    EXPECT_EQ(stage_of<RecordDecodeError::Raw>(duplicate).error.kind, yaml::StrictYamlErrorKind::DuplicateKey);

    // YAML and header are untouched by this edit, so the body stage is the one that misses the
    // field.
    yaml::Value no_baseline = parse_data("valid_executing.yaml");
    std::erase_if(no_baseline.entries, [](const auto& entry) { return entry.first.string == "baseline"; });
    auto unread = decode_production_v1(render(no_baseline));
    EXPECT_EQ(stage_of<RecordDecodeError::Body>(unread).detail, "missing field `baseline`");

    // The prefix with nothing after it still reads as a string, so the body passes and validation
    // is the stage that refuses.
    auto invalid = decode_production_v1(valid_with("workspace_id", yaml::Value::of_string("ws_")));
    EXPECT_EQ(stage_of<RecordDecodeError::Validation>(invalid).error.code(), model::ErrorCode::MergeRecordUnreadable);

    // A known key with an unusable value fails in the body; it is not set aside as an unknown
    // field.
    auto bad_key = decode_production_v1(valid_with("participants/mem_a/drift", yaml::Value::of_string("x")));
    EXPECT_EQ(stage_of<RecordDecodeError::Body>(bad_key).header.schema, "qvt.merge-operation/v1");
}

// Two rows with the same kind and different messages count as the same drift, so the message is no
// part of a row's identity. The check belongs to the last stage, which is why a record that also
// fails validation never reports it.
TEST(DecodeV1, ValidationIsReportedBeforeAnUnreadableUnknownField) {
    yaml::Value tree = parse_data("valid_executing.yaml");
    yaml::Value drift = yaml::Value::sequence();
    for (const char* message : {"first", "second"}) {
        yaml::Value row = yaml::Value::mapping();
        row.add("kind", yaml::Value::of_string("baseline_lock_changed"));
        row.add("message", yaml::Value::of_string(message));
        drift.items.push_back(std::move(row));
    }
    set_path(tree, "operation_drift", drift);
    auto unknown_only = decode_production_v1(render(tree));
    EXPECT_EQ(stage_of<RecordDecodeError::UnknownFields>(unknown_only).error, "operation drift identity is duplicated");

    // Added to the same tree, so both faults are now present and the answer shows which one is
    // reported first.
    set_path(tree, "source_ref", yaml::Value::of_string(""));
    auto both = decode_production_v1(render(tree));
    EXPECT_EQ(stage_of<RecordDecodeError::Validation>(both).error.message(),
              "merge record 'merge-1' is unreadable: source_ref is empty");
}

// A thread reuses its last decode and its last validation only for the very same bytes and the
// very same record: an edit between two reads is judged again, both ways, in every order.
TEST(DecodeV1, AnEditBetweenTwoReadsIsSeen) {
    const std::string valid = data_file("valid_executing.yaml");
    const std::string invalid = valid_with("source_ref", yaml::Value::of_string(""));
    const std::string renamed = valid_with("source_ref", yaml::Value::of_string("feature/other"));
    // The second round begins right after the renamed record was read, which covers the step from
    // renamed back to valid that a single round would miss.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(decode_production_v1(valid).has_value());
        // The same bytes twice in a row: this is the read that may be answered from the previous
        // one.
        ASSERT_TRUE(decode_production_v1(valid).has_value());
        EXPECT_EQ(stage_of<RecordDecodeError::Validation>(decode_production_v1(invalid)).error.message(),
                  "merge record 'merge-1' is unreadable: source_ref is empty");
        // After a refusal the valid text must be accepted again, so a failed read may not linger
        // as the answer for other bytes.
        auto again = decode_production_v1(valid);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->record.source_ref, "feature/login");
        auto other = decode_production_v1(renamed);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->record.source_ref, "feature/other");
        // The tree is checked beside the record, since a stale tree with a fresh record would mix
        // two versions of the file.
        EXPECT_EQ(other->tree.find("source_ref")->string, "feature/other");
    }

    // The same through the validation alone: the record that passed, then that record edited.
    auto record = v1::MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(v1::validate_v1_record(*record).has_value());
    // A copy, so the record that passed stays unchanged and can be validated once more after the
    // edited one was refused.
    v1::MergeOperationRecordV1 edited = *record;
    edited.source_ref.clear();
    auto refused = v1::validate_v1_record(edited);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "merge record 'merge-1' is unreadable: source_ref is empty");
    // Back to the first record and then to the edited one: neither verdict may be taken over for
    // the other.
    EXPECT_TRUE(v1::validate_v1_record(*record).has_value());
    EXPECT_FALSE(v1::validate_v1_record(edited).has_value());
}

// Each decode failure as an open record and as an archived one.
TEST(DecodeError, OpenRecordsNameTheCauseArchivesOneReason) {
    // The path only appears in the expected messages; every text here is decoded from memory.
    const std::filesystem::path path = "/w/.qvt/merge/m.yaml";
    // The flag passed as false asks for the open form, which names the file or the cause. The id
    // "m" is the caller's and differs on purpose from merge-1 in the fixture, so the assertions
    // below show which id ends up where.
    const auto open_error = [&](std::string_view bytes) {
        auto decoded = decode_production_v1(bytes);
        EXPECT_FALSE(decoded.has_value());
        return compatibility_errors::decode_error(path, "m", false, decoded.error());
    };
    // Same decode with the flag set to true: the archived form.
    const auto archived_error = [&](std::string_view bytes) {
        auto decoded = decode_production_v1(bytes);
        EXPECT_FALSE(decoded.has_value());
        return compatibility_errors::decode_error(path, "m", true, decoded.error());
    };
    const std::string archived_message =
        "archived merge record 'm' is unreadable: archive envelope or terminal state is contradictory";

    const std::string not_yaml = "schema: [unclosed\n";
    model::ModelError raw = open_error(not_yaml);
    EXPECT_EQ(raw.code(), model::ErrorCode::MergeRecordUnreadable);
    // Only the beginning and the presence of a line position are fixed. The words between them
    // come from the YAML reader and may change.
    EXPECT_TRUE(raw.message().starts_with("merge record at '/w/.qvt/merge/m.yaml' is unreadable: invalid YAML: "))
        << raw.message();
    EXPECT_NE(raw.message().find(" at line "), std::string::npos) << raw.message();
    // The text failed before any header was read, so there is no schema or version to report.
    EXPECT_FALSE(raw.record_context().has_value());
    model::ModelError raw_archived = archived_error(not_yaml);
    EXPECT_EQ(raw_archived.code(), model::ErrorCode::ArchivedRecordUnreadable);
    EXPECT_EQ(raw_archived.message(), archived_message);
    EXPECT_FALSE(raw_archived.record_context().has_value());

    // A record from a newer version keeps its code and message in both forms. The archived form
    // does not fold it into the shared reason, since the advice to use a newer QVT applies there
    // as well.
    for (bool archived : {false, true}) {
        model::ModelError v4 = compatibility_errors::decode_error(
            path, "m", archived, decode_production_v1("schema: qvt.merge-operation/v4\nrecord_schema_version: 4\n").error());
        EXPECT_EQ(v4.code(), model::ErrorCode::UnsupportedRecordVersion);
        EXPECT_EQ(v4.message(),
                  "merge record 'm' uses schema 'qvt.merge-operation/v4' version 4, which requires A4 (v4 partial "
                  "composition); use a compatible newer QVT");
        ASSERT_TRUE(v4.record_context().has_value());
        EXPECT_EQ(v4.record_context()->required_wave, model::MergeRecordRequiredWave::A4);
    }
    // A schema outside the known family still gives a context, but no wave can be named for it.
    model::ModelError unknown_schema = open_error("schema: other/v9\nrecord_schema_version: 9\n");
    EXPECT_EQ(unknown_schema.message(),
              "merge record 'm' uses unrecognized schema 'other/v9' version 9; use a compatible newer QVT");
    EXPECT_FALSE(unknown_schema.record_context()->required_wave.has_value());

    // 4294967296 is one more than the largest 32-bit unsigned value, 4294967295. As the context
    // stores the version in that width, none is attached.
    model::ModelError too_big = open_error("schema: qvt.merge-operation/v1\nrecord_schema_version: 4294967296\n");
    EXPECT_EQ(too_big.message(),
              "merge record at '/w/.qvt/merge/m.yaml' is unreadable: record_schema_version exceeds u32");
    EXPECT_FALSE(too_big.record_context().has_value());

    // Malformed, yet schema and version could both be read, so the context is there. It holds the
    // version found in the text, 1, and not the allocated 2.
    model::ModelError mismatch = open_error("schema: qvt.merge-operation/v2\nrecord_schema_version: 1\n");
    EXPECT_EQ(mismatch.message(), "merge record at '/w/.qvt/merge/m.yaml' is unreadable: recognized schema "
                                  "'qvt.merge-operation/v2' is allocated version 2, not 1");
    ASSERT_TRUE(mismatch.record_context().has_value());
    EXPECT_EQ(mismatch.record_context()->schema, "qvt.merge-operation/v2");
    EXPECT_EQ(mismatch.record_context()->record_schema_version, 1U);
    EXPECT_TRUE(archived_error("schema: qvt.merge-operation/v2\nrecord_schema_version: 1\n").record_context());

    model::ModelError v0 = open_error("schema: qvt.merge-operation/v0\nrecord_schema_version: 0\n");
    EXPECT_EQ(v0.message(),
              "merge record at '/w/.qvt/merge/m.yaml' is unreadable: invalid record: the v1 decoder received a v0 "
              "record");
    EXPECT_EQ(v0.record_context()->schema, "qvt.merge-operation/v0");

    // Two ids meet in one error: the message comes from validation and names merge-1, the id
    // inside the record, while the context carries "m", the id the caller gave.
    const std::string invalid = valid_with("workspace_id", yaml::Value::of_string("ws_"));
    model::ModelError validation = open_error(invalid);
    EXPECT_EQ(validation.code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(validation.message(), "merge record 'merge-1' is unreadable: workspace_id is not a portable ws_ identifier");
    ASSERT_TRUE(validation.record_context().has_value());
    EXPECT_EQ(validation.record_context()->merge_id, "m");
    EXPECT_EQ(validation.record_context()->record_schema_version, 1U);
    // The version is supported and the content is at fault, so no wave is named.
    EXPECT_FALSE(validation.record_context()->required_wave.has_value());
    model::ModelError validation_archived = archived_error(invalid);
    EXPECT_EQ(validation_archived.code(), model::ErrorCode::ArchivedRecordUnreadable);
    // The archived form drops the validation detail in favour of the single reason, but keeps the
    // context.
    EXPECT_EQ(validation_archived.message(), archived_message);
    EXPECT_TRUE(validation_archived.record_context().has_value());
}

// Gives each test a temporary workspace of its own and the native file system, so discovery runs
// against real files.
class OpenV1Record : public ::testing::Test {
protected:
    // The name becomes the file name and thereby the id that discovery expects in the record.
    void put(const std::string& name, const std::string& text) const {
        test::write_file(dir / ".qvt" / "merge" / (name + ".yaml"), text);
    }
    [[nodiscard]] model::Result<std::optional<OpenMergeRecord>> discover() const {
        return discover_open_v1_record(*fs, dir.path());
    }

    filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    test::TempDir dir;
};

// Nothing was put in place, not even the merge folder. That is an empty optional inside a success,
// so callers can tell "no open merge" from a failed search.
TEST_F(OpenV1Record, NoneWithoutAnOpenRecord) {
    auto none = discover();
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value());
}

TEST_F(OpenV1Record, DecodesTheOpenRecordAndViewsIt) {
    put("merge-1", data_file("valid_executing.yaml"));
    auto found = discover();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(found->has_value());
    const OpenMergeRecord& open = **found;
    const MergeStatusRecordView view = open.view();
    EXPECT_EQ(view.workspace_id, "ws_demo");
    EXPECT_EQ(view.merge_id, "merge-1");
    EXPECT_EQ(view.operation_id, "op_1");
    EXPECT_EQ(view.source_ref, "feature/login");
    // Addresses are compared, not contents: the view points into the open record and copies
    // neither baseline nor participants. It must not be used after that record is gone.
    EXPECT_EQ(view.baseline, &open.record().baseline);
    EXPECT_EQ(view.participants, &open.record().participants);
    EXPECT_EQ(view.selected_targets->size(), 3U);
    // Without publication progress in the record the pointer is null, so users of the view have to
    // test it.
    EXPECT_EQ(view.publication, nullptr);
    EXPECT_EQ(view.state, v1::OperationState::Executing);
}

// Each file is removed before the next one is written, so discovery sees a single record at a time
// and the error belongs to that one.
TEST_F(OpenV1Record, RefusesLegacyUndecodableAndMisnamedRecords) {
    // The header is enough: a v0 record is refused as an operation still open, with a fixed
    // message of its own, and its lack of a body is never reported.
    put("old", "schema: qvt.merge-operation/v0\nrecord_schema_version: 0\n");
    auto legacy = discover();
    ASSERT_FALSE(legacy.has_value());
    EXPECT_EQ(legacy.error().code(), model::ErrorCode::OpenOperation);
    EXPECT_EQ(legacy.error().message(), pre_014_merge_message);
    std::filesystem::remove(dir / ".qvt/merge/old.yaml");

    // The content is valid, but it carries the id merge-1 in a file called a. The message uses the
    // file's name.
    put("a", data_file("valid_executing.yaml"));
    auto misnamed = discover();
    ASSERT_FALSE(misnamed.has_value());
    EXPECT_EQ(misnamed.error().code(), model::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(misnamed.error().message(), "merge record 'a' is unreadable: record id does not match its file name");
    EXPECT_FALSE(misnamed.error().record_context().has_value());
    std::filesystem::remove(dir / ".qvt/merge/a.yaml");

    // A blank in the id breaks the record's own slug rule, which validation judges first.
    put("a", valid_with("merge_id", yaml::Value::of_string("a b")));
    // The message quotes 'a b' from the record, while the context holds "a" from the file name.
    // Had the name been compared first, the message would have been the one for a mismatch.
    auto blank = discover();
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(), "merge record 'a b' is unreadable: merge_id is not a portable slug");
    ASSERT_TRUE(blank.error().record_context().has_value());
    EXPECT_EQ(blank.error().record_context()->merge_id, "a");
    std::filesystem::remove(dir / ".qvt/merge/a.yaml");

    yaml::Value no_baseline = parse_data("valid_executing.yaml");
    std::erase_if(no_baseline.entries, [](const auto& entry) { return entry.first.string == "baseline"; });
    put("merge-1", render(no_baseline));
    auto body = discover();
    ASSERT_FALSE(body.has_value());
    // A body that cannot be read yields no record to take an id from, so the message points to the
    // file.
    EXPECT_EQ(body.error().message(), "merge record at '" + (dir / ".qvt/merge/merge-1.yaml").string() +
                                          "' is unreadable: invalid record: missing field `baseline`");
}

// The steps build on each other, since they all change the same record: state first, then the
// selection, then the participant itself.
TEST(StatusView, SelectedRootParticipant) {
    auto record = v1::MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
    ASSERT_TRUE(record.has_value());
    // The result is computed right after the change of state, and a successful one refers into the
    // record, not to a copy.
    const auto root_state = [&](v1::ParticipantState state) {
        record->participants.at("@root").state = state;
        return MergeStatusRecordView::of(*record).selected_root_participant();
    };
    // A selected root that is only planned is an error here, not an empty answer: the view hands
    // out the root only in a successful state.
    auto planned = root_state(v1::ParticipantState::Planned);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message(), "selected root participant identity or successful state is inconsistent");
    auto merged = root_state(v1::ParticipantState::Merged);
    ASSERT_TRUE(merged.has_value());
    ASSERT_TRUE(merged->has_value());
    // Same address as the map entry, so this has to be compared before that entry is erased below.
    EXPECT_EQ(&merged->value().get(), &record->participants.at("@root"));

    // Relies on the fixture listing the root as its last selected target. The root row is now
    // present but unselected, and this disagreement is refused although its state is still merged.
    record->selected_targets.pop_back();
    EXPECT_FALSE(MergeStatusRecordView::of(*record).selected_root_participant().has_value());
    // With both the selection and the row gone the record is consistent again, and the answer is a
    // success without a root.
    record->participants.erase("@root");
    auto unselected = MergeStatusRecordView::of(*record).selected_root_participant();
    ASSERT_TRUE(unselected.has_value());
    EXPECT_FALSE(unselected->has_value());
}

// Two records that differ only in an extra key must have equal canonical forms, so a key left by a
// newer writer does not make the same merge look like a different one.
TEST(CanonicalRecord, SetsTheEnvelopeAndExtraKeysApart) {
    auto record = v1::MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
    ASSERT_TRUE(record.has_value());
    v1::MergeOperationRecordV1 other = *record;
    // Placed in the copy, so the first record stays as the fixture has it.
    other.extra.emplace("zz_future", yaml::Value::of_string("x"));
    auto a = v1::validate_v1_record(*record);
    auto b = v1::validate_v1_record(other);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    const CanonicalMergeRecord canonical = CanonicalMergeRecord::from(std::move(*a));
    EXPECT_EQ(canonical, CanonicalMergeRecord::from(std::move(*b)));
    EXPECT_EQ(canonical.common.merge_id, "merge-1");
    EXPECT_EQ(canonical.common.participants, record->participants);
    ASSERT_NE(canonical.installed.v1, nullptr);
    // The fixture sets nothing specific to v1, so that part must equal a default state while its
    // pointer is still set.
    EXPECT_EQ(*canonical.installed.v1, CanonicalV1State{});
}

}  // namespace
}  // namespace qvt::merge_record
