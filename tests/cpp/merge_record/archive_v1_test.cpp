// Archived v1 records read in full, the cleanup worklist every archived read derives, and the
// refusals of the archived reading, one per stage.

#include <gtest/gtest.h>

#include <string>

#include "archive_support.hpp"
#include "merge_record/archive/cleanup.hpp"
#include "merge_record/archive/common.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/archive/v1_project.hpp"

namespace qvt::merge_record::archive {
namespace {

using namespace test;

// Edits are made on the parsed tree but judged from text: the tree is written out again, so an
// edited archive goes through the same reading from raw bytes as a stored one.
model::Result<ValidatedArchivedRecord> decode_tree(const yaml::Value& tree, std::string_view merge_id) {
    return decode_archived(text_of_tree(tree), merge_id);
}

// Hashes and embedded lock texts are compared with the tree of the same file, so the fixture stays
// their one source. Ids, kinds and counts are spelled out here, because they show what the
// projection makes of the file.
TEST(ArchivedV1, CompletedArchiveProjectsItsAcceptedWorkspace) {
    const yaml::Value tree = archive_tree("v1_completed.yaml");
    const auto decoded = decode_archived(archive_text("v1_completed.yaml"), "merge-done");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->projection.record_version, 1U);
    EXPECT_EQ(decoded->projection.outcome, ArchivedOutcome::Completed);
    // std::get throws on the wrong alternative, so the variant is asserted first and a wrong
    // acceptance ends the test with a readable failure.
    ASSERT_TRUE(std::holds_alternative<V1Accepted>(decoded->projection.acceptance));
    const auto& accepted = std::get<V1Accepted>(decoded->projection.acceptance);
    // The fixture has to keep every key looked up from here on, since the pointers that find
    // returns are dereferenced directly.
    const yaml::Value& section = *tree.find("accepted_workspace");
    EXPECT_EQ(accepted.operation_baseline_lock_sha256, section.find("operation_baseline_lock_sha256")->string);
    // An archive may accept a workspace without any selected root commit; that has to arrive as an
    // empty optional, not as an empty string.
    EXPECT_FALSE(accepted.metadata_base.selected_root_commit.has_value());
    EXPECT_EQ(accepted.metadata_base.lock_exact_yaml, section.find("metadata_base")->find("lock_exact_yaml")->string);
    EXPECT_EQ(accepted.lock_exact_yaml, section.find("lock")->find("exact_yaml")->string);
    EXPECT_EQ(accepted.lock_sha256, section.find("lock")->find("sha256")->string);
    // Written mem_b first; projected in member-id order.
    ASSERT_EQ(accepted.members.size(), 2U);
    EXPECT_EQ(accepted.members[0].member_id, "mem_a");
    EXPECT_EQ(accepted.members[1].member_id, "mem_b");
    EXPECT_EQ(accepted.members[1].kind, AcceptedMemberKind::Selected);
    // The lock member is optional for an accepted member, so its presence is asserted before the
    // fields behind it are read.
    ASSERT_TRUE(accepted.members[1].lock_member.has_value());
    EXPECT_EQ(accepted.members[1].lock_member->source_kind, records::ArtifactSourceKind::Local);
    // A local source has no upstream, and the projection keeps that as absent.
    EXPECT_FALSE(accepted.members[1].lock_member->upstream.has_value());
    EXPECT_EQ(accepted.root.base_kind, RootBaseKind::BornAttached);
    EXPECT_EQ(accepted.root.publication_branch, "main");
    EXPECT_EQ(decoded->rows.counts.up_to_date, 2);
    EXPECT_TRUE(decoded->drifts.empty());
    // The same bytes go through the check that builds no rows. Both routes must give an equal
    // projection, or callers would see a different outcome depending on the one they chose.
    const auto checked = check_archived(archive_text("v1_completed.yaml"), "merge-done");
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->projection, decoded->projection);
}

