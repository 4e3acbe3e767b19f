/*
 * Builds rows for members, either lock rows read from live checkouts or response rows made from
 * lock rows or from an error. `observed_member_map` finds each id in the manifest, has its
 * checkout path confined, and only then asks Git; without a repository there it falls back to the
 * lock. The first failure ends the call, so a returned map covers the whole request. The other
 * functions read no checkout and only reshape what they are given.
 */
#include "commands/framework/member_rows.hpp"

#include <system_error>

#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"

namespace qvt::commands::framework {

model::Result<records::ResolvedMembers> observed_member_map(const filesystem::FileSystem& fs,
                                                            const git::GitReader& repo,
                                                            const std::filesystem::path& root,
                                                            const records::ManifestArtifact& manifest,
                                                            const records::LockArtifact& lock,
                                                            const std::vector<std::string>& member_ids) {
    records::ResolvedMembers observed;
    // Both helpers are built once for the whole loop. `checkouts` keeps the recorded paths and the
    // root's committed links after their first use, so further ids do not cause another index
    // read.
    const MemberCheckouts checkouts(fs, repo, root, manifest);
    const ManifestMembersById by_id(manifest);
    for (const std::string& id : member_ids) {
        const records::ManifestMember* member = by_id.find(id);
        if (member == nullptr) {
            return model::fail(model::ErrorCode::MemberNotFound, "member not found");
        }
        // Confinement comes before the existence test and the Git reads, so a path that leads out
        // of the workspace is refused and not observed.
        const std::filesystem::path checkout = QVT_TRY(checkouts.confined(*member));
        // A link at the member's path is followed: a checkout reached through a link the user
        // made is still that member's checkout.
        std::error_code ignored;
        // `status` follows links, so a dangling link counts as absent and the member falls through
        // to its lock row.
        const bool reachable = std::filesystem::exists(std::filesystem::status(checkout, ignored));
        if (reachable && QVT_TRY(repo.is_repository(checkout.string()))) {
            auto head = repo.head(checkout.string());
            if (!head) {
                return std::unexpected(std::move(head).error().with_member(member->id, member->path));
            }
            auto status = repo.status(checkout.string());
            if (!status) {
                return std::unexpected(std::move(status).error().with_member(member->id, member->path));
            }
            // A repeated id is observed again and replaces its earlier row, which keeps one row
            // per id.
            observed.insert_or_assign(id, resolved_member(*member, *head, *status));
            continue;
        }
        // Reached when nothing exists at the path or when what exists is not a repository.
        // Failures of the Git reads above have already returned, so a broken repository is not
        // covered up by its lock row.
        const auto recorded = lock.members.find(id);
        if (recorded == lock.members.end()) {
            return model::fail(model::ErrorCode::MemberNotFound,
                               "member '" + id + "' is not materialized and has no lock state");
        }
        observed.insert_or_assign(id, recorded->second);
    }
    return observed;
}

std::vector<protocol::MemberResponse> locked_member_responses(const records::ManifestArtifact& manifest,
                                                              const records::ResolvedMembers& members) {
    std::vector<protocol::MemberResponse> rows;
    rows.reserve(members.size());
    const ManifestMembersById by_id(manifest);
    for (const auto& [id, row] : members) {
        protocol::MemberResponse response;
        response.member_id = id;
        response.member_path = row.path;
        response.source_kind = protocol::SourceKind::Git;
        response.status = protocol::MemberStatus::Ok;
        // An id that the manifest no longer holds still gets a response row, only without
        // `resolved`, since `protocol_state` needs the manifest member.
        if (const records::ManifestMember* member = by_id.find(id)) {
            response.resolved = protocol_state(*member, row);
        }
        response.lock_state = protocol::LockState::NotMaterialized;
        response.target_kind = model::TargetKind::Member;
        response.lock_differences = std::vector<protocol::LockDifferenceReason>{
            protocol::LockDifferenceReason::NotMaterialized};
        rows.push_back(std::move(response));
    }
    return rows;
}

protocol::MemberResponse failed_member_response(const std::string& member_id, const std::string& member_path,
                                                model::ModelError error) {
    protocol::MemberResponse response;
    response.member_id = member_id;
    response.member_path = member_path;
    response.source_kind = protocol::SourceKind::Git;
    response.status = protocol::MemberStatus::Failed;
    response.error = protocol::QvtError::from(std::move(error).with_member(member_id, member_path));
    response.target_kind = model::TargetKind::Member;
    return response;
}

std::string created_by(const operation::OperationContext& context) {
    // An actor with an empty identifier is treated like a missing one, so documents do not record
    // an empty author.
    if (context.attribution && context.attribution->actor && !context.attribution->actor->actor_id.empty()) {
        return context.attribution->actor->actor_id;
    }
    return "unknown";
}

}  // namespace qvt::commands::framework
