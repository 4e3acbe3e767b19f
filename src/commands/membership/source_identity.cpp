/*
 * Checks a checkout against the commits recorded for members and builds the rows and warnings that
 * member commands report. For a reused source identifier, the evidence of the sharing members is
 * gathered, merged by commit and handed to the check that asks Git for each commit. The remaining
 * functions only format what callers pass in.
 */
#include "commands/membership/source_identity.hpp"

#include <algorithm>
#include <map>

#include "commands/framework/lock_comparison.hpp"
#include "commands/framework/response.hpp"
#include "base/strings.hpp"

namespace qvt::commands::membership {

namespace {


}  // namespace

model::Result<std::size_t> verify_historical_identity(const git::GitReader& git,
                                                      const std::filesystem::path& checkout,
                                                      const std::vector<framework::HistoricalCommitEvidence>& evidence) {
    // Missing commits are collected and reported in one error, each with the artifacts that
    // recorded it, as in "c1 (s1, s2); c2 (s3)". A Git query that fails is different: it ends the
    // loop at once with its own error.
    std::vector<std::string> missing;
    for (const framework::HistoricalCommitEvidence& entry : evidence) {
        if (!QVT_TRY(git.commit_exists(checkout.string(), entry.commit))) {
            missing.push_back(entry.commit + " (" + base::join(entry.artifacts, ", ") + ")");
        }
    }
    if (!missing.empty()) {
        return model::fail(model::ErrorCode::SourceIdentityMismatch,
                           "repository is missing historical commit(s): " + base::join(missing, "; ") +
                               "; fetch the required history before retrying (QVT does not fetch automatically)");
    }
    return evidence.size();
}

model::Result<SourceReuseProof> verify_source_identity_reuse(const filesystem::FileSystem& fs,
                                                             const git::GitReader& git,
                                                             const std::filesystem::path& root,
                                                             const std::filesystem::path& checkout,
                                                             const std::string& source_id,
                                                             const std::vector<std::string>& sharing_member_ids) {
    // Leaves the warning unset: having nobody to share with differs from having sharers without
    // evidence, which is warned about below.
    if (sharing_member_ids.empty()) {
        return SourceReuseProof{};
    }
    const framework::HistoricalCommits by_member = QVT_TRY(framework::historical_member_commits(fs, root, sharing_member_ids));
    // Members in identifier order (the map's), each in commit order; later labels appended.
    std::map<std::string, framework::HistoricalCommitEvidence> merged;
    for (const auto& [id, evidence] : by_member) {
        for (const framework::HistoricalCommitEvidence& entry : evidence) {
            // The key is the commit, so each one is checked once however many members recorded it.
            // If one member has c1 with labels s1 and s2 and another has c1 with s2 and m1, the
            // first entry stays and only m1 is added, giving s1, s2, m1.
            auto [slot, fresh] = merged.emplace(entry.commit, entry);
            if (fresh) {
                continue;
            }
            for (const std::string& label : entry.artifacts) {
                if (std::find(slot->second.artifacts.begin(), slot->second.artifacts.end(), label) ==
                    slot->second.artifacts.end()) {
                    slot->second.artifacts.push_back(label);
                }
            }
        }
    }
    std::vector<framework::HistoricalCommitEvidence> list;
    for (auto& [commit, entry] : merged) {
        list.push_back(std::move(entry));
    }
    SourceReuseProof proof;
    proof.verified = QVT_TRY(verify_historical_identity(git, checkout, list));
    // Zero can only mean that the merged list was empty, since a missing commit has already
    // returned an error. The reuse is then accepted, with a warning in place of the proof.
    if (proof.verified == 0) {
        proof.warning = "accepted source identity " + source_id +
                        "; no snapshot or marker commit evidence was available to verify repository identity";
    }
    return proof;
}

// Resolved state and lock comparison stay at their defaults, and the source kind is fixed to Git.
// What will happen is told by the kind and the description alone.
protocol::MemberResponse planned_member(const std::string& member_id, const std::string& member_path,
                                        protocol::PlannedChangeKind kind, std::string description) {
    protocol::MemberResponse row;
    row.member_id = member_id;
    row.member_path = member_path;
    row.source_kind = protocol::SourceKind::Git;
    row.status = protocol::MemberStatus::Planned;
    row.planned = protocol::PlannedChange{kind, std::nullopt, std::nullopt, std::move(description)};
    row.target_kind = model::TargetKind::Member;
    return row;
}

protocol::MemberResponse ok_member(const records::ManifestMember& member,
                                   const std::optional<records::ResolvedMemberArtifact>& lock_row,
                                   const std::optional<git::GitHeadState>& head,
                                   const std::optional<git::GitStatus>& status, protocol::MemberStatus member_status) {
    protocol::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    row.source_kind = static_cast<protocol::SourceKind>(member.type);
    row.status = member_status;
    // Stands in when the member has no lock row, so that the resolved state still carries its
    // path. The comparison below gets null instead, so it can tell a missing row from a recorded
    // one.
    records::ResolvedMemberArtifact unlocked;
    unlocked.path = member.path;
    row.resolved = framework::protocol_state(member, lock_row.value_or(unlocked));
    const framework::LockComparison comparison = framework::lock_comparison(lock_row ? &*lock_row : nullptr, head, status);
    row.lock_state = comparison.outcome;
    // An empty list of reasons leaves the field unset, so a row without differences carries none.
    if (!comparison.reasons.empty()) {
        row.lock_differences = comparison.reasons;
    }
    row.target_kind = model::TargetKind::Member;
    return row;
}

void emit_warning(operation::EventEmitter& emitter, const records::ManifestMember& member, std::string text) {
    // The event carries the member's identifier and path beside the text; the optional arguments
    // that follow are left empty.
    emitter.emit_with_payload(protocol::OperationEventKind::Message, protocol::EventLevel::Warning, member.id,
                              member.path, std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace qvt::commands::membership