// Keys this reader does not know are tolerated at three depths: the record itself, one participant
// row and the baseline block. The three values also differ in type (string, number, empty
// sequence), so tolerance does not hang on the shape of the value.
TEST(ArchivedV1, FieldsOfANewerWriterAreReadPast) {
    yaml::Value tree = archive_tree("v1_completed.yaml");
    set_path(tree, "future_root_key", yaml::Value::of_string("kept"));
    set_path(tree, "participants/mem_a/future_row_key", yaml::Value::of_unsigned(7));
    set_path(tree, "baseline/future_baseline_key", yaml::Value::sequence());
    const auto decoded = decode_tree(tree, "merge-done");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // The unknown keys must not cost the archive its acceptance either: it still projects as an
    // accepted v1 workspace.
    EXPECT_TRUE(std::holds_alternative<V1Accepted>(decoded->projection.acceptance));
}

// Outcome and acceptance are separate results. An aborted merge that holds no accepted workspace
// is still a readable archive, and its missing acceptance is a variant alternative of its own, not
// an error.
TEST(ArchivedV1, AbortedArchiveWithoutAcceptanceAcceptsNothing) {
    const auto decoded = decode_archived(archive_text("v1_aborted.yaml"), "merge-aborted");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->projection.outcome, ArchivedOutcome::Aborted);
    EXPECT_TRUE(std::holds_alternative<NotAccepted>(decoded->projection.acceptance));
    EXPECT_EQ(decoded->rows.counts.aborted, 2);
}

// One archive is read by three routes: the full decode, the check from text and the check from a
// view parsed beforehand. Worklist and projection must agree between them, as cleanup may start
// from any of the three.
TEST(ArchivedV1, BackupRefEvidenceBecomesTheWorklist) {
    const auto decoded = decode_archived(archive_text("v1_aborted_backup_ref.yaml"), "merge-kept");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_EQ(decoded->cleanup.backup_refs.size(), 1U);
    // The ref is built from the merge id and the owner: merge-kept and mem_a give
    // refs/qvt/merge/merge-kept/mem_a/head. The entry also carries the member's path and the
    // commit the ref is expected to hold.
    EXPECT_EQ(decoded->cleanup.backup_refs[0],
              (ArchivedBackupRefOwner{"mem_a", "apps/a", "refs/qvt/merge/merge-kept/mem_a/head", std::string(40, 'f')}));
    EXPECT_FALSE(decoded->cleanup.has_preservation_stash);
    const auto checked = check_archived(archive_text("v1_aborted_backup_ref.yaml"), "merge-kept");
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->cleanup, decoded->cleanup);
    EXPECT_EQ(checked->projection, decoded->projection);
    // The view lets a caller that has already parsed the archive check it without handing over the
    // text a second time.
    const auto view = decode_archived_common(archive_text("v1_aborted_backup_ref.yaml"));
    ASSERT_TRUE(view.has_value());
    const auto from_view = check_archived(*view, "merge-kept");
    ASSERT_TRUE(from_view.has_value()) << from_view.error().message();
    EXPECT_EQ(from_view->cleanup, decoded->cleanup);
    EXPECT_EQ(from_view->projection, decoded->projection);
    // Only the full decode offers rows. The list is optional as a whole, so its presence and its
    // size are both asserted before the first entry is read.
    ASSERT_TRUE(decoded->rows.preservations.has_value());
    ASSERT_EQ(decoded->rows.preservations->size(), 1U);
    EXPECT_EQ((*decoded->rows.preservations)[0].backup_ref, "refs/qvt/merge/merge-kept/mem_a/head");
}

// One refused archive with the error it must give. An empty message stands for the shared
// "contradictory" text, which the loop completes with the merge id; an empty context means that
// the error must carry none. The merge_id is the one the caller asks for, which may differ from
// the one inside the bytes.
struct ReadRefusal {
    const char* name;
    // Held as an owning string, because most rows are built at run time from an edited fixture and
    // no other object keeps that text alive.
    std::string bytes;
    const char* merge_id;
    model::ErrorCode code;
    const char* message;
    std::optional<std::pair<std::string, std::uint32_t>> context;  // schema, version
};

// The edit is a plain function pointer, so only lambdas without captures fit. Each call parses the
// fixture anew, which keeps the edit of one case out of the next.
std::string edited(const char* file, void (*edit)(yaml::Value&)) {
    yaml::Value tree = archive_tree(file);
    edit(tree);
    return text_of_tree(tree);
}

