/*
 * Holds build_v1_acceptance and classify_frozen_v1_publication to their contract, using merge
 * records taken from shared fixtures and then altered. The build tests adjust baseline bytes,
 * participants or selected targets and compare the lock text, member audit, root base and
 * publication flag that come back. Several store the accepted part in the record and run
 * mv1::validate_v1_acceptance, which keeps builder and validator in agreement. A successful build
 * needs committed root metadata when the root is selected, and std::nullopt for a record reduced
 * by members_only. Refusals are table-driven and pin the error code, the exact message and the
 * root_metadata_invalid flag.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "merge/integration/acceptance.hpp"
#include "merge_record/v1/validate_acceptance.hpp"
#include "finished_records.hpp"

namespace qvt::merge::integration {
namespace {

namespace mv1 = merge_record::v1;
using model::ErrorCode;
using test::integration::digest_of;
using test::integration::finished_record;
using test::integration::members_only;
using test::integration::set_baseline;

// Presents the baseline manifest and lock as the content of the root's resulting commit, so the
// committed and baseline texts start out identical. The three optionals are dereferenced unchecked
// and at() throws on a missing row, so the record must still have an "@root" participant with a
// result and both baseline texts. Call it before damaging any of these.
CommittedRootMetadata acceptance_root_metadata(const mv1::MergeOperationRecordV1& record) {
    return CommittedRootMetadata{*record.participants.at("@root").resulting_commit, *record.baseline.manifest_yaml,
                                 *record.baseline.lock_yaml};
}

// The golden completed record holds the acceptance this builder must reproduce; a re-run after
// its candidate was frozen keeps the candidate's lock bytes.
TEST(BuildAcceptance, ReproducesTheFrozenAcceptanceOfACompletedMerge) {
    const auto record = test::completed_record();
    auto built = build_v1_acceptance(record, acceptance_root_metadata(record));
    ASSERT_TRUE(built.has_value()) << built.error().error.display();
    // Compares the whole accepted value, so a change to the audit, the root base or the metadata
    // base fails here as well as a change to the lock text.
    EXPECT_EQ(built->accepted, *record.accepted_workspace);
    EXPECT_TRUE(built->publication_required);

    // Rendered afresh (no candidate yet), the text is the same and the record validates.
    auto fresh_record = finished_record();
    // The metadata must come from the same record that is built: a resulting commit that differs
    // from the record's "@root" result is refused, as the MetadataOfAnotherCommit row shows.
    auto fresh = build_v1_acceptance(fresh_record, acceptance_root_metadata(fresh_record));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().error.display();
    EXPECT_EQ(fresh->accepted.lock.exact_yaml, record.accepted_workspace->lock.exact_yaml);
    // The validator is given nothing but the record, so the acceptance has to be stored in it
    // before the call.
    fresh_record.accepted_workspace = fresh->accepted;
    auto valid = mv1::validate_v1_acceptance(fresh_record);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();
}

// Copies the string out of a temporary record, which is gone once this initialiser ends. It runs
// during static initialisation, so completed_record() must work before main and must not need a
// global of another source file that may not be constructed yet.
const std::string kAcceptanceManifest = *test::completed_record().baseline.manifest_yaml;

// A lock whose selected rows already hold the merge result is published as it stands: its
// comments, quoting and layout survive.
TEST(BuildAcceptance, UntouchedLockKeepsItsExactBytes) {
    // The values have to equal the fixture's merge result: mem_a at forty 'f' on develop, mem_b at
    // forty 'b' on main, both clean, attached and materialized. One differing value would make the
    // builder write the document anew, and the comments and the quotes around the schema would be
    // lost.
    const std::string lock =
        "# pinned by hand, keep this comment\n"
        "schema: 'qvt.lock/v0'\n"
        "workspace_id: ws_demo\n"
        "manifest_schema: qvt.workspace/v0\n"
        "members:\n"
        "  mem_a:   # the app\n"
        "    path: apps/a\n"
        "    source_id: src_a\n"
        "    source_kind: git\n"
        "    commit: ffffffffffffffffffffffffffffffffffffffff\n"
        "    branch: develop\n"
        "    detached: false\n"
        "    dirty: false\n"
        "    materialized: true\n"
        "  mem_b:\n"
        "    path: libs/b\n"
        "    source_id: src_b\n"
        "    source_kind: local\n"
        "    commit: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
        "    branch: main\n"
        "    detached: false\n"
        "    dirty: false\n"
        "    materialized: true\n";
    // Without the root among the participants, the accepted metadata starts from the operation
    // baseline, hence std::nullopt below and the OperationBaseline source expected further down.
    auto record = members_only(finished_record());
    // New baseline bytes go in through set_baseline because the builder compares them with the
    // recorded digest. Assigning lock_yaml alone would leave the old digest behind and end in the
    // refusal of the BaselineLockDigest row.
    set_baseline(record, kAcceptanceManifest, lock);
    auto built = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().error.display();
    EXPECT_EQ(built->accepted.lock.exact_yaml, lock);
    // The digest covers the exact bytes, comments included, and not a normalised form of the
    // document.
    EXPECT_EQ(built->accepted.lock.sha256, digest_of(lock));
    EXPECT_TRUE(std::holds_alternative<mv1::AcceptedMetadataSourceV1::OperationBaseline>(
        built->accepted.metadata_base.source.value));
    record.accepted_workspace = built->accepted;
    auto valid = mv1::validate_v1_acceptance(record);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();

    // One selected row that moves: the document is written anew, its values and order kept.
    record.participants.at("mem_a").resulting_commit = std::string(40, 'e');
    // The record still carries the acceptance stored above. The new build must follow the changed
    // participant row and not hand back that earlier lock.
    auto moved = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(moved.has_value()) << moved.error().error.display();
    // The missing comment shows that a single changed row rewrites the whole document; the old
    // text is not patched in place.
    EXPECT_EQ(moved->accepted.lock.exact_yaml.find("# pinned"), std::string::npos);
    // The newline inside the searched text pins the end of the value: the commit is written
    // unquoted with nothing after it.
    EXPECT_NE(moved->accepted.lock.exact_yaml.find("commit: eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n"), std::string::npos);
}

// A fast-forward moves the member to the source's commit: its lock row names that commit, never
// the one the member stood at before.
TEST(BuildAcceptance, AFastForwardedMemberIsLockedAtItsNewCommit) {
    auto record = members_only(finished_record());
    const std::string moved_to(40, 'd');
    auto& row = record.participants.at("mem_b");
    // Guards the test itself. If the fixture already stood at forty 'd', a builder that wrongly
    // used before_commit would pass too.
    ASSERT_NE(row.before_commit, moved_to);
    row.state = mv1::ParticipantState::FastForwarded;
    row.source_commit = moved_to;
    // A fast-forward creates no commit of its own, so the result is the source commit itself.
    row.resulting_commit = moved_to;
    auto built = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().error.display();
    // std::get throws unless mem_b was audited as Selected, so this line checks the alternative as
    // well as fetching the row.
    const auto& mem_b = std::get<mv1::MemberAcceptanceV1::Selected>(built->accepted.member_audit.at("mem_b").value);
    EXPECT_EQ(mem_b.lock_member.commit, moved_to);
    const std::string& lock = built->accepted.lock.exact_yaml;
    // The search for the commit starts at mem_b's header, so a match in the mem_a row above it
    // cannot satisfy the check. Audit and text are both inspected because they could disagree.
    const std::size_t at = lock.find("  mem_b:\n");
    ASSERT_NE(at, std::string::npos) << lock;
    EXPECT_NE(lock.find("    commit: " + moved_to + "\n", at), std::string::npos) << lock;
    record.accepted_workspace = built->accepted;
    auto valid = mv1::validate_v1_acceptance(record);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();
}

// Rows come from the metadata lock, else the baseline lock (its unknown keys kept), else the
// manifest identity; top-level keys and unselected rows stay as they were.
TEST(BuildAcceptance, CompletesRowsFromEachSourceInByteOrder) {
    // Has a row for mem_b and none for mem_a. The row mixes a known optional key (upstream), an
    // unknown key (note) and a stale value (dirty: true), so keeping and overwriting can be told
    // apart in the result.
    const std::string baseline_lock =
        "schema: qvt.lock/v0\n"
        "workspace_id: ws_demo\n"
        "manifest_schema: qvt.workspace/v0\n"
        "members:\n"
        "  mem_b:\n"
        "    note: from the baseline\n"
        "    path: libs/b\n"
        "    source_id: src_b\n"
        "    source_kind: local\n"
        "    upstream: origin/main\n"
        "    dirty: true\n";
    // This is the metadata lock the result is built on. It has rows for neither selected member,
    // just the unselected mem_z and an extra top-level key, so mem_b has to fall back to the
    // baseline lock and mem_a to the manifest.
    const std::string committed_lock =
        "schema: qvt.lock/v0\n"
        "workspace_id: ws_demo\n"
        "custom: kept\n"
        "manifest_schema: qvt.workspace/v0\n"
        "members:\n"
        "  mem_z:\n"
        "    path: tools/z\n"
        "    source_id: src_z\n"
        "    source_kind: git\n";
    auto record = finished_record();
    set_baseline(record, kAcceptanceManifest, baseline_lock);
    // Forty 'a' is the fixture's "@root" result; another value would be refused as a metadata
    // source that does not match the selected root.
    const CommittedRootMetadata committed{std::string(40, 'a'), kAcceptanceManifest, committed_lock};
    auto built = build_v1_acceptance(record, committed);
    ASSERT_TRUE(built.has_value()) << built.error().error.display();
    // mem_a gets path and source from the manifest, then commit and branch from its participant.
    // mem_b keeps upstream and note from the baseline, while dirty turns from true to false and
    // note moves behind the known keys. mem_z is copied without gaining a commit. The new rows
    // sort before mem_z although it was the first row present, and custom stays between
    // workspace_id and manifest_schema.
    EXPECT_EQ(built->accepted.lock.exact_yaml,
              "schema: qvt.lock/v0\n"
              "workspace_id: ws_demo\n"
              "custom: kept\n"
              "manifest_schema: qvt.workspace/v0\n"
              "members:\n"
              "  mem_a:\n"
              "    path: apps/a\n"
              "    source_id: src_a\n"
              "    source_kind: git\n"
              "    commit: ffffffffffffffffffffffffffffffffffffffff\n"
              "    branch: develop\n"
              "    detached: false\n"
              "    dirty: false\n"
              "    materialized: true\n"
              "  mem_b:\n"
              "    path: libs/b\n"
              "    source_id: src_b\n"
              "    source_kind: local\n"
              "    commit: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
              "    branch: main\n"
              "    detached: false\n"
              "    upstream: origin/main\n"
              "    dirty: false\n"
              "    materialized: true\n"
              "    note: from the baseline\n"
              "  mem_z:\n"
              "    path: tools/z\n"
              "    source_id: src_z\n"
              "    source_kind: git\n");
    // The metadata base records the lock as it was committed, before rows were completed, so it
    // differs from accepted.lock here.
    EXPECT_EQ(built->accepted.metadata_base.lock_exact_yaml, committed_lock);
    EXPECT_EQ(built->accepted.metadata_base.source,
              (mv1::AcceptedMetadataSourceV1{mv1::AcceptedMetadataSourceV1::SelectedRootResult{std::string(40, 'a')}}));

    // mem_c is inactive in the manifest and has no row: not audited; mem_z is a row only.
    const auto& audit = built->accepted.member_audit;
    ASSERT_EQ(audit.count("mem_c"), 0U);
    ASSERT_TRUE(audit.contains("mem_z"));
    EXPECT_TRUE(std::holds_alternative<mv1::MemberAcceptanceV1::UnselectedPresent>(audit.at("mem_z").value));
    const auto& mem_b = std::get<mv1::MemberAcceptanceV1::Selected>(audit.at("mem_b").value);
    EXPECT_EQ(mem_b.lock_member.upstream, "origin/main");
    // The one extra field is note; upstream has a field of its own and does not count.
    EXPECT_EQ(mem_b.lock_member.extra_fields.size(), 1U);

    record.accepted_workspace = built->accepted;
    auto valid = mv1::validate_v1_acceptance(record);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();
}

// Shows the two audit results for an active member that is not selected: with a lock row it is
// UnselectedPresent, without one it is Absent.
TEST(BuildAcceptance, AuditsActiveMembersWithoutRowsAsAbsent) {
    auto record = members_only(finished_record());
    // Target list and participants are narrowed together. A participant left behind without being
    // selected is an inconsistency, which the RootPresentNotSelected row shows being refused for
    // the root.
    record.selected_targets = {"mem_a"};
    record.participants.erase("mem_b");
    auto built = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().error.display();
    // mem_b has a baseline row, kept unchanged and audited as present but not selected.
    const auto& audit = built->accepted.member_audit;
    ASSERT_EQ(audit.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<mv1::MemberAcceptanceV1::UnselectedPresent>(audit.at("mem_b").value));

    // The manifest still lists mem_b as active while this lock has no row for it. The mem_a row
    // holds identity alone, and the builder fills in the rest.
    const std::string lock_without_b =
        "schema: qvt.lock/v0\nworkspace_id: ws_demo\nmanifest_schema: qvt.workspace/v0\nmembers:\n"
        "  mem_a:\n    path: apps/a\n    source_id: src_a\n    source_kind: git\n";
    set_baseline(record, kAcceptanceManifest, lock_without_b);
    auto absent = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(absent.has_value()) << absent.error().error.display();
    EXPECT_TRUE(std::holds_alternative<mv1::MemberAcceptanceV1::Absent>(absent->accepted.member_audit.at("mem_b").value));
}

// Walks one record through the root checkouts. Head and branch give BornAttached, a branch without
// a head gives UnbornAttached, and a head without a branch is detached. The steps build on each
// other, so a reordered step must restore what an earlier one reset.
TEST(BuildAcceptance, RootCheckoutFromTheBaselineDecidesThePublicationBranch) {
    auto record = members_only(finished_record());
    auto attached = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(attached.has_value()) << attached.error().error.display();
    // The extra parentheses keep the comma between the two braced values from splitting the macro
    // argument.
    EXPECT_EQ(attached->accepted.root.base,
              (mv1::AcceptedRootBaseV1{mv1::AcceptedRootBaseV1::BornAttached{std::string(40, 'a'), "main"}}));
    EXPECT_EQ(attached->accepted.root.publication_branch, "main");

    record.baseline.root_head.reset();
    auto unborn = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(unborn.has_value());
    EXPECT_EQ(unborn->accepted.root.base, (mv1::AcceptedRootBaseV1{mv1::AcceptedRootBaseV1::UnbornAttached{"main"}}));

    // Detached: acceptable only while nothing changed.
    record.baseline.root_head = std::string(40, 'a');
    // The head was put back just above, so what is missing now is the branch alone: a detached
    // root, not an unborn one.
    record.baseline.root_branch.reset();
    auto detached = build_v1_acceptance(record, std::nullopt);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().error.message(), "merge record 'merge-1' acceptance input is incomplete: "
                                                "publication-required acceptance has no attached root branch");
    // Returning mem_a to its before_commit is enough to drop the need for publication, so the same
    // detached root that was just refused is now accepted, with an empty publication branch.
    record.participants.at("mem_a").resulting_commit = record.participants.at("mem_a").before_commit;
    record.participants.at("mem_a").state = mv1::ParticipantState::UpToDate;
    auto unchanged = build_v1_acceptance(record, std::nullopt);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().error.display();
    EXPECT_FALSE(unchanged->publication_required);
    EXPECT_FALSE(unchanged->accepted.root.publication_branch.has_value());
}

// One way to spoil valid input and the refusal it must cause. Rows are filled by position, and the
// two trailing flags default to false, so most rows stop after detail.
struct AcceptanceRefusalCase {
    const char* name;
    // Gets the record and the metadata by reference, so a row can change either one, or clear the
    // metadata altogether with reset().
    std::function<void(mv1::MergeOperationRecordV1&, std::optional<CommittedRootMetadata>&)> damage;
    ErrorCode code;
    std::string detail;  // after the acceptance prefix, or the whole message when `whole`
    // Independent of `whole`: the UnknownSelectedMember row expects this flag together with an
    // ordinary prefixed message.
    bool root_metadata_invalid = false;
    bool whole = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Failures then print the row's name instead of a dump of its bytes.
void PrintTo(const AcceptanceRefusalCase& row, std::ostream* out) { *out << row.name; }

class AcceptanceRefusalTable : public testing::TestWithParam<AcceptanceRefusalCase> {};

TEST_P(AcceptanceRefusalTable, RefusesWithItsMessageAndFlag) {
    const auto& param = GetParam();
    auto record = finished_record();
    // Taken before the damage on purpose. The helper would dereference an empty optional once a
    // row had cleared the baseline bytes, and MetadataWithoutSelectedRoot needs metadata that
    // outlives the removed root.
    std::optional<CommittedRootMetadata> committed = acceptance_root_metadata(record);
    param.damage(record, committed);
    auto built = build_v1_acceptance(record, committed);
    // Must be fatal, because the checks below read error(), which exists only after a failed
    // build.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().error.code(), param.code) << built.error().error.display();
    const std::string expected =
        param.whole ? param.detail : "merge record 'merge-1' acceptance input is incomplete: " + param.detail;
    EXPECT_EQ(built.error().error.message(), expected);
    EXPECT_EQ(built.error().root_metadata_invalid, param.root_metadata_invalid);
}

const std::string kAcceptanceBadManifest = "schema: qvt.workspace/v0\nworkspace:\n  id: ws_demo\nmembers: 5\n";

// The closing lambda turns each row's name into the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptanceRefusalTable,
    testing::Values(
        AcceptanceRefusalCase{"NoBaselineBytesManifestFirst",
                              [](auto& r, auto&) {
                                  // Both texts are cleared, so the manifest message also proves
                                  // that the manifest is checked ahead of the lock.
                                  r.baseline.manifest_yaml.reset();
                                  r.baseline.lock_yaml.reset();
                              },
                              ErrorCode::AcceptanceInputDrift, "operation baseline manifest bytes are missing"},
        AcceptanceRefusalCase{"BaselineLockDigest", [](auto& r, auto&) { r.baseline.lock_sha256 = std::string(64, '0'); },
                              ErrorCode::AcceptanceInputDrift, "operation baseline exact bytes do not match their digest"},
        AcceptanceRefusalCase{"InvalidBaselineManifest", [](auto& r, auto&) { set_baseline(r, kAcceptanceBadManifest, *r.baseline.lock_yaml); },
                              ErrorCode::AcceptanceInputDrift, "accepted manifest bytes are invalid"},
        AcceptanceRefusalCase{"OtherWorkspace",
                              [](auto& r, auto&) { r.workspace_id = "ws_other"; },
                              ErrorCode::AcceptanceInputDrift, "accepted metadata workspace identity changed"},
        AcceptanceRefusalCase{"RootPresentNotSelected",
                              [](auto& r, auto& c) {
                                  // The "@root" participant stays while its target goes. The
                                  // metadata is cleared too, so the leftover participant is the
                                  // one inconsistency in the input.
                                  r.selected_targets = {"mem_a", "mem_b"};
                                  c.reset();
                              },
                              ErrorCode::AcceptanceInputDrift, "selected root identity or result is inconsistent"},
        AcceptanceRefusalCase{"SelectedRootConflicted",
                              [](auto& r, auto&) { r.participants.at("@root").state = mv1::ParticipantState::Conflicted; },
                              ErrorCode::AcceptanceInputDrift, "selected root identity or result is inconsistent"},
        AcceptanceRefusalCase{"RootSelectedWithoutMetadata", [](auto&, auto& c) { c.reset(); },
                              ErrorCode::AcceptanceInputDrift, "metadata source does not match selected-root participation"},
        AcceptanceRefusalCase{"MetadataOfAnotherCommit",
                              [](auto&, auto& c) { c->resulting_commit = std::string(40, '9'); },
                              ErrorCode::AcceptanceInputDrift, "metadata source does not match selected-root participation"},
        AcceptanceRefusalCase{"MetadataWithoutSelectedRoot",
                              [](auto& r, auto&) { r = members_only(r); },
                              ErrorCode::AcceptanceInputDrift, "metadata source does not match selected-root participation"},
        // The root's own commit is at fault: the reader's message, naming the root.
        AcceptanceRefusalCase{"InvalidCommittedManifest", [](auto&, auto& c) { c->manifest_bytes = kAcceptanceBadManifest; },
                              ErrorCode::ManifestInvalid,
                              "workspace root '@root' at '.': failed to parse artifact YAML: members: invalid type: "
                              "integer `5`, expected a sequence at line 4 column 10",
                              true, true},
        AcceptanceRefusalCase{"CommittedLockOfOtherWorkspace",
                              [](auto&, auto& c) {
                                  // A readable lock that belongs to another workspace. The fault
                                  // is the same as in OtherWorkspace, but here it lies in the
                                  // root's own commit, so the message names the root and the flag
                                  // is set.
                                  c->lock_bytes = "schema: qvt.lock/v0\nworkspace_id: ws_x\nmanifest_schema: qvt.workspace/v0\nmembers: {}\n";
                              },
                              ErrorCode::AcceptanceInputDrift,
                              "workspace root '@root' at '.': merge record 'merge-1' acceptance input is incomplete: "
                              "accepted metadata workspace identity changed",
                              true, true},
        AcceptanceRefusalCase{"MemberMovedInCommittedManifest",
                              [](auto&, auto& c) {
                                  // Changes the committed copy alone; the baseline manifest still
                                  // says apps/a, and that old path is the one the message names.
                                  // The text must occur in the manifest, since replace() throws
                                  // when find() returns npos.
                                  const std::string from = "path: apps/a";
                                  c->manifest_bytes.replace(c->manifest_bytes.find(from), from.size(), "path: apps/moved");
                              },
                              ErrorCode::ManifestInvalid,
                              "member 'mem_a' at 'apps/a': merge record 'merge-1' selected member identity changed "
                              "before acceptance",
                              true, true},
        AcceptanceRefusalCase{"SelectedMemberFailed",
                              [](auto& r, auto&) { r.participants.at("mem_a").state = mv1::ParticipantState::Failed; },
                              ErrorCode::AcceptanceInputDrift, "selected participant result is not acceptance-ready"},
        AcceptanceRefusalCase{"SelectedMemberWithoutResult",
                              [](auto& r, auto&) { r.participants.at("mem_b").resulting_commit.reset(); },
                              ErrorCode::AcceptanceInputDrift, "selected participant result is missing"},
        AcceptanceRefusalCase{"UnknownSelectedMember",
                              [](auto& r, auto&) {
                                  // The new target also gets a participant copied from mem_b, with
                                  // a usable result. The refusal therefore comes from the missing
                                  // identity and not from a missing participant or result.
                                  r.selected_targets.push_back("mem_q");
                                  r.participants.emplace("mem_q", r.participants.at("mem_b"));
                              },
                              ErrorCode::AcceptanceInputDrift, "selected member has no frozen identity", true},
        AcceptanceRefusalCase{"PersistedCandidateDiffers",
                              [](auto& r, auto&) {
                                  // The publication brings in a candidate lock frozen with mem_a
                                  // at forty 'f'. Moving mem_a to forty 'e' makes the newly
                                  // computed lock differ, and the builder refuses instead of
                                  // replacing the candidate.
                                  r.publication = test::completed_record().publication;
                                  r.participants.at("mem_a").resulting_commit = std::string(40, 'e');
                              },
                              ErrorCode::AcceptanceInputDrift,
                              "persisted candidate lock differs from the complete accepted lock"}),
    [](const testing::TestParamInfo<AcceptanceRefusalCase>& row) { return std::string(row.param.name); });

// Covers both answers and then the refusals. The function takes the record alone and relies on the
// acceptance stored in it, checking that against the root participant.
TEST(ClassifyFrozenPublication, AnswersFromTheFrozenAcceptance) {
    auto record = test::completed_record();
    EXPECT_EQ(classify_frozen_v1_publication(record), true);

    // Nothing moved: no publication, even without a root branch.
    auto still = members_only(finished_record());
    for (auto& [id, row] : still.participants) {
        // Result and state are changed together so that the rows read as a merge that moved
        // nothing.
        row.resulting_commit = row.before_commit;
        row.state = mv1::ParticipantState::UpToDate;
    }
    // Building still succeeds without a branch because nothing needs publishing; with a moved
    // member the same record would be refused.
    still.baseline.root_branch.reset();
    auto accepted = build_v1_acceptance(still, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.display();
    // Classification needs the frozen acceptance in the record; without it the answer is the
    // "accepted workspace is missing" error from the first case below.
    still.accepted_workspace = accepted->accepted;
    EXPECT_EQ(classify_frozen_v1_publication(still), false);

    struct Case {
        std::function<void(mv1::MergeOperationRecordV1&)> damage;
        std::string detail;
    };
    // Every case breaks one link between the frozen acceptance and the record: the acceptance
    // itself, its selected-root source, the root participant, that participant's commit, or the
    // publication branch. The commit case puts forty '9' against the commit frozen in the metadata
    // source.
    const std::vector<Case> cases = {
        {[](auto& r) { r.accepted_workspace.reset(); }, "accepted workspace is missing"},
        {[](auto& r) { r.accepted_workspace->metadata_base.source.value = mv1::AcceptedMetadataSourceV1::OperationBaseline{}; },
         "frozen acceptance lost its selected-root metadata source"},
        {[](auto& r) { r.participants.erase("@root"); }, "selected root is missing"},
        {[](auto& r) { r.participants.at("@root").resulting_commit = std::string(40, '9'); },
         "frozen selected-root result no longer matches acceptance"},
        {[](auto& r) { r.accepted_workspace->root.publication_branch.reset(); },
         "frozen publication input has no attached root branch"},
    };
    for (const auto& one : cases) {
        // Damage is applied to a new record on every pass, so one case cannot hide or cause the
        // failure of the next.
        auto damaged = test::completed_record();
        one.damage(damaged);
        auto answer = classify_frozen_v1_publication(damaged);
        // Streams the expected detail because the loop has no test name per case; this identifies
        // the entry that was wrongly accepted.
        ASSERT_FALSE(answer.has_value()) << one.detail;
        EXPECT_EQ(answer.error().code(), ErrorCode::AcceptanceInputDrift);
        EXPECT_EQ(answer.error().message(), "merge record 'merge-1' acceptance input is incomplete: " + one.detail);
    }
}

}  // namespace
}  // namespace qvt::merge::integration
