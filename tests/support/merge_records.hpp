/*
 * Two golden YAML files are parsed into records, and the other lifecycle states are derived from
 * these two in memory by changing the record state, the participant rows and the optional parts.
 * `snapshot_of` then turns a record into what a store would hand out, with a root, a path and a
 * digest, and the two token functions bind their proofs to such a snapshot. Nothing here writes to
 * disk. Loading and rendering report trouble through EXPECT, so a test is marked failed but goes
 * on with an empty value.
 */
#pragma once

// Valid v1 merge records in every lifecycle state, and loaded snapshots of them, for the tests of
// the merge engine's pure core. The records start from the golden files of
// tests/data/merge_record (the including target defines QVT_MERGE_RECORD_DATA_DIR).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "merge/authority/bound_value.hpp"
#include "merge/authority/tokens.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "yaml/strict.hpp"

namespace qvt::test {

namespace mv1 = merge_record::v1;

// `name` is resolved against the data folder. The function returns a value, so it cannot use the
// ASSERT macros, which return from a void function; each failure is noted and a default record
// comes back.
inline mv1::MergeOperationRecordV1 merge_record_from_data(std::string_view name) {
    std::ifstream in(std::filesystem::path(QVT_MERGE_RECORD_DATA_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    auto tree = yaml::parse_strict_yaml(text.str());
    EXPECT_TRUE(tree.has_value()) << name;
    // EXPECT_TRUE does not leave the function, so this return is what keeps `*tree` below from
    // being read without a value.
    if (!tree) {
        return {};
    }
    auto record = mv1::MergeOperationRecordV1::deserialize(*tree);
    EXPECT_TRUE(record.has_value()) << name << ": " << (record ? "" : record.error().message);
    return record ? *record : mv1::MergeOperationRecordV1{};
}

// A held lease as the pure core sees it: it covers what was read under its root. For the tests
// that reduce transitions without taking the workspace lock.
class RootLease final : public merge_record::store::OpenRecordWriteLease {
public:
    explicit RootLease(std::filesystem::path root) : root_(std::move(root)) {}
    [[nodiscard]] const std::filesystem::path& canonical_root() const override { return root_; }
    [[nodiscard]] bool covers(const merge_record::store::StoredOpenRecord& snapshot) const override {
        return merge_record::store::root_covers(root_, snapshot);
    }

private:
    // Held by value, so the reference that `canonical_root` gives out lives as long as the lease,
    // whatever path it was made from.
    std::filesystem::path root_;
};

// The snapshot a store would load for `record` written under `root`: the digest of its text.
inline merge::authority::StoredV1Record snapshot_of(const mv1::MergeOperationRecordV1& record,
                                                    const std::filesystem::path& root = "/work/ws") {
    merge::authority::StoredV1Record snapshot;
    snapshot.record = record;
    snapshot.canonical_root = root;
    // Under "/work/ws", a record whose merge_id is "m1" gets the path
    // "/work/ws/.qvt/merge/m1.yaml". The path is only composed; no such file has to exist.
    snapshot.open_path = root / ".qvt" / "merge" / (record.merge_id + ".yaml");
    auto text = mv1::render_record(record);
    EXPECT_TRUE(text.has_value());
    // The digest is taken over a span into this string, so the text needs a named owner until the
    // hash is done. When rendering fails the string is empty, and the test is already marked
    // failed.
    const std::string bytes = text ? *text : std::string();
    auto digest = base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(digest.has_value());
    if (digest) {
        snapshot.source_sha256 = *digest;
    }
    return snapshot;
}

// Forty hexadecimal digits, the length of a SHA-1 object name, so it has the form of a full commit
// id.
inline const std::string kResultCommit(40, 'f');

// Gives a row a state with the evidence that state carries.
inline void set_row_state(mv1::MergeOperationRecordV1& record, const std::string& member, mv1::ParticipantState state) {
    using PS = mv1::ParticipantState;
    mv1::MergeParticipantRecord& row = record.participants.at(member);
    row.state = state;
    // The evidence of the former state is cleared first, so the outcome depends on the new state
    // alone: a row that goes from Failed to Merged loses its error and ends with just a resulting
    // commit. States without a branch below, such as Aborted, end with all three fields empty. A
    // pending action is left as it is.
    row.resulting_commit.reset();
    row.expected_merge_head.reset();
    row.error.reset();
    // RolledBack belongs here too: undoing a merge does not remove the commit it had produced from
    // the row.
    if (state == PS::FastForwarded || state == PS::Merged || state == PS::Continued || state == PS::RolledBack) {
        row.resulting_commit = kResultCommit;
    }
    // Nothing was merged in this case, so the result is the commit the branch already stood on.
    if (state == PS::UpToDate) {
        row.resulting_commit = row.before_commit;
    }
    // While a conflict is open Git's MERGE_HEAD names the commit being merged in, which is the
    // row's source commit.
    if (state == PS::Conflicted) {
        row.expected_merge_head = row.source_commit;
    }
    if (state == PS::Failed) {
        row.error = mv1::MergeRecordError{model::ErrorCode::MergeDrift, "member moved", std::nullopt};
    }
}

// The executing record of the data folder: three planned rows, selected mem_a, mem_b, @root.
inline mv1::MergeOperationRecordV1 executing_record() { return merge_record_from_data("valid_executing.yaml"); }

// Branch, commits and message are copied from the row, so the action agrees with it as it stands
// now; later changes to the row do not reach the action. Kind and expected result both say
// fast-forward and have to be changed together.
inline mv1::PendingMergeAction fast_forward_action(const mv1::MergeParticipantRecord& row) {
    mv1::PendingMergeAction action;
    action.kind = mv1::PendingMergeActionKind::FastForward;
    action.target_branch = row.target_branch;
    action.before_commit = row.before_commit;
    action.source_commit = row.source_commit;
    action.commit_message = row.commit_message;
    action.expected_result = mv1::PendingMergeExpectedResult::FastForward;
    return action;
}

// The record with a fast-forward action journalled for `member`.
inline mv1::MergeOperationRecordV1 with_pending_action(mv1::MergeOperationRecordV1 record, const std::string& member) {
    // `record` is the function's own copy, so the caller's record stays without the action. The
    // states of the row and of the record are not changed.
    auto& row = record.participants.at(member);
    row.pending_action = fast_forward_action(row);
    return record;
}

// One row in conflict among finished ones: mem_a waits for a resolution, mem_b has a result commit
// and @root had nothing to merge. The preserving and rolling-back records start from this one.
inline mv1::MergeOperationRecordV1 awaiting_record() {
    auto record = executing_record();
    record.state = mv1::OperationState::AwaitingResolution;
    set_row_state(record, "mem_a", mv1::ParticipantState::Conflicted);
    set_row_state(record, "mem_b", mv1::ParticipantState::Merged);
    set_row_state(record, "@root", mv1::ParticipantState::UpToDate);
    return record;
}

// The same mix as in `awaiting_record`, except that mem_a carries an error in place of an expected
// merge head.
inline mv1::MergeOperationRecordV1 halted_record() {
    auto record = executing_record();
    record.state = mv1::OperationState::Halted;
    set_row_state(record, "mem_a", mv1::ParticipantState::Failed);
    set_row_state(record, "mem_b", mv1::ParticipantState::Merged);
    set_row_state(record, "@root", mv1::ParticipantState::UpToDate);
    return record;
}

inline mv1::MergeOperationRecordV1 completed_record() { return merge_record_from_data("valid_completed.yaml"); }

// Finalizing with neither accepted workspace nor publication.
inline mv1::MergeOperationRecordV1 finalizing_record() {
    auto record = completed_record();
    record.state = mv1::OperationState::Finalizing;
    record.accepted_workspace.reset();
    record.publication.reset();
    return record;
}

// Finalizing with the whole publication done: ready to complete.
inline mv1::MergeOperationRecordV1 finalizing_published_record() {
    auto record = completed_record();
    // Only the state changes, so the accepted workspace and the publication stay as the completed
    // file gives them, where `finalizing_record` clears both.
    record.state = mv1::OperationState::Finalizing;
    return record;
}

inline mv1::MergeOperationRecordV1 preserving_record() {
    auto record = awaiting_record();
    record.state = mv1::OperationState::Preserving;
    // The handoff is set explicitly to its NoCandidate alternative, which is different from
    // leaving the optional field empty.
    record.preservation_publication_handoff = mv1::PreservationPublicationHandoffV1{
        mv1::PreservationPublicationHandoffV1::NoCandidate{}};
    return record;
}

// The rows stay as `awaiting_record` leaves them, so mem_b is still Merged and mem_a still
// Conflicted: the rollback has been entered but no row has been undone.
inline mv1::MergeOperationRecordV1 rolling_back_record() {
    auto record = awaiting_record();
    record.state = mv1::OperationState::RollingBack;
    return record;
}

inline mv1::MergeOperationRecordV1 aborted_record() {
    auto record = executing_record();
    record.state = mv1::OperationState::Aborted;
    // The two Aborted rows carry no evidence, while mem_b, as RolledBack, keeps `kResultCommit`.
    set_row_state(record, "mem_a", mv1::ParticipantState::Aborted);
    set_row_state(record, "mem_b", mv1::ParticipantState::RolledBack);
    set_row_state(record, "@root", mv1::ParticipantState::Aborted);
    return record;
}

// The former state is overwritten and `origin` is not checked against it, so the caller has to
// pass the origin that fits the record. Rows and optional parts are kept.
inline mv1::MergeOperationRecordV1 recovery_record(mv1::MergeOperationRecordV1 origin_record,
                                                   mv1::RecoveryOriginStateV1 origin) {
    origin_record.state = mv1::OperationState::RecoveryRequired;
    origin_record.recovery_context = mv1::RecoveryContextV1{origin};
    return origin_record;
}

// Entry tokens whose every part is bound to `snapshot`, anticipating `anticipated` as the record
// the entry is taken from.
inline std::shared_ptr<const merge::authority::PreparedRollbackEntry> rollback_entry_token(
    const merge::authority::StoredV1Record& snapshot, const mv1::MergeOperationRecordV1& anticipated,
    merge::authority::RollbackEntryOrigin origin, merge::authority::PublicationHandoffFact publication = {}) {
    using namespace merge::authority;
    const AuthorityIssuer issuer(snapshot);
    // One payload goes into preflight, handoff and entry, so the three agree on request, kind,
    // hash and publication. The hash is that of `anticipated`, not of the record in `snapshot`,
    // and the two may differ.
    ReverseEntryAuthorityPayload authority{V1LifecycleRequest::Abort, ReverseEntryKind::DirectRollback,
                                           *payload_hash(anticipated), publication};
    auto aggregate = RollbackAggregatePayload::with_projection({}, {}, false, std::nullopt);
    // The prefix is built on an empty aggregate and is moved into the preflight, so it has to be
    // issued first and cannot be used afterwards.
    auto prefix = VerifiedRollbackPrefix::issue(issuer, *aggregate);
    auto preflight = VerifiedRollbackEntryPreflight::issue(issuer, "@operation", "rollback_entry_preflight",
                                                           "verified", authority, std::move(*prefix));
    auto handoff = HandoffProof::issue(issuer, "@publication", "handoff", "verified", authority);
    auto entry = issuer.bind("@operation", "begin_rollback", "preflight", EntryPayload{origin, authority});
    std::optional<PreservationExhaustionProof> exhaustion;
    // Only an entry that comes from preserving carries the proof that preservation is exhausted;
    // for the other origins the optional stays empty.
    if (origin == RollbackEntryOrigin::FromPreserving) {
        exhaustion = *PreservationExhaustionProof::issue(issuer, "@operation", "preservation_exhausted", "verified", Unit{});
    }
    return std::make_shared<const PreparedRollbackEntry>(std::move(*entry), std::move(*handoff), std::move(*preflight),
                                                         std::move(exhaustion));
}

// The counterpart of `rollback_entry_token`: every part is again bound to `snapshot` and hashes
// `anticipated`, but there is neither a rollback prefix nor an exhaustion proof.
inline std::shared_ptr<const merge::authority::PreparedPreservationEntry> preservation_entry_token(
    const merge::authority::StoredV1Record& snapshot, const mv1::MergeOperationRecordV1& anticipated,
    merge::authority::PublicationHandoffFact publication = {}) {
    using namespace merge::authority;
    const AuthorityIssuer issuer(snapshot);
    ReverseEntryAuthorityPayload authority{V1LifecycleRequest::Preserve, ReverseEntryKind::Preservation,
                                           *payload_hash(anticipated), publication};
    auto handoff = HandoffProof::issue(issuer, "@publication", "handoff", "verified", authority);
    auto preflight = VerifiedPreservationEntryPreflight::issue(issuer, "@operation", "preservation_entry_preflight",
                                                               "verified", authority);
    // The entry payload has the same type as in a rollback and so needs an origin; here it is
    // fixed to Direct.
    auto entry = issuer.bind("@operation", "begin_preservation", "preflight",
                             EntryPayload{RollbackEntryOrigin::Direct, authority});
    return std::make_shared<const PreparedPreservationEntry>(std::move(*entry), std::move(*handoff),
                                                             std::move(*preflight));
}

}  // namespace qvt::test