// The cases run from the outside in: YAML, header, supported version, body, merge id, terminal
// state, validation, acceptance and finally the cleanup evidence. From the moment schema and
// version are both known, the error carries them as context; the first two cases fail before that
// point and carry none.
TEST(ArchivedV1, EveryReadStageRefusesWithItsCode) {
    // Starts with a space because the loop puts it straight after the quoted id, as in 'm1' is
    // unreadable.
    const std::string contradictory = " is unreadable: archive envelope or terminal state is contradictory";
    const std::pair<std::string, std::uint32_t> v1_context{"qvt.merge-operation/v1", 1};
    const ReadRefusal cases[] = {
        {"not YAML", "schema: [unclosed", "m1", model::ErrorCode::ArchivedRecordUnreadable, "", std::nullopt},
        {"no header", "merge_id: m1\n", "m1", model::ErrorCode::ArchivedRecordUnreadable, "", std::nullopt},
        {"recognised schema with another version", "schema: qvt.merge-operation/v1\nrecord_schema_version: 2\n", "m1",
         model::ErrorCode::ArchivedRecordUnreadable, "", std::pair<std::string, std::uint32_t>{"qvt.merge-operation/v1", 2}},
        {"newer schema", "schema: qvt.merge-operation/v3\nrecord_schema_version: 3\n", "m1",
         model::ErrorCode::UnsupportedRecordVersion,
         "merge record 'm1' uses schema 'qvt.merge-operation/v3' version 3, which requires A3 (v3 snapshot source); "
         "use a compatible newer QVT",
         std::pair<std::string, std::uint32_t>{"qvt.merge-operation/v3", 3}},
        {"body that does not read", edited("v1_aborted.yaml", [](yaml::Value& t) { unset_path(t, "participants"); }),
         "merge-aborted", model::ErrorCode::ArchivedRecordUnreadable, "", v1_context},
        {"archive naming another merge", archive_text("v1_aborted.yaml"), "merge-other",
         model::ErrorCode::ArchivedRecordUnreadable, "", v1_context},
        {"state that is not terminal",
         edited("v1_aborted.yaml",
                [](yaml::Value& t) {
                    // The rows go back to planned together with the operation, so the record does
                    // not pair a running merge with participants of an ended one.
                    set_path(t, "state", yaml::Value::of_string("executing"));
                    set_path(t, "participants/mem_a/state", yaml::Value::of_string("planned"));
                    set_path(t, "participants/mem_b/state", yaml::Value::of_string("planned"));
                }),
         "merge-aborted", model::ErrorCode::ArchivedRecordUnreadable, "", v1_context},
        {"validation failure",
         edited("v1_aborted.yaml",
                [](yaml::Value& t) { set_path(t, "participants/mem_a/state", yaml::Value::of_string("merged")); }),
         "merge-aborted", model::ErrorCode::ArchivedRecordUnreadable, "", v1_context},
        {"completed without accepted workspace",
         edited("v1_completed.yaml", [](yaml::Value& t) { unset_path(t, "accepted_workspace"); unset_path(t, "publication"); }),
         "merge-done", model::ErrorCode::ArchivedRecordUnreadable, "", v1_context},
        {"legacy backup ref of another merge",
         edited("v0_aborted.yaml",
                [](yaml::Value& t) {
                    // The row is well formed, with a ref and a full-length commit, but the ref
                    // names the merge "other" while the archive belongs to legacy-aborted. That
                    // gets the namespace message instead of the shared one.
                    yaml::Value row = yaml::Value::mapping();
                    row.add("backup_ref", yaml::Value::of_string("refs/qvt/merge/other/mem_a/head"));
                    row.add("backup_commit", yaml::Value::of_string(std::string(40, 'f')));
                    yaml::Value rows = yaml::Value::sequence();
                    rows.items.push_back(std::move(row));
                    set_path(t, "participants/mem_a/preservation", std::move(rows));
                }),
         "legacy-aborted", model::ErrorCode::ArchivedRecordUnreadable,
         "archived merge record 'legacy-aborted' is unreadable: archive preservation ref is outside the canonical "
         "merge-owned namespace",
         std::pair<std::string, std::uint32_t>{"qvt.merge-operation/v0", 0}},
    };
    for (const ReadRefusal& c : cases) {
        const auto decoded = decode_archived(c.bytes, c.merge_id);
        // Asserted, not expected: reading error() from a result that holds a value is undefined,
        // so the test has to stop here. The case name in each message tells which row failed.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        const model::ModelError& error = decoded.error();
        EXPECT_EQ(error.code(), c.code) << c.name;
        // For an empty message and the id m1 this gives "archived merge record 'm1' is unreadable:
        // ..." with the shared reason at the end.
        const std::string expected =
            std::string(c.message).empty() ? "archived merge record '" + std::string(c.merge_id) + "'" + contradictory
                                           : std::string(c.message);
        EXPECT_EQ(error.message(), expected) << c.name;
        // No archived refusal names a member, even where the edit sits in the row of mem_a.
        EXPECT_FALSE(error.member_id().has_value()) << c.name;
        if (c.context) {
            ASSERT_TRUE(error.record_context().has_value()) << c.name;
            // The context holds the id that was asked for. In the case read as merge-other the
            // bytes belong to merge-aborted, yet merge-other is expected here.
            EXPECT_EQ(error.record_context()->merge_id, c.merge_id) << c.name;
            EXPECT_EQ(error.record_context()->schema, c.context->first) << c.name;
            EXPECT_EQ(error.record_context()->record_schema_version, c.context->second) << c.name;
        } else {
            EXPECT_FALSE(error.record_context().has_value()) << c.name;
        }
        // The reading without rows refuses alike.
        const auto checked = check_archived(c.bytes, c.merge_id);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().code(), error.code()) << c.name;
        EXPECT_EQ(checked.error().message(), error.message()) << c.name;
        EXPECT_EQ(checked.error().record_context(), error.record_context()) << c.name;
        // And so does the check of an archive already parsed, wherever the light reading passes.
        if (const auto view = decode_archived_common(c.bytes)) {
            // Passing the light reading is no acceptance: the view must still be refused, with the
            // same message and context as the text.
            const auto from_view = check_archived(*view, c.merge_id);
            ASSERT_FALSE(from_view.has_value()) << c.name;
            EXPECT_EQ(from_view.error().message(), error.message()) << c.name;
            EXPECT_EQ(from_view.error().record_context(), error.record_context()) << c.name;
        }
    }
}

