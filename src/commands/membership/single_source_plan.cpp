/*
 * Turns a clone request into a path, a member identifier and a source identifier, or refuses it,
 * using nothing but the request and the manifest. Each default builds on the value before it: URL
 * to path, path to member identifier, member identifier to source identifier.
 */
#include "model/ids.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/source_identity.hpp"

namespace qvt::commands::membership {

using model::ErrorCode;

// Trailing separators go first, or the last segment would be empty. "git@host:team/app.git/"
// becomes "git@host:team/app.git", then "app.git", then "app". The ":" matters for a form such as
// "host:app.git", which has no slash. An empty URL gives an empty name.
std::string repo_name_from_url(std::string_view url) {
    while (!url.empty() && (url.back() == '/' || url.back() == '\\')) {
        url.remove_suffix(1);
    }
    if (const std::size_t cut = url.find_last_of("/\\:"); cut != std::string_view::npos) {
        url.remove_prefix(cut + 1);
    }
    if (url.size() > 3 && url.ends_with(".git")) {
        url.remove_suffix(4);
    }
    return std::string(url);
}

model::Result<SingleSourcePlan> single_source_plan(const records::ManifestArtifact& manifest,
                                                   const protocol::CloneRepoMemberRequest& request) {
    const protocol::SourceUrl& source = request.source;
    if (source.url.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
        return model::fail(ErrorCode::InvalidRequest, "repo clone requires a non-empty URL");
    }
    if (source.branch) {
        return model::fail(ErrorCode::UnsupportedOperation, "repo clone branch selection is not supported in v0");
    }
    if (source.remote && *source.remote != "origin") {
        return model::fail(ErrorCode::UnsupportedOperation, "repo clone custom remote names are not supported in v0");
    }
    const records::MemberPath path =
        QVT_TRY(records::MemberPath::parse_new(source.path.value_or(repo_name_from_url(source.url))));
    QVT_TRY(framework::reject_existing_active_member_path_overlap(manifest, path));
    // Looks only at inactive entries, as active ones were covered by the overlap check. An
    // explicit member identifier skips this and lets a new member take over the path of a detached
    // one.
    if (!request.member_id) {
        for (const records::ManifestMember& member : manifest.members) {
            if (!member.active && member.path == path.as_str()) {
                return model::fail(ErrorCode::InvalidRequest, "member path has inactive history; pass a new "
                                                              "--member-id or use qvt repo attach <id>");
            }
        }
    }
    const std::string slug = QVT_TRY(framework::path_slug(path.as_str()));
    SingleSourcePlan plan;
    plan.source = source;
    plan.path = path.as_str();
    plan.member_id = request.member_id.value_or("mem_" + slug);
    QVT_TRY(model::MemberId::parse_str(plan.member_id));
    QVT_TRY(framework::reject_duplicate_member_id(manifest, plan.member_id));
    plan.source_id = request.source_id.value_or(framework::default_source_id(plan.member_id));
    QVT_TRY(model::SourceId::parse_str(plan.source_id));
    plan.sharing_member_ids = framework::members_with_source_id(manifest, plan.source_id);
    // A derived identifier may coincide with a recorded one by accident, so sharing is refused
    // unless the request names the source identifier itself. In that case the sharing members stay
    // in the plan for the later proof.
    if (!request.source_id && !plan.sharing_member_ids.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "source id " + plan.source_id +
                                                          " already exists; pass --source-id " + plan.source_id +
                                                          " to confirm reuse");
    }
    return plan;
}

}  // namespace qvt::commands::membership
