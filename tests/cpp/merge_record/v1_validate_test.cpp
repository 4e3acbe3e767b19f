/*
 * Checks how merge records are decoded and validated, mostly through tables whose rows pair an
 * input with its expected verdict or exact message. Records run either from a parsed tree through
 * deserialization into validation, or as YAML bytes through the whole decoding entry, while
 * smaller tests call the branch, message, identifier and signature checks directly. The
 * integration tests build a participant row and an action that agrees with it, then vary the
 * action or the row to see which alternative or refusal results. The accepted-workspace test puts
 * a hand-built workspace into the valid record and edits it anew for each case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "merge_record/compatibility_errors.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/integration/intent.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "model/error.hpp"
#include "v1_validate_support.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::edited_record;
using test::parse_data;
using test::text_of;

TEST(V1Validate, ValidRecordPassesUnchanged) {
    auto record = MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
    ASSERT_TRUE(record.has_value()) << record.error().message;
    // The validator takes the record by move, so the comparison needs a copy made beforehand.
    const MergeOperationRecordV1 copy = *record;
    auto validated = validate_v1_record(std::move(*record));
    ASSERT_TRUE(validated.has_value()) << validated.error().message();
    EXPECT_EQ(validated->record(), copy);
}

// The names are looked up by variant index, so their order must follow the alternatives of
// `RecordDecodeError::value`; an alternative added there needs its name at the same position here.
std::string_view stage_name(const RecordDecodeError& error) {
    constexpr std::string_view names[] = {"raw", "header", "body", "validation", "unknown_fields"};
    return names[error.value.index()];
}

// Each case is a record file (a base record of the data folder with the case's edits, or the
// case's own text) read through the decoding entry as the open record merge-1: a refusal must
// come from the stage the table names, with its code and message exactly; an `ok` case must
// decode.
TEST(V1Validate, CaseTable) {
    // The path is handed to the error conversion as context; the bytes to decode are built in
    // memory.
    const std::filesystem::path path = "/w/.qvt/merge/merge-1.yaml";
    const yaml::Value table = parse_data("invalid_records.yaml");
    const yaml::Value* cases = table.find("cases");
    ASSERT_NE(cases, nullptr);
    ASSERT_FALSE(cases->items.empty());
    // Parsed bases are kept by file name, so cases that share a base parse it once.
    // `edited_record` works on a copy, which leaves the kept tree unedited for the next case.
    std::map<std::string, yaml::Value> bases;
    for (const yaml::Value& c : cases->items) {
        SCOPED_TRACE(text_of(c, "name"));
        std::string bytes = text_of(c, "text");
        // The key's presence decides, not whether `bytes` is empty, so a case can supply an empty
        // file as its text.
        if (c.find("text") == nullptr) {
            std::string base_name = text_of(c, "base");
            if (base_name.empty()) {
                base_name = "valid_executing.yaml";
            }
            if (!bases.contains(base_name)) {
                bases.emplace(base_name, parse_data(base_name));
            }
            // Rendering the edited tree back to YAML sends the case through the same byte-level
            // entry as a case with its own text.
            auto rendered = yaml::emit_value(edited_record(bases.at(base_name), c));
            ASSERT_TRUE(rendered.has_value());
            bytes = *rendered;
        }
        auto decoded = decode_production_v1(bytes);
        const std::string stage = text_of(c, "stage");
        if (stage == "ok") {
            // gtest evaluates the streamed operands only when the check fails, so `error()` is not
            // read on a record that decoded.
            EXPECT_TRUE(decoded.has_value())
                << stage_name(decoded.error()) << ": "
                << compatibility_errors::decode_error(path, "merge-1", false, decoded.error()).message();
            continue;
        }
        if (decoded) {
            // A decoded record has no error to compare; recording the failure and moving on lets
            // the remaining cases run.
            ADD_FAILURE() << "decoded, expected " << text_of(c, "message");
            continue;
        }
        EXPECT_EQ(stage_name(decoded.error()), stage);
        const model::ModelError error = compatibility_errors::decode_error(path, "merge-1", false, decoded.error());
        EXPECT_EQ(model::error_code_yaml_name(error.code()), text_of(c, "code"));
        EXPECT_EQ(error.message(), text_of(c, "message"));
        // The refusals in the table are about the record as a whole, so the converted error must
        // not point at a member.
        EXPECT_FALSE(error.member_id().has_value());
        EXPECT_FALSE(error.member_path().has_value());
    }
}

TEST(V1Validate, CanonicalShortBranch) {
    // The dot and `.lock` rules hold for each part between slashes: `x.lock/y` and `a/.b` are
    // refused although the whole name neither ends in `.lock` nor starts with a dot.
    // `refs/heads/main` is refused because a full ref name is not the short form.
    for (const char* refused :
         {"",    "refs/heads/main", "-x",       "a/",  "a.", "/a",  "a..b", "a@{1}", "a b", "a//b", "a/.b",
          ".a",  "feature.lock",    "x.lock/y", "a~1", "a^", "a:b", "a?",   "a*",    "a[b", "a\\b", "a\x7f",
          "a\tb"}) {
        EXPECT_FALSE(is_canonical_short_branch(refused)) << refused;
    }
    // These are near misses of the refused names: `.lock` counts only at the end of a part, so
    // `a.lockx` passes, and `@` passes when no brace follows it. The two bytes after `caf` are
    // UTF-8 above 0x7f and are accepted, while 0x7f itself is refused above.
    for (const char* accepted : {"main", "feature/x", "release-1.2", "a.lockx", "caf\xc3\xa9", "a@b"}) {
        EXPECT_TRUE(is_canonical_short_branch(accepted)) << accepted;
    }
}

TEST(V1Validate, CommitMessageForm) {
    MergeOperationRecordV1 record;
    record.merge_id = "m_1";
    record.operation_id = "op_1";
    // The ids repeat those set on the record, because the check compares the trailer with the
    // record's own ids. The two leading newlines make the blank line between body and trailer.
    const std::string trailer = "\n\nQVT-Merge-ID: m_1\nQVT-Operation-ID: op_1";
    struct MessageCase {
        std::string message;
        bool ok;
    };
    // An accepted message is a non-blank body followed by exactly this trailer, with nothing after
    // it. A body ending in a newline is refused, since `Merge x\n` plus the trailer puts three
    // newlines in a row. Carriage return and NUL are refused, yet the control byte 0x01 passes.
    // The explicit length 7 keeps the text behind the embedded NUL, which a plain literal
    // conversion would cut to `Merge`. The last row has a well-formed trailer that names another
    // merge id.
    const MessageCase cases[] = {
        {"Merge x" + trailer, true},
        {"Merge x\n\nwith a longer body\x01" + trailer, true},
        {"Merge x" + trailer + "\n", false},
        {"Merge x\r\nmore" + trailer, false},
        {std::string("Merge\0x", 7) + trailer, false},
        {"Merge x\n" + trailer, false},
        {" \t" + trailer, false},
        {trailer, false},
        {"Merge x\n\nQVT-Merge-ID: m_2\nQVT-Operation-ID: op_1", false},
    };
    for (const MessageCase& c : cases) {
        auto checked = validate_commit_message(record, c.message);
        EXPECT_EQ(checked.has_value(), c.ok) << c.message;
        if (!checked) {
            EXPECT_EQ(checked.error().message(),
                      "merge record 'm_1' is unreadable: participant commit message is not canonical");
        }
    }
}

TEST(V1Validate, IdentifierForms) {
    MergeOperationRecordV1 record;
    record.merge_id = "m";
    EXPECT_TRUE(validate_portable_id(record, "workspace_id", "ws_", "ws_a").has_value());
    // In order: the prefix with nothing after it, a slash, a non-ASCII letter, a prefix without
    // its underscore, and a wrong prefix.
    for (const char* refused : {"ws_", "ws_a/b", "ws_\xc3\xa9", "wsa", "xs_a"}) {
        auto checked = validate_portable_id(record, "workspace_id", "ws_", refused);
        ASSERT_FALSE(checked.has_value()) << refused;
        EXPECT_EQ(checked.error().message(),
                  "merge record 'm' is unreadable: workspace_id is not a portable ws_ identifier");
    }
    const std::string lower40(40, 'a');
    // Object ids may be 40 or 64 characters long and nothing between, so one character more or
    // less than 40 fails, as do uppercase digits.
    EXPECT_TRUE(is_lower_object_id(lower40));
    EXPECT_TRUE(is_lower_object_id(std::string(64, '0')));
    EXPECT_FALSE(is_lower_object_id(std::string(40, 'A')));
    EXPECT_FALSE(is_lower_object_id(std::string(41, 'a')));
    EXPECT_FALSE(is_lower_object_id(std::string(39, 'a')));
    // A SHA-256 digest has 64 hex digits, so a valid 40-digit object id must not pass as one.
    EXPECT_FALSE(is_lower_sha256(lower40));
    // `@root` is accepted only as the whole word; other targets need a member id, for which the
    // bare prefix `mem_` is not enough.
    EXPECT_TRUE(validate_target_id(record, "t", "@root").has_value());
    EXPECT_FALSE(validate_target_id(record, "t", "@roots").has_value());
    EXPECT_FALSE(validate_target_id(record, "t", "mem_").has_value());
    // An absent digest is valid; the optional form does not demand a value.
    EXPECT_TRUE(validate_optional_sha256(record, "t", std::nullopt).has_value());
}

TEST(V1Validate, SignatureBounds) {
    struct SignatureCase {
        PendingGitSignature signature;
        bool ok;
    };
    // The offset limit is inclusive at 1440 minutes, one full day, in both directions; 1441 fails
    // on either side. Name and email must not hold line breaks or NUL, and a blank name counts as
    // missing, but the control byte 0x01 is accepted. The NUL case passes its length, 3, because
    // the literal would otherwise end after `A`.
    const SignatureCase cases[] = {
        {{"Ann", "a@x", 0, 1440, {}}, true},
        {{"Ann", "a@x", 0, -1440, {}}, true},
        {{"Ann\x01", "a@x", 0, 0, {}}, true},
        {{"Ann", "a@x", 0, 1441, {}}, false},
        {{"Ann", "a@x", 0, -1441, {}}, false},
        {{" ", "a@x", 0, 0, {}}, false},
        {{"Ann", "a\nx", 0, 0, {}}, false},
        {{"Ann\r", "a@x", 0, 0, {}}, false},
        {{std::string("A\0n", 3), "a@x", 0, 0, {}}, false},
    };
    for (const SignatureCase& c : cases) {
        EXPECT_EQ(valid_signature(c.signature), c.ok) << c.signature.name << " " << c.signature.timezone_offset_minutes;
    }
}

}  // namespace
}  // namespace qvt::merge_record::v1

namespace qvt::merge_record::integration {
namespace {

// The two commits differ, so comparing an action against the wrong one of them would be noticed.
v1::MergeParticipantRecord frozen_row() {
    v1::MergeParticipantRecord row;
    row.target_branch = "main";
    row.before_commit = std::string(40, 'a');
    row.source_commit = std::string(40, 'b');
    row.commit_message = "Merge";
    return row;
}

// Copies the four frozen inputs from the row, so the result agrees with it until a test changes
// something. The expected result and commit spec are left for the caller to set.
v1::PendingMergeAction action_for(const v1::MergeParticipantRecord& row, v1::PendingMergeActionKind kind) {
    v1::PendingMergeAction action;
    action.kind = kind;
    action.target_branch = row.target_branch;
    action.before_commit = row.before_commit;
    action.source_commit = row.source_commit;
    action.commit_message = row.commit_message;
    return action;
}

TEST(DecodeForParticipant, ResultClasses) {
    using K = v1::PendingMergeActionKind;
    using R = v1::PendingMergeExpectedResult;
    const v1::MergeParticipantRecord row = frozen_row();
    v1::PendingCommitSpec spec;
    spec.tree_oid = std::string(40, 'c');
    struct Case {
        K kind;
        std::optional<R> result;
        bool with_spec;
        int variant;  // index in PreparedIntegration::value; -1: refused
    };
    // An expected result may be missing where the kind allows a single outcome: up-to-date and
    // fast-forward still decode. A true merge can end in a conflict (2) or a commit (3), so
    // without a result it is refused. A commit spec has to come with the Commit result: TrueMerge
    // with Commit decodes to 3 with a spec and is refused without one, and a spec beside
    // ExpectedConflict is refused too.
    const Case cases[] = {
        {K::VerifyUpToDate, R::Unchanged, false, 0},
        {K::VerifyUpToDate, std::nullopt, false, 0},
        {K::VerifyUpToDate, R::Unchanged, true, -1},
        {K::FastForward, std::nullopt, false, 1},
        {K::FastForward, R::FastForward, false, 1},
        {K::FastForward, R::Commit, false, -1},
        {K::TrueMerge, R::ExpectedConflict, false, 2},
        {K::TrueMerge, R::ExpectedConflict, true, -1},
        {K::TrueMerge, R::Commit, true, 3},
        {K::TrueMerge, R::Commit, false, -1},
        {K::TrueMerge, std::nullopt, false, -1},
        {K::ResolveConflict, R::Commit, true, 4},
        {K::ResolveConflict, R::Commit, false, -1},
        {K::ResolveConflict, R::ExpectedConflict, true, -1},
    };
    for (const Case& c : cases) {
        // Packs the case into one number: kind in the hundreds, result in the tens, spec in the
        // units. A missing result shows as 9, so a number ending in 90 means no result and no
        // spec.
        SCOPED_TRACE(static_cast<int>(c.kind) * 100 + (c.result ? static_cast<int>(*c.result) : 9) * 10 + c.with_spec);
        v1::PendingMergeAction action = action_for(row, c.kind);
        action.expected_result = c.result;
        if (c.with_spec) {
            action.commit_spec = spec;
        }
        auto decoded = decode_for_participant(action, row);
        if (c.variant < 0) {
            ASSERT_FALSE(decoded.has_value());
            // Each refused row agrees with the participant row on its inputs, so the error must be
            // about the result and not about mismatched inputs.
            EXPECT_EQ(decoded.error(), intent_incomplete_result);
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(static_cast<int>(decoded->value.index()), c.variant);
        // The decoded intent must equal the one derived from the participant row, whichever
        // alternative was chosen.
        EXPECT_EQ(decoded->intent, IntegrationIntent::from_record(row));
        if (const auto* commit = std::get_if<PreparedIntegration::MergeCommit>(&decoded->value)) {
            EXPECT_EQ(commit->commit, spec);
        }
    }
}

TEST(DecodeForParticipant, FrozenInputs) {
    const v1::MergeParticipantRecord row = frozen_row();
    const v1::PendingMergeAction good = action_for(row, v1::PendingMergeActionKind::FastForward);
    // The four members share one type, which lets a single loop over member pointers alter them in
    // turn. Each round starts from the good action, so exactly one field differs from the row.
    for (auto field : {&v1::PendingMergeAction::target_branch, &v1::PendingMergeAction::before_commit,
                       &v1::PendingMergeAction::source_commit, &v1::PendingMergeAction::commit_message}) {
        v1::PendingMergeAction action = good;
        action.*field += "x";
        auto decoded = decode_for_participant(action, row);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), intent_inputs_mismatch);
    }
    // A row that carries a merge head must agree with its source commit. The action stays the good
    // one throughout, so the 40 `d` characters against a source of 40 `b` characters are the sole
    // cause of the refusal; setting the head to the source commit makes the same action decode.
    v1::MergeParticipantRecord conflicted = row;
    conflicted.expected_merge_head = std::string(40, 'd');
    auto decoded = decode_for_participant(good, conflicted);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), intent_merge_head_mismatch);
    conflicted.expected_merge_head = row.source_commit;
    EXPECT_TRUE(decode_for_participant(good, conflicted).has_value());
}

}  // namespace
}  // namespace qvt::merge_record::integration

namespace qvt::merge_record::v1 {
namespace {

// Used for both the selected and the unselected member below, so each lock member check starts
// from valid values.
AcceptedLockMemberV1 lock_member() {
    AcceptedLockMemberV1 member;
    member.path = "apps/a";
    member.source_id = "src_a";
    member.commit = std::string(40, 'c');
    member.branch = "develop";
    return member;
}

AcceptedWorkspaceV1 accepted_workspace() {
    // 64 lowercase hex digits, the shape that the digest checks require.
    const std::string digest(64, 'e');
    AcceptedWorkspaceV1 accepted;
    accepted.operation_baseline_lock_sha256 = digest;
    accepted.metadata_base.manifest_sha256 = digest;
    accepted.metadata_base.lock_sha256 = digest;
    accepted.lock.sha256 = digest;
    // One member for each form of audit row, so that the cases can reach a lock member inside a
    // selected row as well as one inside an unselected row.
    accepted.member_audit["mem_a"].value = MemberAcceptanceV1::Selected{
        {"develop", std::string(40, 'c'), std::string(40, 'f')}, {"develop", std::string(40, 'f')}, lock_member()};
    accepted.member_audit["mem_b"].value = MemberAcceptanceV1::UnselectedPresent{lock_member()};
    accepted.member_audit["mem_c"].value = MemberAcceptanceV1::Absent{};
    return accepted;
}

// The accepted workspace and the publication root's evidence rows are checked field by field in
// the common pass, before any pass that reads them as a whole.
TEST(V1Validate, AcceptedWorkspaceFields) {
    using Edit = std::function<void(MergeOperationRecordV1&)>;
    // The explicit reference return type matters: with a deduced type the lambda would return a
    // copy, and the edits would never reach the record. `at` and `std::get` throw if the fixture
    // no longer has `mem_a` as a selected member.
    const auto selected = [](MergeOperationRecordV1& r) -> MemberAcceptanceV1::Selected& {
        return std::get<MemberAcceptanceV1::Selected>(r.accepted_workspace->member_audit.at("mem_a").value);
    };
    const auto unselected = [](MergeOperationRecordV1& r) -> AcceptedLockMemberV1& {
        return std::get<MemberAcceptanceV1::UnselectedPresent>(r.accepted_workspace->member_audit.at("mem_b").value)
            .lock_member;
    };
    struct FieldCase {
        Edit edit;
        const char* detail;  // none: accepted
    };
    // The first row edits nothing and proves the fixture itself valid, so each later refusal comes
    // from its own edit. The digest rows try an uppercase letter, an empty text, 63 digits, and 40
    // digits, which would do for an object id. Rows that use `selected` or `unselected` capture by
    // reference.
    const FieldCase cases[] = {
        {[](auto&) {}, nullptr},
        {[](auto& r) { r.accepted_workspace->operation_baseline_lock_sha256 = "E"; },
         "accepted_workspace.operation_baseline_lock_sha256 is not a lowercase SHA-256"},
        {[](auto& r) { r.accepted_workspace->metadata_base.manifest_sha256.clear(); },
         "accepted_workspace.metadata_base.manifest_sha256 is not a lowercase SHA-256"},
        {[](auto& r) { r.accepted_workspace->metadata_base.lock_sha256.pop_back(); },
         "accepted_workspace.metadata_base.lock_sha256 is not a lowercase SHA-256"},
        {[](auto& r) { r.accepted_workspace->lock.sha256 = std::string(40, 'e'); },
         "accepted_workspace.lock.sha256 is not a lowercase SHA-256"},
        {[](auto& r) { r.accepted_workspace->member_audit["mem"].value = MemberAcceptanceV1::Absent{}; },
         "accepted member id is not a portable mem_ identifier"},
        {[&](auto& r) { selected(r).integration.branch = "refs/heads/develop"; },
         "accepted integration branch is not a canonical short local branch"},
        {[&](auto& r) { selected(r).integration.before_commit = "HEAD"; },
         "accepted before commit is not a lowercase Git object id"},
        {[&](auto& r) { selected(r).integration.resulting_commit.clear(); },
         "accepted resulting commit is not a lowercase Git object id"},
        {[&](auto& r) { selected(r).final_checkout.branch = "a..b"; },
         "accepted checkout branch is not a canonical short local branch"},
        {[&](auto& r) { selected(r).final_checkout.commit = std::string(40, 'F'); },
         "accepted checkout commit is not a lowercase Git object id"},
        {[&](auto& r) { selected(r).lock_member.path = "../a"; },
         "accepted lock member path is invalid: member path escapes the workspace"},
        {[&](auto& r) { unselected(r).source_id = "src_"; },
         "accepted lock member source_id is not a portable src_ identifier"},
        {[&](auto& r) { unselected(r).commit = "c"; }, "accepted lock member commit is not a lowercase Git object id"},
        {[&](auto& r) { unselected(r).branch = "-x"; },
         "accepted lock member branch is not a canonical short local branch"},
        {[](auto& r) {
             // The progress object has to be created before evidence can be appended to it. A
             // stash id of one space is reported as empty, so blank text does not count as an id.
             r.publication = PublicationProgress{};
             r.publication->root_preservation.push_back(
                 PreservationEvidence{std::nullopt, std::nullopt, " ", std::nullopt, std::nullopt, std::nullopt});
         },
         "preservation stash id is empty"},
        {[](auto& r) {
             // `abc` consists of hex digits but is too short for an object id, so the backup
             // commit is refused.
             r.publication = PublicationProgress{};
             r.publication->root_preservation.push_back(
                 PreservationEvidence{"refs/x", "abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
         },
         "preservation backup commit is not a lowercase Git object id"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // The record is parsed anew in each round, so an edit cannot leak into the next case.
        auto record = MergeOperationRecordV1::deserialize(parse_data("valid_executing.yaml"));
        ASSERT_TRUE(record.has_value()) << record.error().message;
        // Must come before the edit, which dereferences the optional workspace.
        record->accepted_workspace = accepted_workspace();
        cases[i].edit(*record);
        // Calling the common pass directly keeps the test on field forms; the made-up members need
        // not match the participants in the data file.
        auto checked = validate_common_v1_record(*record);
        if (cases[i].detail == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code(), model::ErrorCode::MergeRecordUnreadable);
        // The full text is compared, so a different field failing first would show up as a wrong
        // detail.
        EXPECT_EQ(checked.error().message(), std::string("merge record 'merge-1' is unreadable: ") + cases[i].detail);
    }
}

}  // namespace
}  // namespace qvt::merge_record::v1