// ---- cleanup worklist ----

v0::MergeOperationRecordV0 evidence_record() {
    // A minimal legacy record with two members and the root, none of them holding evidence. The
    // cleanup tests add just the rows they are about, so whatever a worklist contains comes from
    // those rows.
    v0::MergeOperationRecordV0 record;
    record.merge_id = "m1";
    v1::MergeParticipantRecord member;
    member.path = "apps/a";
    record.participants.emplace("mem_a", member);
    // emplace copied the row, so the object can be reused; mem_a keeps apps/a.
    member.path = "libs/b";
    record.participants.emplace("mem_b", member);
    v1::MergeParticipantRecord root;
    root.path = ".";
    root.target_kind = v1::MergeTargetKind::Root;
    record.participants.emplace("@root", root);
    return record;
}

// Ref and commit are filled together because evidence with only one of them is refused. The
// default commit is 40 lowercase hex digits.
v1::PreservationEvidence backup(std::string ref, std::string commit = std::string(40, 'a')) {
    v1::PreservationEvidence row;
    row.backup_ref = std::move(ref);
    row.backup_commit = std::move(commit);
    return row;
}

// Rows are set as mem_b, mem_a, @root and must come out as @root, mem_a, mem_b: '@' sorts before
// the letters. The root's key is @root, but its ref uses the segment root.
TEST(CleanupWorklist, OwnersInIdentifierOrderAndTheRootSegment) {
    v0::MergeOperationRecordV0 record = evidence_record();
    record.participants["mem_b"].preservation = {backup("refs/qvt/merge/m1/mem_b/head")};
    record.participants["mem_a"].preservation = {backup("refs/qvt/merge/m1/mem_a/head")};
    // Commits of 64 hex digits are accepted just like those of 40.
    record.participants["@root"].preservation = {backup("refs/qvt/merge/m1/root/head", std::string(64, 'f'))};
    const auto worklist = cleanup_from_v0(record);
    ASSERT_TRUE(worklist.has_value());
    ASSERT_EQ(worklist->backup_refs.size(), 3U);
    EXPECT_EQ(worklist->backup_refs[0].owner, "@root");
    EXPECT_EQ(worklist->backup_refs[1].owner, "mem_a");
    EXPECT_EQ(worklist->backup_refs[2].owner, "mem_b");
    EXPECT_FALSE(worklist->has_preservation_stash);
    // A record without evidence gives an empty worklist, which is a success and not a failure.
    EXPECT_TRUE(cleanup_from_v0(evidence_record())->backup_refs.empty());
}

