// Legacy v0 archives: the reader, the projection with its settled path, and the evidence
// checks it stands on, against the golden archives of tests/data/merge_record/archives.

#include <gtest/gtest.h>

#include <string>

#include "archive_support.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/v0/audit.hpp"
#include "merge_record/v0/evidence.hpp"
#include "merge_record/v0/project.hpp"

namespace qvt::merge_record::archive {
namespace {

using namespace test;

// Three distinct ids of commit length, one for each repository in the settled archive's expected
// end: a40 is the root's commit, b40 that of mem_b and c40 that of mem_a. A value taken from the
// wrong repository therefore shows up in the comparison.
constexpr std::string_view a40 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view b40 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view c40 = "cccccccccccccccccccccccccccccccccccccccc";

AcceptedLockMemberProjection lock_row(std::string path, std::string source, records::ArtifactSourceKind kind,
                                      std::optional<std::string> commit, std::optional<std::string> branch,
                                      bool settled) {
    AcceptedLockMemberProjection row;
    row.path = std::move(path);
    row.source_id = std::move(source);
    row.source_kind = kind;
    row.commit = std::move(commit);
    row.branch = std::move(branch);
    // The three checkout facts are set together or not at all. Without `settled` they stay as a
    // default-constructed row has them, which is what the unselected mem_c expects.
    if (settled) {
        row.detached = false;
        row.dirty = false;
        row.materialized = true;
    }
    return row;
}

// The strongest outcome for a legacy record: the projection yields `LegacyAccepted`, with the
// lock, each member and the root compared in full. The tests below take facts away from this same
// archive or contradict them, and expect weaker evidence or no projection.
TEST(LegacyArchive, SettledRecordWithItsLockProvesTheWholeWorkspace) {
    const v0::MergeOperationRecordV0 record = v0_record(archive_tree("v0_settled.yaml"));
    const auto projection = v0::project(record);
    ASSERT_TRUE(projection.has_value());
    EXPECT_EQ(projection->record_version, 0U);
    EXPECT_EQ(projection->outcome, ArchivedOutcome::Completed);
    ASSERT_TRUE(std::holds_alternative<LegacyAccepted>(projection->acceptance));
    const auto& accepted = std::get<LegacyAccepted>(projection->acceptance);

    // With the baseline as the source, the accepted lock is the one the operation began with. Both
    // digests therefore equal the record's baseline digest, and the text must be carried over
    // unchanged.
    EXPECT_EQ(accepted.operation_baseline_lock_sha256, record.baseline.lock_sha256);
    EXPECT_EQ(accepted.lock_sha256, record.baseline.lock_sha256);
    EXPECT_EQ(accepted.lock_exact_yaml, *record.baseline.lock_yaml);
    EXPECT_EQ(accepted.source, LegacyWorkspaceSource::Baseline);

    // Both integration commits are c40 because the member was already up to date and did not move.
    // The checkout and the lock row must then name that same commit and branch.
    AcceptedMemberV1Projection mem_a{"mem_a", AcceptedMemberKind::Selected,
                                     AcceptedIntegrationProjection{"develop", std::string(c40), std::string(c40)},
                                     AcceptedCheckoutProjection{"develop", std::string(c40)},
                                     lock_row("apps/a", "src_a", records::ArtifactSourceKind::Git, std::string(c40),
                                              "develop", true)};
    // A member with a local source is held to the same agreement of integration, checkout and lock
    // row as one with a Git source.
    AcceptedMemberV1Projection mem_b{"mem_b", AcceptedMemberKind::Selected,
                                     AcceptedIntegrationProjection{"main", std::string(b40), std::string(b40)},
                                     AcceptedCheckoutProjection{"main", std::string(b40)},
                                     lock_row("libs/b", "src_b", records::ArtifactSourceKind::Local, std::string(b40),
                                              "main", true)};
    // Inactive in the manifest but in both locks alike: present, unselected.
    AcceptedMemberV1Projection mem_c{"mem_c", AcceptedMemberKind::UnselectedPresent, std::nullopt, std::nullopt,
                                     lock_row("libs/c", "src_c", records::ArtifactSourceKind::Git, std::nullopt,
                                              std::nullopt, false)};
    // Active in the manifest, in no lock.
    AcceptedMemberV1Projection mem_d{"mem_d", AcceptedMemberKind::Absent, std::nullopt, std::nullopt, std::nullopt};
    // Comparing vectors checks the order and the number of members as well as their contents, so
    // an extra or misplaced row fails too.
    EXPECT_EQ(accepted.members, (std::vector<AcceptedMemberV1Projection>{mem_a, mem_b, mem_c, mem_d}));

    AcceptedRootProjection root;
    root.lock_worktree_sha256 = record.baseline.lock_sha256;
    root.manifest_worktree_sha256 = record.baseline.manifest_sha256;
    root.publication_branch = "main";
    // `BornAttached` goes with both a commit and a symbolic branch.
    // RootProjectionFromTheBaselineAlone shows the other two kinds: a branch alone gives
    // `UnbornAttached`, a commit alone gives `BornDetached`.
    root.base_kind = RootBaseKind::BornAttached;
    root.commit = std::string(a40);
    root.symbolic_branch = "main";
    EXPECT_EQ(accepted.root, root);
}

// Missing lock text is no contradiction, so the projection still succeeds. It falls back from
// `LegacyAccepted` to `LegacyEvidence`, which keeps what can be known and lists as gaps what
// cannot.
TEST(LegacyArchive, SettledRecordWithoutLockTextHoldsEvidenceAndTwoGaps) {
    const v0::MergeOperationRecordV0 record = v0_record(archive_tree("v0_settled_without_lock.yaml"));
    const auto projection = v0::project(record);
    ASSERT_TRUE(projection.has_value());
    ASSERT_TRUE(std::holds_alternative<LegacyEvidence>(projection->acceptance));
    const auto& evidence = std::get<LegacyEvidence>(projection->acceptance);
    EXPECT_EQ(evidence.gaps, (std::set<LegacyAcceptanceGap>{LegacyAcceptanceGap::LockDigestUnrecorded,
                                                             LegacyAcceptanceGap::MemberAuditUnavailable}));
    EXPECT_FALSE(evidence.lock_exact_yaml.has_value());
    EXPECT_FALSE(evidence.lock_sha256.has_value());
    EXPECT_TRUE(evidence.candidate_hashes.empty());
    ASSERT_TRUE(evidence.root.has_value());
    EXPECT_EQ(evidence.root->commit, std::string(a40));
    // Only the two participants are listed, since without lock text there is no further source of
    // members. AMissingLockFactLeavesTheAuditUnproven has the lock and so gets a third one, mem_c.
    ASSERT_EQ(evidence.members.size(), 2U);
    EXPECT_EQ(evidence.members[0].member_id, "mem_a");
    EXPECT_TRUE(evidence.members[0].participated);
    EXPECT_EQ(evidence.members[0].participant_state, v1::ParticipantState::UpToDate);
    EXPECT_EQ(evidence.members[0].integration,
              (AcceptedIntegrationProjection{"develop", std::string(c40), std::string(c40)}));
    EXPECT_FALSE(evidence.members[0].lock_member.has_value());
    EXPECT_EQ(evidence.members[1].member_id, "mem_b");
}

// An abort is a valid end, so a projection exists, but its acceptance is `NotAccepted`: neither a
// workspace nor partial evidence is offered.
TEST(LegacyArchive, AbortedRecordWithoutPublicationAcceptsNothing) {
    const auto projection = v0::project(v0_record(archive_tree("v0_aborted.yaml")));
    ASSERT_TRUE(projection.has_value());
    EXPECT_EQ(projection->outcome, ArchivedOutcome::Aborted);
    EXPECT_TRUE(std::holds_alternative<NotAccepted>(projection->acceptance));
}

// The settled archive's lock text with one edit, and its digest made to match again, so that
// only the edit is judged.
void replace_lock(yaml::Value& tree, std::string_view from, std::string_view to) {
    // A failed ASSERT returns from this helper alone. The caller goes on with the tree as it
    // stands, though the test is already marked as failed.
    yaml::Value* baseline = v1::test::child(tree, "baseline");
    ASSERT_NE(baseline, nullptr);
    yaml::Value* lock = v1::test::child(*baseline, "lock_yaml");
    ASSERT_NE(lock, nullptr);
    // Only the first match is edited, so `from` must hold enough context to be unique. The callers
    // end it with the key of the next member, mem_b, to reach the facts of mem_a and no other.
    const std::size_t at = lock->string.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    lock->string.replace(at, from.size(), to);
    // This must come after the replacement, as the digest covers the edited text. With the old
    // digest a record would be refused for the mismatch, whatever the edit was.
    set_path(tree, "baseline/lock_sha256", yaml::Value::of_string(*v0::digest(lock->string)));
}

struct Refusal {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so each edit has to be
    // complete in itself and work on the tree alone.
    void (*edit)(yaml::Value&);
};

// Each row must leave a tree that the reader still accepts, so that the refusal comes from
// `v0::project`. The state "halted" fits here because it can be read but is not terminal; "paused"
// would not, as ReaderDefaultsAndKeepsForeignKeys shows the reader itself refusing it.
const Refusal refusals[] = {
    {"manifest text that its digest does not match",
     [](yaml::Value& t) { set_path(t, "baseline/manifest_sha256", yaml::Value::of_string(std::string(64, 'e'))); }},
    {"completed without publication", [](yaml::Value& t) { unset_path(t, "publication"); }},
    {"publication not complete",
     [](yaml::Value& t) { set_path(t, "publication/step", yaml::Value::of_string("publishing_candidate")); }},
    {"state that is not terminal", [](yaml::Value& t) { set_path(t, "state", yaml::Value::of_string("halted")); }},
    {"merged participant that did not move",
     [](yaml::Value& t) { set_path(t, "participants/mem_a/state", yaml::Value::of_string("merged")); }},
    {"pending action",
     [](yaml::Value& t) {
         // The branch and the commit before the action are those the settled archive has for
         // mem_a, develop and c40. That leaves the presence of an unfinished action in a completed
         // merge as the contradiction.
         yaml::Value action = yaml::Value::mapping();
         action.add("kind", yaml::Value::of_string("fast_forward"));
         action.add("target_branch", yaml::Value::of_string("develop"));
         action.add("before_commit", yaml::Value::of_string(std::string(c40)));
         action.add("source_commit", yaml::Value::of_string(std::string(40, 'd')));
         action.add("commit_message", yaml::Value::of_string("x"));
         set_path(t, "participants/mem_a/pending_action", std::move(action));
     }},
    {"commit message of another merge",
     [](yaml::Value& t) {
         // The message has the form of a valid one, a blank line and then both trailer lines, but
         // its merge id is `other`. A check for the mere presence of a trailer would let it
         // through.
         set_path(t, "participants/mem_a/commit_message",
                  yaml::Value::of_string("Merge\n\nQVT-Merge-ID: other\nQVT-Operation-ID: op_1"));
     }},
    {"upper-case commit", [](yaml::Value& t) {
         // These are the digits of c40 in upper case, so the value is that of mem_a's real commit
         // and only the spelling can be the reason for the refusal.
         set_path(t, "participants/mem_a/before_commit", yaml::Value::of_string(std::string(40, 'C')));
     }},
    {"workspace id without its prefix", [](yaml::Value& t) { set_path(t, "workspace_id", yaml::Value::of_string("demo")); }},
    {"selection naming a target twice",
     [](yaml::Value& t) { v1::test::child(t, "selected_targets")->items.push_back(yaml::Value::of_string("mem_a")); }},
    {"one commit digest of the baseline without the other",
     [](yaml::Value& t) { set_path(t, "baseline/lock_commit_sha256", yaml::Value::of_string(std::string(64, 'a'))); }},
    {"dirty selected member", [](yaml::Value& t) { replace_lock(t, "dirty: false\n    materialized: true\n  mem_b",
                                                                "dirty: true\n    materialized: true\n  mem_b"); }},
    {"selection out of manifest order", [](yaml::Value& t) {
         // Swapping the first two entries keeps the set of targets the same, so a check that
         // compared the selection without regard to order would miss this row.
         yaml::Value* selected = v1::test::child(t, "selected_targets");
         std::swap(selected->items[0], selected->items[1]);
     }},
    {"error on a completed participant", [](yaml::Value& t) {
         // The error is well formed and names a code the reader accepts; what contradicts the
         // record is that the participant carrying it had finished.
         yaml::Value error = yaml::Value::mapping();
         error.add("code", yaml::Value::of_string("internal_error"));
         error.add("message", yaml::Value::of_string("boom"));
         set_path(t, "participants/mem_a/error", std::move(error));
     }},
};

TEST(LegacyArchive, EveryContradictionLeavesNoProjection) {
    const yaml::Value base = archive_tree("v0_settled.yaml");
    // The unedited archive must project first. Otherwise each refusal below could pass for a
    // reason that has nothing to do with its edit.
    ASSERT_TRUE(v0::project(v0_record(base)).has_value());
    for (const Refusal& refusal : refusals) {
        // Each row edits its own copy, so no contradiction carries over into the next row and
        // hides a check that has stopped working.
        yaml::Value tree = base;
        refusal.edit(tree);
        auto record = v0::MergeOperationRecordV0::deserialize(tree);
        // This keeps the reader and the projection apart: a row the reader refuses stops the test
        // here instead of passing as a refusal by the projection.
        ASSERT_TRUE(record.has_value()) << refusal.name;
        EXPECT_FALSE(v0::project(*record).has_value()) << refusal.name;
    }
}

TEST(LegacyArchive, AMissingLockFactLeavesTheAuditUnproven) {
    yaml::Value tree = archive_tree("v0_settled.yaml");
    // This drops the `dirty` line of mem_a alone. Compare the refusal row that turns it into
    // `dirty: true`: a false fact leaves no projection, while an absent one only lowers the
    // acceptance to evidence.
    replace_lock(tree, "    dirty: false\n    materialized: true\n  mem_b", "    materialized: true\n  mem_b");
    const auto projection = v0::project(v0_record(tree));
    ASSERT_TRUE(projection.has_value());
    ASSERT_TRUE(std::holds_alternative<LegacyEvidence>(projection->acceptance));
    const auto& evidence = std::get<LegacyEvidence>(projection->acceptance);
    // There is one gap here, not two as for the archive without lock text: the text is present and
    // its digest was made to match, so only the member audit is left open.
    EXPECT_EQ(evidence.gaps, std::set<LegacyAcceptanceGap>{LegacyAcceptanceGap::MemberAuditUnavailable});
    EXPECT_TRUE(evidence.lock_exact_yaml.has_value());
    ASSERT_EQ(evidence.members.size(), 3U);  // the participants and every member of the lock
    // mem_c comes from the lock and took no part in the merge, so it has no participant state.
    // mem_d is in no lock and is not a participant, so it does not appear at all.
    EXPECT_EQ(evidence.members[2].member_id, "mem_c");
    EXPECT_FALSE(evidence.members[2].participated);
    EXPECT_FALSE(evidence.members[2].participant_state.has_value());
}

// An aborted record may carry a publication that had only begun: `preparing_candidate` still
// projects. With `committing_evidence` the same record is contradictory and gives no projection.
TEST(LegacyArchive, TrivialPublicationOfAnAbortDependsOnItsStep) {
    for (const auto& [step, accepted] : {std::pair{"preparing_candidate", true}, std::pair{"committing_evidence", false}}) {
        yaml::Value tree = archive_tree("v0_aborted.yaml");
        yaml::Value publication = yaml::Value::mapping();
        publication.add("step", yaml::Value::of_string(step));
        set_path(tree, "publication", std::move(publication));
        const auto projection = v0::project(v0_record(tree));
        EXPECT_EQ(projection.has_value(), accepted) << step;
    }
}

TEST(LegacyArchive, ReaderDefaultsAndKeepsForeignKeys) {
    yaml::Value tree = archive_tree("v0_aborted.yaml");
    // The value is a plain string under a key that v0 does not interpret. The reader must neither
    // parse nor refuse it, but keep it in `extra`.
    set_path(tree, "accepted_workspace", yaml::Value::of_string("not a v1 section here"));
    const v0::MergeOperationRecordV0 record = v0_record(tree);
    EXPECT_EQ(record.mode, v1::MergeExecutionMode::Normal);
    EXPECT_TRUE(record.operation_drift.empty());
    EXPECT_FALSE(record.publication.has_value());
    ASSERT_EQ(record.extra.count("accepted_workspace"), 1U);

    // The foreign key is still in the tree here, and the error nevertheless names the one required
    // field that is missing.
    unset_path(tree, "created_at");
    auto missing = v0::MergeOperationRecordV0::deserialize(tree);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `created_at`");

    // The tree is loaded afresh because `created_at` was removed above. Without that, the next
    // refusal would come from the missing field and say nothing about the unknown state.
    tree = archive_tree("v0_aborted.yaml");
    set_path(tree, "state", yaml::Value::of_string("paused"));
    EXPECT_FALSE(v0::MergeOperationRecordV0::deserialize(tree).has_value());
}

TEST(LegacyArchive, DecodedArchiveCarriesItsRows) {
    // The second argument is the name the archive goes by, and decoding checks it against the
    // record, as the refusal of `legacy-other` below shows.
    const auto decoded = decode_archived(archive_text("v0_settled.yaml"), "legacy-settled");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->rows.summaries.size(), 2U);
    // Both summaries are counted as up to date. They stand for the participants mem_a and mem_b;
    // mem_c and mem_d, which the projection also lists, get no summary.
    EXPECT_EQ(decoded->rows.counts.up_to_date, 2);
    EXPECT_EQ(decoded->rows.publication_step, protocol::MergePublicationStep::Complete);
    EXPECT_FALSE(decoded->rows.preservations.has_value());
    EXPECT_TRUE(decoded->cleanup.backup_refs.empty());

