/*
 * Checks that a merge operation record survives the trip to YAML text and back, and that malformed
 * input is refused with an exact message. A fixed plan is turned into a record by
 * `MergeOperationRecordV1::start`, and `full_record` fills in the remaining sections on top of it.
 * The round-trip tests change such a record, pass it through `render` and `read_text`, then
 * compare both the value and the text, since either comparison alone can miss a lost detail. Two
 * golden files pin the exact bytes, so a change to the plan or to `full_record` has to be matched
 * there. Tests share only constants, and each builds its own records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "merge_record/v1/record.hpp"
#include "merge_record/version.hpp"
#include "support/yaml_texts.hpp"
#include "v1_support.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::flow;

// Opens in binary mode so that line endings reach the byte comparison untranslated. A missing file
// is reported but does not stop the test: the stream then yields no characters and the caller
// compares against an empty text.
std::string golden(const char* name) {
    std::ifstream in(std::filesystem::path(QVT_MERGE_RECORD_DATA_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reading has two stages that can fail, the YAML parse and the mapping onto the record. Parse
// failures get a prefix, so in `Refusals` a syntax slip in a test input cannot pass for a message
// of `deserialize`.
yaml::ReadResult<MergeOperationRecordV1> read_text(const std::string& text) {
    auto tree = yaml::parse_strict_yaml(text);
    if (!tree) {
        return std::unexpected(yaml::ReadError{"not strict YAML: " + tree.error().detail});
    }
    return MergeOperationRecordV1::deserialize(*tree);
}

// A failed render is recorded as a test failure and gives an empty text, so the caller's
// comparison still runs instead of reading a value that is not there.
std::string render(const MergeOperationRecordV1& record) {
    auto text = render_record(record);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Git object ids in hex: 40 digits is the SHA-1 length, 64 the SHA-256 length. Only `oid_d` has
// the long form, so a record that uses it next to the others covers both lengths.
const std::string oid_a(40, 'a');
const std::string oid_b(40, 'b');
const std::string oid_c(40, 'c');
const std::string oid_d(64, 'd');
// Placeholders of SHA-256 length, not digests of the texts they stand beside. Reading does not
// check them either: `AmbiguousTextsRoundTripInEveryTextField` puts arbitrary text in the hash
// fields and still expects the record back.
const std::string sha_1(64, '1');
const std::string sha_2(64, '2');
const std::string sha_3(64, '3');

// The two trailer lines repeat the merge id and operation id that `fixed_plan` sets. They are
// typed out separately, so a change to one id has to be made in both places and in the golden
// files.
std::string message_for(const char* target) {
    return std::string("Merge feature into ") + target +
           "\n\nQVT-Merge-ID: merge-2026-12-14\nQVT-Operation-ID: op_01J0000000000000000000000";
}

MergeBaseline plan_baseline() {
    MergeBaseline baseline;
    baseline.lock_sha256 = sha_1;
    baseline.manifest_sha256 = sha_2;
    // The YAML texts are carried as strings inside the record, so their newlines count. The
    // manifest text ends in two newlines, which a block scalar with default chomping would cut to
    // one.
    baseline.lock_yaml = "schema: qvt.lock/v0\nmembers: {}\n";
    baseline.manifest_yaml = "schema: qvt.workspace/v0\nworkspace_id: ws_01J0000000000000000000000\n\n";
    // The lock has the same hash in both fields, `sha_1`, while the manifest has `sha_2` in one
    // and `sha_3` in the other. Swapping the manifest pair while reading or writing would
    // therefore show up.
    baseline.lock_commit_sha256 = sha_1;
    baseline.manifest_commit_sha256 = sha_3;
    baseline.root_head = oid_a;
    baseline.root_branch = "main";
    return baseline;
}

MergeRecordStart fixed_plan() {
    MergeRecordStart start;
    start.workspace_id = "ws_01J0000000000000000000000";
    start.merge_id = "merge-2026-12-14";
    start.operation_id = "op_01J0000000000000000000000";
    start.source_ref = "feature/login";
    start.mode = MergeExecutionMode::NoFf;
    start.baseline = plan_baseline();
    start.created_at_ms = 1765670400123;
    // The rows are deliberately out of alphabetical order: `FixedPlanStartsWithThePinnedRecord`
    // expects `selected_targets` to keep mem_b, mem_a, @root. Sorting them here would make that
    // check pass without proving that order is kept.
    start.rows = {
        {"mem_b", "libs/b", MergeTargetKind::Member, "main", oid_b, oid_c, message_for("mem_b")},
        {"mem_a", "apps/a", MergeTargetKind::Member, "develop", oid_a, oid_c, message_for("mem_a")},
        {"@root", ".", MergeTargetKind::Root, "main", oid_a, oid_b, message_for("@root")},
    };
    return start;
}

// Fills a lock row with values of each sort: plain text, true, false and an absent `dirty`. The
// extra field nests a map with an integer key and a null inside a list, so unknown data has to
// keep its types and not just its text.
AcceptedLockMemberV1 lock_row(const char* path) {
    AcceptedLockMemberV1 row;
    row.path = path;
    row.source_id = std::string("src_") + path;
    row.source_kind = records::ArtifactSourceKind::Git;
    row.commit = oid_c;
    row.branch = "main";
    row.detached = false;
    row.dirty = std::nullopt;
    row.materialized = true;
    row.extra_fields.emplace("pinned_by", flow("{user: ops, 2: [true, ~]}"));
    return row;
}

// A record that uses every section and every null rule.
MergeOperationRecordV1 full_record() {
    // Everything below is laid over the started plan. The ids passed to `at` must exist among the
    // plan's rows, since `at` throws on a missing key.
    MergeOperationRecordV1 record = MergeOperationRecordV1::start(fixed_plan());
    record.state = OperationState::Preserving;
    record.mode = MergeExecutionMode::FfOnly;
    // The keys go in as zeta, then alpha. For the record's own extra keys, `OmissionAndNullRules`
    // shows that they are written sorted by key, not in the order they were met.
    record.baseline.extra.emplace("zeta", flow("[1, 2]"));
    record.baseline.extra.emplace("alpha", flow("'planned by hand'"));

    MergeParticipantRecord& root = record.participants.at("@root");
    root.state = ParticipantState::Merged;
    root.resulting_commit = oid_d;
    root.preservation = {PreservationEvidence{"refs/qvt/merge/merge-2026-12-14/@root/head", oid_d, std::nullopt,
                                              std::nullopt, oid_d, std::nullopt}};

    MergeParticipantRecord& a = record.participants.at("mem_a");
    a.state = ParticipantState::Conflicted;
    a.expected_merge_head = oid_c;
    // The second path contains a colon followed by a space, which an unquoted YAML scalar would
    // turn into a mapping. It is used as a list item here and as a map key on the next line, so
    // both positions need correct quoting.
    a.conflict_paths = {"src/main.c", "docs/a: b.md"};
    a.conflict_snapshot = {{"src/main.c", sha_1}, {"docs/a: b.md", sha_2}};
    a.error = MergeRecordError{model::ErrorCode::MergeDrift, "conflict in 2 files", "see conflict_paths"};
    PendingMergeAction action;
    // The action repeats the branch, commits and message of its own participant row, so the record
    // stays consistent with itself. This one carries an expected result and a commit spec; the
    // fast-forward of mem_b further down has neither.
    action.kind = PendingMergeActionKind::ResolveConflict;
    action.target_branch = a.target_branch;
    action.before_commit = a.before_commit;
    action.source_commit = a.source_commit;
    action.commit_message = a.commit_message;
    action.expected_result = PendingMergeExpectedResult::Commit;
    // The numbers in the two signatures cover both signs, for the time as well as for the offset,
    // so reading them as unsigned would fail.
    PendingGitSignature author{"Ada Lovelace", "ada@example.org", 1765670400, -300, {}};
    PendingGitSignature committer{"QVT", "qvt@example.org", -86400, 330, {}};
    // Has to come before the commit spec is built, because the spec takes copies of both
    // signatures and would not see a later change.
    committer.extra.emplace("note", flow("signed"));
    action.commit_spec = PendingCommitSpec{oid_b, author, committer, {}};
    action.extra.emplace("retry", flow("3"));
    // Copies the action into the row. Fields set on `action` after this line would not reach the
    // record.
    a.pending_action = action;
    a.drift = {ParticipantDrift{ParticipantDriftKind::IndexModified, "mem_a (apps/a): the index changed", "develop",
                                "develop", oid_a, std::nullopt, oid_c, std::nullopt}};
    a.extra.emplace("zeta", flow("1"));
    a.extra.emplace("alpha", flow("[a]"));

    MergeParticipantRecord& b = record.participants.at("mem_b");
    b.state = ParticipantState::FastForwarded;
    b.resulting_commit = oid_c;
    // The two `nullopt` values leave the optional parts of the action absent, the counterpart to
    // the fully filled action of mem_a.
    b.pending_action = PendingMergeAction{PendingMergeActionKind::FastForward, "main", oid_b, oid_c, b.commit_message,
                                          std::nullopt, std::nullopt, {}};

    PublicationProgress publication;
    publication.step = PublicationStep::PublishingCandidate;
    publication.candidate_lock_sha256 = sha_1;
    // The marker path is also a key of `candidate_hashes`, where it maps to `sha_2`, the value
    // `candidate.marker_sha256` gets below. The lock's `sha_1` is likewise given twice. A change
    // to one of them should be carried to its partner.
    publication.candidate_marker_path = "qvt.conf/markers/mk_01.yaml";
    publication.root_merge_commit = oid_d;
    publication.composition_commit = oid_a;
    publication.composition_tree = oid_b;
    publication.candidate_hashes = {{"qvt.conf/markers/mk_01.yaml", sha_2}, {"qvt.conf/qvt.lock.yml", sha_1}};
    PublicationCandidate candidate;
    candidate.marker_id = "mk_01";
    candidate.root_branch = "main";
    candidate.actor_id = "actor:ops";
    // The first member is raw bytes, the second is text. `set_every_text` later replaces the text
    // but leaves the bytes alone.
    candidate.conf_integrity = ConfIntegrityPublication{std::vector<std::uint8_t>{'o', 'k', '\n'},
                                                        "schema: qvt.conf-integrity/v0\n", {}};
    candidate.baseline_lock_yaml = "schema: qvt.lock/v0\nmembers: {}\n";
    candidate.lock_yaml = "schema: qvt.lock/v0\nmembers:\n  mem_a: {}\n";
    candidate.marker_yaml = "id: mk_01\n";
    candidate.baseline_boundary_text = "";
    candidate.boundary_text = "# qvt managed\n/apps/a/\n";
    candidate.baseline_boundary_sha256 = sha_3;
    candidate.marker_sha256 = sha_2;
    candidate.boundary_sha256 = sha_1;
    candidate.extra.emplace("review", flow("{by: ops, at: 2026-12-14}"));
    publication.candidate = candidate;
    publication.evidence_rolled_back = true;
    // One evidence entry with nothing set, which must come back as a list of one entry and not as
    // an empty list.
    publication.root_preservation = {PreservationEvidence{}};
    publication.preservation_prefix = "marker";
    record.publication = publication;

    // The second message is the word null as a string. Written without quotes it would be read
    // back as a YAML null and no longer as text.
    record.operation_drift = {{OperationDriftKind::BaselineLockChanged, "the lock changed"},
                              {OperationDriftKind::RecordUnreadable, "null"}};

    // The audit map below gets one member for each of three outcomes: selected, present but
    // unselected, and absent. Each holds a different set of fields, from a whole lock row down to
    // nothing.
    AcceptedWorkspaceV1 accepted;
    accepted.operation_baseline_lock_sha256 = sha_1;
    accepted.metadata_base = AcceptedMetadataBaseV1{AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::SelectedRootResult{oid_d}},
                                                    "schema: qvt.workspace/v0\n", sha_2, "schema: qvt.lock/v0\n", sha_3};
    accepted.lock = AcceptedLockV1{"schema: qvt.lock/v0\nmembers:\n  mem_a: {}\n", sha_1};
    accepted.member_audit.emplace(
        "mem_a", MemberAcceptanceV1{MemberAcceptanceV1::Selected{
                     AcceptedIntegrationRefV1{"develop", oid_a, oid_d}, AcceptedAttachedCheckoutV1{"develop", oid_d},
                     lock_row("apps/a")}});
    // Sets only the path, source id and source kind. With its other fields left at their defaults
    // it complements `lock_row`, which sets nearly all of them.
    AcceptedLockMemberV1 bare;
    bare.path = "libs/c";
    bare.source_id = "src_c";
    bare.source_kind = records::ArtifactSourceKind::Archive;
    accepted.member_audit.emplace("mem_c", MemberAcceptanceV1{MemberAcceptanceV1::UnselectedPresent{bare}});
    accepted.member_audit.emplace("mem_d", MemberAcceptanceV1{MemberAcceptanceV1::Absent{}});
    accepted.root = RootPublicationInputV1{AcceptedRootBaseV1{AcceptedRootBaseV1::BornAttached{oid_d, "main"}}, "main",
                                           RootArtifactHashesV1{sha_1, sha_2, sha_1, std::nullopt}};
    record.accepted_workspace = accepted;

    record.recovery_context = RecoveryContextV1{RecoveryOriginStateV1::Preserving};
    record.pending_rollback = PendingRollbackActionV1{PendingRollbackActionV1::Participant{
        "mem_b", ParticipantRollbackKindV1::ResetIntegrated, ParticipantState::RolledBack}};
    PendingPreservationActionV1::Stash stash;
    stash.owner = PreservationOwnerV1{PreservationOwnerV1::Participant{"@root"}};
    stash.phase = PreservationStashPhaseV1::RestoreLock;
    stash.stash_id = "stash_01";
    // The algorithm has to fit the digest: `oid_d` has 64 digits, as SHA-256 needs, while the
    // other ids have 40.
    stash.stash_object_id = GitObjectIdV1{GitObjectAlgorithmV1::Sha256, oid_d};
    stash.message = "qvt:stash_merge-2026-12-14: merge preservation";
    stash.head_commit = oid_d;
    stash.preimage_sha256 = sha_3;
    // The same prefix and index form appear again in `preservation_publication_handoff` just
    // below, so the two places agree.
    stash.root_publication_handoff =
        PreservationPublicationCandidateV1{PublicationPrefixV1::Marker, PublicationIndexFormV1::Pre};
    record.pending_preservation = PendingPreservationActionV1{stash};
    record.preservation_publication_handoff = PreservationPublicationHandoffV1{
        PreservationPublicationHandoffV1::Candidate{PublicationPrefixV1::Marker, PublicationIndexFormV1::Pre}};

    // Keys of a newer writer, with values of every shape.
    record.extra.emplace("zz_future", flow("[1, -2, 2.5, -0.0, .inf, -.inf, .nan, !custom {k: v}, ~]"));
    // Inside an extra value, keys may be integers, booleans, null or even sequences. At the top
    // level of the record a key must be a string, as the `7: seven` case in `Refusals` shows.
    record.extra.emplace("aa_future", flow("{1: integer key, true: boolean key, ~: null key, [a, b]: sequence key}"));
    return record;
}

TEST(MergeRecordV1Record, GoldenRecordReadsAndWritesByteForByte) {
    const std::string text = golden("record_full.yaml");
    auto read = read_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The record holds a `.nan`, so this passes only if the comparison of YAML values treats NaN
    // as equal to itself, unlike the built-in `==` on floating-point numbers.
    EXPECT_EQ(*read, full_record());
    EXPECT_EQ(render(*read), text);
    // Follows from the two checks above only if `==` looks at every field. Rendering the built
    // record as well catches one that it overlooks, or a -0.0 that compares equal to 0.0.
    EXPECT_EQ(render(full_record()), text);
}

TEST(MergeRecordV1Record, FixedPlanStartsWithThePinnedRecord) {
    const MergeOperationRecordV1 record = MergeOperationRecordV1::start(fixed_plan());
    EXPECT_EQ(render(record), golden("record_start.yaml"));
    EXPECT_EQ(record.selected_targets, (std::vector<std::string>{"mem_b", "mem_a", "@root"}));
    MergeRecordStart before_epoch = fixed_plan();
    // A time before the epoch must keep its sign: `created_at` is the decimal text of the
    // milliseconds, so -1500 becomes "-1500".
    before_epoch.created_at_ms = -1500;
    EXPECT_EQ(MergeOperationRecordV1::start(before_epoch).created_at, "-1500");
    auto back = read_text(render(record));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, record);
}

// A record brought level over another one's buffers equals its source, whatever those buffers
// held: the same rows with every row and section changed (each row assigned in place), one row
// fewer, the rows of another plan, nothing at all; and over itself.
TEST(MergeRecordV1Record, ARecordAssignedOverAnotherEqualsItsSource) {
    const MergeOperationRecordV1 full = full_record();
    // Starts as a copy of `full` so the row keys stay the same while the contents differ. Lists
    // grow and optional parts vanish, so assigning in either direction has to both add and remove
    // data.
    MergeOperationRecordV1 moved = full;
    for (auto& [key, row] : moved.participants) {
        row.state = ParticipantState::FastForwarded;
        row.before_commit = oid_c;
        row.resulting_commit = oid_b;
        row.conflict_paths.push_back("moved.txt");
        row.pending_action.reset();
        row.extra.clear();
    }
    moved.state = OperationState::Halted;
    moved.baseline.lock_yaml = "# moved\n";
    moved.publication.reset();
    moved.pending_rollback.reset();
    moved.extra.clear();
    // Guards the setup: with equal row counts, `moved` and `full` exercise assignment row by row.
    // `fewer` covers the unequal count, two rows against three.
    ASSERT_EQ(moved.participants.size(), full.participants.size());
    MergeOperationRecordV1 fewer = full;
    fewer.participants.erase(fewer.participants.begin());
    const MergeOperationRecordV1 start = MergeOperationRecordV1::start(fixed_plan());
    const MergeOperationRecordV1 empty{};
    const std::pair<const char*, const MergeOperationRecordV1*> records[] = {
        {"full", &full}, {"moved", &moved}, {"fewer", &fewer}, {"start", &start}, {"empty", &empty}};
    // Runs all 25 ordered pairs, since assigning A over B can fail where B over A works. `into` is
    // a fresh copy each time, so one assignment cannot influence the next.
    for (const auto& [into_name, into_record] : records) {
        for (const auto& [from_name, from_record] : records) {
            SCOPED_TRACE(std::string(from_name) + " over " + into_name);
            MergeOperationRecordV1 into = *into_record;
            assign_reusing(into, *from_record);
            EXPECT_EQ(into, *from_record);
        }
    }
    MergeOperationRecordV1 self = full;
    // In the loop even equal names are two separate objects; only here are source and target the
    // same one. Clearing the target before copying would lose everything, and the result is
    // compared with `full` because comparing `self` with itself would prove nothing.
    assign_reusing(self, self);
    EXPECT_EQ(self, full);
}

// Covers the alternatives that `full_record` cannot hold at the same time, as each of these fields
// stores one kind at once. A new kind needs its own entry in `variants`, or it goes untested.
TEST(MergeRecordV1Record, EveryJournalKindRoundTripsInARecord) {
    using A = PendingPreservationActionV1;
    using R = PendingRollbackActionV1;
    using H = PreservationPublicationHandoffV1;
    const PreservationOwnerV1 root_owner{PreservationOwnerV1::PublicationRoot{}};
    const std::vector<std::function<void(MergeOperationRecordV1&)>> variants = {
        [&](MergeOperationRecordV1& r) { r.pending_preservation = A{A::BackupRef{root_owner, "refs/qvt/x", oid_a}}; },
        [&](MergeOperationRecordV1& r) {
            r.pending_preservation = A{A::ResetAttachedRef{root_owner, "main", oid_a, oid_b,
                                                           PreservationRefResetPhaseV1::PrepareLock, std::nullopt}};
        },
        [&](MergeOperationRecordV1& r) { r.pending_preservation = A{A::Stash{}}; },
        [&](MergeOperationRecordV1& r) { r.pending_rollback = R{R::PublicationEvidence{EvidenceRollbackStepV1::Marker}}; },
        [&](MergeOperationRecordV1& r) {
            r.pending_rollback = R{R::SelectedRootMetadata{RootMetadataRollbackStepV1::Lock}};
        },
        [&](MergeOperationRecordV1& r) { r.preservation_publication_handoff = H{H::NoCandidate{}}; },
        [&](MergeOperationRecordV1& r) { r.preservation_publication_handoff = H{H::EvidencePending{}}; },
        [&](MergeOperationRecordV1& r) {
            // Dereferences `accepted_workspace` without a check, which relies on `full_record`
            // having set it.
            r.accepted_workspace->metadata_base.source =
                AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::OperationBaseline{}};
            r.accepted_workspace->root.base = AcceptedRootBaseV1{AcceptedRootBaseV1::UnbornAttached{"main"}};
        },
        [&](MergeOperationRecordV1& r) {
            r.accepted_workspace->root.base = AcceptedRootBaseV1{AcceptedRootBaseV1::BornDetached{oid_a}};
            // A detached root has no branch to name, so the publication branch is dropped along
            // with it.
            r.accepted_workspace->root.publication_branch.reset();
        },
    };
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // Failures are labelled with the zero-based position in `variants`: 5, for example, is the
        // `NoCandidate` handoff. The ASSERT below leaves the whole test, so later variants do not
        // run after a failed read.
        SCOPED_TRACE(i);
        MergeOperationRecordV1 record = full_record();
        variants[i](record);
        const std::string text = render(record);
        auto back = read_text(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, record);
        EXPECT_EQ(render(*back), text);
    }
}

// Every text of the record, and every map key the record's values may choose, set to `text`.
void set_every_text(MergeOperationRecordV1& r, const std::string& text) {
    // Gives the optional a value even if it was empty, so fields that `full_record` leaves absent
    // are covered too. The function as a whole expects a record from `full_record`: it
    // dereferences optionals and takes `front()` of lists without checking. A text field added to
    // the record must be listed here to be covered.
    const auto opt = [&](std::optional<std::string>& field) { field = text; };
    for (std::string* field : {&r.schema, &r.writer_version, &r.workspace_id, &r.merge_id, &r.operation_id,
                               &r.source_ref, &r.created_at, &r.baseline.lock_sha256, &r.baseline.manifest_sha256}) {
        *field = text;
    }
    for (auto* field : {&r.baseline.lock_yaml, &r.baseline.manifest_yaml, &r.baseline.lock_commit_sha256,
                        &r.baseline.manifest_commit_sha256, &r.baseline.root_head, &r.baseline.root_branch}) {
        opt(*field);
    }
    // Two equal entries, because a list must keep duplicates.
    r.selected_targets = {text, text};
    // The text serves as key and as value, since a key needs quoting as much as a value does. A
    // key of 7 written without quotes, for instance, would come back as an integer.
    r.baseline.extra = {{text, yaml::Value::of_string(text)}};
    r.extra = {{text, yaml::Value::of_string(text)}};
    // mem_a is the row that has an error, a pending action with a commit spec, and a drift entry,
    // all dereferenced below. It has to be a copy, because the assignment to `r.participants` at
    // the end of this block replaces the whole map.
    MergeParticipantRecord row = r.participants.at("mem_a");
    for (std::string* field : {&row.path, &row.target_branch, &row.before_commit, &row.source_commit,
                               &row.commit_message}) {
        *field = text;
    }
    opt(row.resulting_commit);
    opt(row.expected_merge_head);
    row.conflict_paths = {text};
    row.conflict_snapshot = {{text, text}};
    row.error->message = text;
    opt(row.error->detail);
    PendingMergeAction& action = *row.pending_action;
    for (std::string* field : {&action.target_branch, &action.before_commit, &action.source_commit,
                               &action.commit_message, &action.commit_spec->tree_oid, &action.commit_spec->author.name,
                               &action.commit_spec->author.email, &action.commit_spec->committer.name,
                               &action.commit_spec->committer.email}) {
        *field = text;
    }
    action.extra = {{text, yaml::Value::of_string(text)}};
    row.preservation = {PreservationEvidence{text, text, text, text, text, text}};
    ParticipantDrift& drift = row.drift.front();
    drift.message = text;
    for (auto* field : {&drift.expected_branch, &drift.live_branch, &drift.expected_head, &drift.live_head,
                        &drift.expected_merge_head, &drift.live_merge_head}) {
        opt(*field);
    }
    row.extra = {{text, yaml::Value::of_string(text)}};
    r.participants = {{text, row}};

    PublicationProgress& p = *r.publication;
    for (auto* field : {&p.candidate_lock_sha256, &p.candidate_marker_path, &p.root_merge_commit,
                        &p.composition_commit, &p.composition_tree, &p.preservation_prefix}) {
        opt(*field);
    }
    p.candidate_hashes = {{text, text}};
    PublicationCandidate& c = *p.candidate;
    for (std::string* field : {&c.marker_id, &c.root_branch, &c.actor_id, &c.baseline_lock_yaml, &c.lock_yaml,
                               &c.marker_yaml, &c.baseline_boundary_text, &c.boundary_text,
                               &c.baseline_boundary_sha256, &c.marker_sha256, &c.boundary_sha256,
                               &c.conf_integrity->yaml}) {
        *field = text;
    }
    c.extra = {{text, yaml::Value::of_string(text)}};
    c.conf_integrity->extra = {{text, yaml::Value::of_string(text)}};
    r.operation_drift.front().message = text;

    AcceptedWorkspaceV1& w = *r.accepted_workspace;
    for (std::string* field : {&w.operation_baseline_lock_sha256, &w.metadata_base.manifest_exact_yaml,
                               &w.metadata_base.manifest_sha256, &w.metadata_base.lock_exact_yaml,
                               &w.metadata_base.lock_sha256, &w.lock.exact_yaml, &w.lock.sha256,
                               &w.root.baseline_artifact_hashes.lock_worktree_sha256,
                               &w.root.baseline_artifact_hashes.manifest_worktree_sha256}) {
        *field = text;
    }
    // Where a field holds one of several alternatives, one that carries text is chosen, so the
    // text has somewhere to go.
    w.metadata_base.source = AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::SelectedRootResult{text}};
    opt(w.root.publication_branch);
    opt(w.root.baseline_artifact_hashes.lock_commit_sha256);
    opt(w.root.baseline_artifact_hashes.manifest_commit_sha256);
    w.root.base = AcceptedRootBaseV1{AcceptedRootBaseV1::BornAttached{text, text}};
    // Must be complete before it is placed in `member_audit` below, which takes a copy.
    // `upstream`, which `lock_row` leaves unset, gets a value here as well.
    AcceptedLockMemberV1 lock = lock_row("x");
    for (std::string* field : {&lock.path, &lock.source_id}) {
        *field = text;
    }
    opt(lock.commit);
    opt(lock.branch);
    opt(lock.upstream);
    lock.extra_fields = {{text, yaml::Value::of_string(text)}};
    w.member_audit = {{text, MemberAcceptanceV1{MemberAcceptanceV1::Selected{
                                 AcceptedIntegrationRefV1{text, text, text}, AcceptedAttachedCheckoutV1{text, text}, lock}}}};

    r.pending_rollback = PendingRollbackActionV1{PendingRollbackActionV1::Participant{
        text, ParticipantRollbackKindV1::AbortConflict, ParticipantState::Aborted}};
    // Works only while the pending preservation is a stash; `std::get` throws for any other
    // alternative.
    auto& stash = std::get<PendingPreservationActionV1::Stash>(r.pending_preservation->value);
    stash.owner = PreservationOwnerV1{PreservationOwnerV1::Participant{text}};
    // Even the hex digest receives arbitrary text, so reading must not insist on hex digits or a
    // certain length.
    for (std::string* field : {&stash.message, &stash.head_commit, &stash.preimage_sha256, &stash.stash_object_id->digest_hex}) {
        *field = text;
    }
    opt(stash.stash_id);
}

// Puts each text that YAML could take for something else into all the text fields at once. The
// written text is part of the failure message, because it shows which field lost its quotes.
TEST(MergeRecordV1Record, AmbiguousTextsRoundTripInEveryTextField) {
    for (std::string_view text : qvt::test::ambiguous_yaml_texts) {
        SCOPED_TRACE(std::string(text));
        MergeOperationRecordV1 record = full_record();
        set_every_text(record, std::string(text));
        const std::string written = render(record);
        auto back = read_text(written);
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << written;
        EXPECT_EQ(*back, record);
        EXPECT_EQ(render(*back), written);
    }
}

constexpr const char* header =
    "schema: s\nrecord_schema_version: 1\nwriter_version: w\nworkspace_id: ws\nmerge_id: m\noperation_id: op\n"
    "state: executing\nsource_ref: r\n";
// `'0'` is quoted because `created_at` is text; bare, it would be an integer, which `Refusals`
// shows being rejected for `schema`. The baseline sits on one line in flow style, so `without` can
// remove it whole.
constexpr const char* body = "created_at: '0'\nbaseline: {lock_sha256: l, manifest_sha256: m}\n";

TEST(MergeRecordV1Record, OmissionAndNullRules) {
    // A null is accepted for each optional section, and for the two collections it means empty. On
    // writing, the empty sections and the default mode `normal` disappear, while
    // `selected_targets` and `participants` are always written because reading requires their
    // keys.
    const std::string minimal_in = std::string(header) + "mode: normal\n" + body +
                                   "selected_targets: ~\nparticipants: ~\npublication: ~\noperation_drift: []\n"
                                   "accepted_workspace: ~\nrecovery_context: ~\npending_rollback: ~\n"
                                   "pending_preservation: ~\npreservation_publication_handoff: ~\n";
    auto minimal = read_text(minimal_in);
    ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
    EXPECT_EQ(minimal->mode, MergeExecutionMode::Normal);
    EXPECT_EQ(render(*minimal), std::string(header) +
                                    "created_at: '0'\nbaseline:\n  lock_sha256: l\n  manifest_sha256: m\n"
                                    "selected_targets: []\nparticipants: {}\n");

    // Unknown keys may stand between known ones. They are written after the known fields and
    // sorted, so alpha precedes zeta, but the list inside zeta keeps its order of 2, 1.
    const std::string extras_in = std::string(header) + "mode: no_ff\nzeta: [2, 1]\n" + body +
                                  "selected_targets: []\nparticipants: {}\noperation_drift: ~\nalpha: x\n";
    auto extras = read_text(extras_in);
    ASSERT_TRUE(extras.has_value()) << extras.error().message;
    EXPECT_EQ(render(*extras), std::string(header) +
                                   "mode: no_ff\ncreated_at: '0'\nbaseline:\n  lock_sha256: l\n  manifest_sha256: m\n"
                                   "selected_targets: []\nparticipants: {}\nalpha: x\nzeta:\n- 2\n- 1\n");
    MergeOperationRecordV1 other = *extras;
    EXPECT_EQ(other, *extras);
    // Changes nothing but an unknown key, which shows that such keys count in the comparison.
    other.extra.at("alpha") = yaml::Value::of_string("y");
    EXPECT_NE(other, *extras);
}

TEST(MergeRecordV1Record, Refusals) {
    // Deletes the line of the first match of each key, newline included: for `state` that is
    // `state: executing` and its newline, 17 characters. It suits only values that fit on one
    // line, and a key that does not occur makes `erase` throw.
    const auto without = [](std::string text, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            const auto at = text.find(std::string(key) + ":");
            text.erase(at, text.find('\n', at) - at + 1);
        }
        return text;
    };
    const std::string whole = std::string(header) + body + "selected_targets: []\nparticipants: {}\n";
    // With several fields missing, the one named is the earliest in record order, so dropping
    // `schema`, `state` and `baseline` reports `schema`. A null baseline acts like an empty one
    // and fails on its first field. A bad value is reported ahead of fields still missing, as the
    // short inputs show; 4294967296 is one above the largest u32.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {without(whole, {"state", "participants"}), "missing field `state`"},
        {without(whole, {"schema", "state", "baseline"}), "missing field `schema`"},
        {without(whole, {"selected_targets"}), "missing field `selected_targets`"},
        {without(whole, {"participants"}), "missing field `participants`"},
        {std::string(header) + "created_at: '0'\nbaseline: ~\nselected_targets: []\nparticipants: {}\n",
         "missing field `lock_sha256`"},
        {whole + "7: seven\n", "invalid type: integer `7`, expected field identifier"},
        {whole + "mode: fast\n", "unknown variant `fast`, expected one of `normal`, `ff_only`, `no_ff`"},
        {whole + "publication: [x]\n", "invalid type: sequence, expected struct PublicationProgress"},
        {whole + "pending_rollback: {kind: participant}\n", "missing field `member_id`"},
        {whole + "accepted_workspace: {}\n", "missing field `operation_baseline_lock_sha256`"},
        {whole + "operation_drift: {}\n", "invalid type: map, expected a sequence"},
        {"schema: s\nrecord_schema_version: -1\n", "invalid value: integer `-1`, expected u32"},
        {"schema: s\nrecord_schema_version: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"schema: s\nrecord_schema_version: '1'\n", "invalid type: string \"1\", expected u32"},
        {"schema: 5\n", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
    }
    // Version 2 reads; the record validation refuses it.
    std::string v2 = whole;
    // 24 is the length of the searched text, so exactly the key and its number are replaced.
    v2.replace(v2.find("record_schema_version: 1"), 24, "record_schema_version: 2");
    EXPECT_EQ(read_text(v2).value().record_schema_version, 2U);
    // A null document is treated as a map without keys and so lacks its first field, whereas a
    // sequence is refused for its type.
    EXPECT_EQ(MergeOperationRecordV1::deserialize(yaml::Value::null()).error().message, "missing field `schema`");
    EXPECT_EQ(MergeOperationRecordV1::deserialize(flow("[x]")).error().message,
              "invalid type: sequence, expected struct MergeOperationRecordV1");
}

// Both settings of `V1Semantics` select version 1, while the three later kinds are refused with a
// message naming what they need. The error carries no member id, as the refusal concerns the
// request as a whole.
TEST(MergeRecordV1Version, OnlyV1SemanticsAreWritable) {
    EXPECT_EQ(select_record_version(V1Semantics{true}).value(), 1U);
    EXPECT_EQ(select_record_version(V1Semantics{false}).value(), 1U);
    const struct {
        RequestedMergeSemantics semantics;
        const char* wave;
    } refused[] = {
        {BranchLifecycleSemantics{}, "A2 (v2 branch lifecycle)"},
        {SnapshotSourceSemantics{}, "A3 (v3 snapshot source)"},
        {PartialCompositionSemantics{}, "A4 (v4 partial composition)"},
    };
    for (const auto& c : refused) {
        auto version = select_record_version(c.semantics);
        // Stops here on an unexpected success, because the checks below read `error()`, which
        // needs a failed result.
        ASSERT_FALSE(version.has_value()) << c.wave;
        EXPECT_EQ(version.error().code(), model::ErrorCode::UnsupportedRecordVersion);
        EXPECT_EQ(version.error().message(), std::string("the requested merge semantics require ") + c.wave +
                                                 "; use a compatible newer QVT");
        EXPECT_FALSE(version.error().member_id().has_value());
    }
}

}  // namespace
}  // namespace qvt::merge_record::v1