TEST(CleanupWorklist, MalformedRowsAreRefused) {
    // Builds a fresh record for each case. The owner should be one of the three ids in
    // evidence_record, since the subscript would otherwise insert a new, empty participant.
    const auto with_row = [](v1::PreservationEvidence row, std::string owner = "mem_a") {
        v0::MergeOperationRecordV0 record = evidence_record();
        record.participants[owner].preservation = {std::move(row)};
        return record;
    };
    v1::PreservationEvidence no_commit = backup("refs/qvt/merge/m1/mem_a/head");
    no_commit.backup_commit.reset();
    v1::PreservationEvidence half_stash;
    half_stash.stash_id = "stash_m1";
    // Complete in both fields, but the id belongs to the merge m2 while the record is m1.
    v1::PreservationEvidence foreign_stash;
    foreign_stash.stash_id = "stash_m2";
    foreign_stash.stash_object_id = std::string(40, 'a');
    // Copied from the foreign stash and changed in the id alone, so that id decides between
    // refusal and acceptance.
    v1::PreservationEvidence own_stash = foreign_stash;
    own_stash.stash_id = "stash_m1";
    v1::PreservationEvidence noop;
    noop.noop_commit = std::string(40, 'a');

    EXPECT_EQ(cleanup_from_v0(with_row(no_commit)).error(), CleanupFailure::Contradictory);
    EXPECT_EQ(cleanup_from_v0(with_row(half_stash)).error(), CleanupFailure::Contradictory);
    EXPECT_EQ(cleanup_from_v0(with_row(foreign_stash)).error(), CleanupFailure::Contradictory);
    EXPECT_TRUE(cleanup_from_v0(with_row(own_stash))->has_preservation_stash);
    // Right length, wrong case: an object id with capital hex digits is refused.
    EXPECT_EQ(cleanup_from_v0(with_row(backup("refs/qvt/merge/m1/mem_a/head", std::string(40, 'A')))).error(),
              CleanupFailure::Contradictory);
    // The commit is fine here; the ref spells the root as @root where the namespace wants root,
    // hence the different failure.
    EXPECT_EQ(cleanup_from_v0(with_row(backup("refs/qvt/merge/m1/@root/head"), "@root")).error(),
              CleanupFailure::OutsideNamespace);
    // A no-op row is v1's own; a legacy archive never wrote one.
    EXPECT_EQ(cleanup_from_v0(with_row(noop)).error(), CleanupFailure::Contradictory);

    // Either row passes when it stands alone. Together they give mem_a two claims, and one owner
    // may bring only one.
    v0::MergeOperationRecordV0 twice = evidence_record();
    twice.participants["mem_a"].preservation = {backup("refs/qvt/merge/m1/mem_a/head"), own_stash};
    EXPECT_EQ(cleanup_from_v0(twice).error(), CleanupFailure::DuplicateOwner);

    v0::MergeOperationRecordV0 colliding = evidence_record();
    // The root can hold evidence in two places, its participant row and the publication progress.
    // Both count for the same owner, so filling both is a duplicate even though the two rows are
    // equal.
    colliding.participants["@root"].preservation = {backup("refs/qvt/merge/m1/root/head")};
    colliding.publication = v1::PublicationProgress{};
    colliding.publication->root_preservation = {backup("refs/qvt/merge/m1/root/head")};
    EXPECT_EQ(cleanup_from_v0(colliding).error(), CleanupFailure::DuplicateOwner);

    // The no-op row refused above for a legacy record is valid in v1. It adds no ref to the
    // worklist, as it left none behind to clean up.
    v1::MergeOperationRecordV1 v1_record;
    v1_record.merge_id = "m1";
    v1_record.participants = evidence_record().participants;
    v1_record.participants["mem_a"].preservation = {noop};
    const auto v1_worklist = cleanup_from_v1(v1_record);
    ASSERT_TRUE(v1_worklist.has_value());
    EXPECT_TRUE(v1_worklist->backup_refs.empty());
}

}  // namespace
}  // namespace qvt::merge_record::archive