    // The text is the same as above and only the name differs, so the refusal can come from
    // nothing but the disagreement between name and record.
    const auto named_otherwise = decode_archived(archive_text("v0_settled.yaml"), "legacy-other");
    ASSERT_FALSE(named_otherwise.has_value());
    EXPECT_EQ(named_otherwise.error().code(), model::ErrorCode::ArchivedRecordUnreadable);
    EXPECT_EQ(named_otherwise.error().message(), "archived merge record 'legacy-other' is unreadable: archive "
                                                 "envelope or terminal state is contradictory");
    // Even a refused archive reports the schema and version that were read from it, so the error
    // can tell which format the record has.
    ASSERT_TRUE(named_otherwise.error().record_context().has_value());
    EXPECT_EQ(named_otherwise.error().record_context()->schema, "qvt.merge-operation/v0");
    EXPECT_EQ(named_otherwise.error().record_context()->record_schema_version, 0U);
}

// ---- evidence checks ----

TEST(LegacyEvidenceChecks, TargetIdentifiers) {
    // The root's name must match exactly, including case. Any other id needs the prefix `mem_` and
    // at least one character after it, where dots, dashes and underscores may stand but a slash
    // may not. The first row spells out `std::pair` because the bare braces after it give the
    // compiler no element type.
    for (const auto& [text, accepted] : {std::pair{"@root", true}, {"mem_", false}, {"mem_a", true}, {"@Root", false},
                                         {"mem_a/b", false}, {"mem_a.b-c_d", true}, {"a", false}}) {
        EXPECT_EQ(v0::target_id(text), accepted) << text;
    }
}

TEST(LegacyEvidenceChecks, ShortBranches) {
    // The word `refs` alone is a legal branch name, while `refs/heads/main` is a full ref name and
    // is refused. The other refusals cover a leading dash, an empty name or path component, a
    // component starting with a dot, the `.lock` ending and character sequences that Git bars from
    // ref names.
    for (const auto& [text, accepted] :
         {std::pair{"main", true}, {"feature/x", true}, {"refs/heads/main", false}, {"-x", false}, {"a..b", false},
          {"a@{b", false}, {"a/", false}, {"a//b", false}, {"a/.b", false}, {"a.lock", false}, {"a b", false},
          {"a~b", false}, {"refs", true}, {"", false}}) {
        EXPECT_EQ(v0::short_branch(text), accepted) << text;
    }
}

TEST(LegacyEvidenceChecks, CommitMessagesCarryTheTrailerOfThisMerge) {
    v0::MergeOperationRecordV0 record;
    record.merge_id = "m1";
    record.operation_id = "op_1";
    // The two leading newlines belong to the trailer: they end the body's last line and make the
    // single blank line before the ids.
    const std::string trailer = "\n\nQVT-Merge-ID: m1\nQVT-Operation-ID: op_1";
    EXPECT_TRUE(v0::commit_message(record, "Merge x" + trailer));
    // A body of nothing but spaces counts as empty, and the next case shows that a carriage return
    // is refused even when the trailer is right.
    EXPECT_FALSE(v0::commit_message(record, "   " + trailer));
    EXPECT_FALSE(v0::commit_message(record, "a\r\nb" + trailer));
    // The body's own newline makes three in a row, so two blank lines stand before the trailer.
    // Exactly one is accepted.
    EXPECT_FALSE(v0::commit_message(record, "body\n" + trailer));
    EXPECT_FALSE(v0::commit_message(record, "body\n\nQVT-Merge-ID: m2\nQVT-Operation-ID: op_1"));
    EXPECT_FALSE(v0::commit_message(record, "body"));
}

TEST(LegacyEvidenceChecks, DigestsHashExactlyTheBytes) {
    EXPECT_EQ(*v0::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A single trailing newline changes the digest, so lock and manifest text must be kept exactly
    // as recorded: trimming or normalising it would break the comparison with the stored digest.
    EXPECT_NE(*v0::digest("x"), *v0::digest("x\n"));
}

TEST(LegacyEvidenceChecks, MarkerResultFollowsTheParticipantState) {
    v1::MergeParticipantRecord participant;
    participant.before_commit = std::string(a40);
    // None of these four states may have a result. Both ids are tried, the unchanged a40 and the
    // different b40, to show that the state decides and not the commit.
    for (const auto state : {v1::ParticipantState::Planned, v1::ParticipantState::Conflicted,
                             v1::ParticipantState::Failed, v1::ParticipantState::Unattempted}) {
        participant.state = state;
        EXPECT_FALSE(v0::marker_result_matches_state(participant, a40));
        EXPECT_FALSE(v0::marker_result_matches_state(participant, b40));
    }
    // A merge must have moved the branch, so the result has to differ from `before_commit`: b40
    // matches and a40 does not. For `UpToDate` below the rule is reversed, and the result must
    // equal a40.
    participant.state = v1::ParticipantState::Merged;
    EXPECT_TRUE(v0::marker_result_matches_state(participant, b40));
    EXPECT_FALSE(v0::marker_result_matches_state(participant, a40));
    participant.state = v1::ParticipantState::UpToDate;
    EXPECT_TRUE(v0::marker_result_matches_state(participant, a40));
}

TEST(LegacyEvidenceChecks, RootProjectionFromTheBaselineAlone) {
    v0::MergeOperationRecordV0 record;
    record.baseline.root_branch = "main";
    auto verdict = v0::project_root(record, std::nullopt);
    ASSERT_TRUE(verdict.root.has_value());
    EXPECT_EQ(verdict.root->base_kind, RootBaseKind::UnbornAttached);
    EXPECT_FALSE(verdict.root->commit.has_value());

    // The branch is cleared before the head is set, so that the record now describes a commit
    // without a branch.
    record.baseline.root_branch.reset();
    record.baseline.root_head = std::string(a40);
    verdict = v0::project_root(record, std::nullopt);
    ASSERT_TRUE(verdict.root.has_value());
    EXPECT_EQ(verdict.root->base_kind, RootBaseKind::BornDetached);
    // The baseline has no branch at this point, so a branch passed in from elsewhere contradicts
    // it. The verdict is then marked as rejected and is not merely left without a root.
    EXPECT_TRUE(v0::project_root(record, std::string("main")).rejected);

    // A root participant without a result and a consistent baseline: nothing to project.
    record.baseline.root_branch = "main";
    // Both commit digests are set together, because a baseline with only one of them is itself a
    // contradiction, as a row of `refusals` shows.
    record.baseline.lock_commit_sha256 = std::string(64, 'a');
    record.baseline.manifest_commit_sha256 = std::string(64, 'b');
    v1::MergeParticipantRecord root;
    root.target_kind = v1::MergeTargetKind::Root;
    // The commit and the branch repeat the baseline's a40 and `main`, so the participant agrees
    // with it and only its result is lacking.
    root.before_commit = std::string(a40);
    root.target_branch = "main";
    record.participants.emplace("@root", root);
    verdict = v0::project_root(record, std::nullopt);
    // This is a third outcome beside a root and a rejection: nothing is contradicted, yet nothing
    // can be projected. An empty `root` alone therefore does not mean that the record was refused.
    EXPECT_FALSE(verdict.rejected);
    EXPECT_FALSE(verdict.root.has_value());
}

TEST(LegacyAudit, CheckoutRowVerdicts) {
    v1::MergeParticipantRecord participant;
    participant.path = "apps/a";
    participant.target_branch = "develop";
    records::ResolvedMemberArtifact row;
    row.path = "apps/a";
    row.commit = std::string(c40);
    row.branch = "develop";
    row.detached = false;
    row.dirty = false;
    row.materialized = true;
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::string(c40)), v0::CheckoutRowVerdict::Proven);
    // With no commit to compare against, an otherwise complete row can be neither confirmed nor
    // denied. A known commit that differs, as b40 does from c40 in the next case, is a
    // contradiction.
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::nullopt), v0::CheckoutRowVerdict::Unproven);
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::string(b40)), v0::CheckoutRowVerdict::Contradicted);
    // An unset fact and a wrong one are kept apart: without `dirty` the row is unproven, with
    // `dirty` true it is contradicted. The projection tests above show the same split for a whole
    // record.
    row.dirty.reset();
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::string(c40)), v0::CheckoutRowVerdict::Unproven);
    row.dirty = true;
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::string(c40)), v0::CheckoutRowVerdict::Contradicted);
    // `dirty` goes back to its good value first, so that the differing path is the only thing left
    // that can contradict the row.
    row.dirty = false;
    row.path = "apps/b";
    EXPECT_EQ(v0::validate_checkout_row(row, participant, std::string(c40)), v0::CheckoutRowVerdict::Contradicted);
}

}  // namespace
}  // namespace qvt::merge_record::archive
