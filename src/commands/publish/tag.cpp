/*
 * Runs one tag operation over the workspace root and the selected members, repository by
 * repository. handle_tag builds the operation context and services with the request's transport
 * options, and run_tag then finds the root, reads manifest and lock, turns the selection into
 * paths and dispatches on the operation. Work that needs a remote is planned and checked in
 * remote_checks before the first change. Outside a dry run the plan and the prepared pushes are
 * parallel vectors, matched by index. A failure ends the run at once, and nothing here undoes what
 * earlier repositories already received.
 */
#include "commands/publish/tag.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "commands/framework/conf_gate.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/publish/publication.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "commands/framework/transport_observations.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::TagOp;

// Joined with a tag name to build full refs and cut off again by remote_tag_name, so both
// directions must use the same text.
constexpr std::string_view tags_prefix = "refs/tags/";

// Decides whether run_tag goes through remote_checks. List and Delete count as network work when
// the request itself names a remote; the "origin" that run_tag fills in later does not turn a
// local list or delete into a remote one.
bool uses_network(const protocol::TagRequest& request) {
    switch (request.op) {
        case TagOp::Fetch:
        case TagOp::Push:
            return true;
        case TagOp::List:
        case TagOp::Delete:
            return request.remote.has_value();
        case TagOp::Create:
            return false;
    }
    // Reached when op holds a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new operation is not handled.
    return false;
}

// Tests that a name is present, not what it contains. Create and Delete need one; Push does not
// call this, because a missing name there means all tags.
model::Result<std::string> require_name(const protocol::TagRequest& request) {
    if (!request.name) {
        return model::fail(ErrorCode::InvalidRequest, "a tag name is required");
    }
    return *request.name;
}

// Every local tag with the object its reference names (not peeled: an annotated tag rewritten
// at the same commit still counts as moved).
model::Result<std::map<std::string, std::string>> local_tag_targets(const git::GitReader& git,
                                                                    const std::string& path) {
    std::map<std::string, std::string> targets;
    for (const std::string& tag : QVT_TRY(git.tag_list(path))) {
        // A tag that is listed but whose ref is gone by the time it is read is left out of the map
        // instead of failing the operation.
        if (const std::optional<std::string> target = QVT_TRY(git.read_ref(path, "refs/tags/" + tag))) {
            targets.emplace(tag, *target);
        }
    }
    return targets;
}

// The answer for an operation with nothing to list: status Ok, with the tags field left as
// constructed.
protocol::TagResponse ok_envelope(const operation::OperationContext& context) {
    protocol::TagResponse response;
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
    return response;
}

// Turns a map of tag name to repository count into the response. std::map iterates in key order,
// so the tags come out sorted by name; an empty map gives an empty list.
protocol::TagResponse list_response(const operation::OperationContext& context,
                                    const std::map<std::string, std::int64_t>& counts) {
    protocol::TagResponse response = ok_envelope(context);
    std::vector<protocol::TagInfo> tags;
    for (const auto& [name, count] : counts) {
        tags.push_back(protocol::TagInfo{name, count});
    }
    response.tags = std::move(tags);
    return response;
}

// Passes a git result through tag_error, touching only the failure side. The value is never looked
// at, so a Result with no value works the same way.
template <typename T>
model::Result<T> as_tag_error(model::Result<T> result) {
    if (!result) {
        return std::unexpected(tag_error(std::move(result).error()));
    }
    return result;
}

// Maps selection tokens to paths, keeping their order and any repeats. With root /ws and a member
// "app" at libs/app, the tokens "@root", "app" give /ws and /ws/libs/app. The root entry is
// exactly root.string(), which later code compares against to recognise root pushes.
model::Result<std::vector<std::string>> target_paths(const fs::path& root, const records::ManifestArtifact& manifest,
                                                     const std::vector<std::string>& tokens) {
    std::vector<std::string> paths;
    for (const std::string& token : tokens) {
        if (token == "@root") {
            paths.push_back(root.string());
            continue;
        }
        const records::ManifestMember* found = nullptr;
        for (const records::ManifestMember& member : manifest.members) {
            if (member.id == token) {
                found = &member;
                break;
            }
        }
        if (found == nullptr) {
            // One unknown id fails the whole request, and this happens before run_tag looks at any
            // target repository.
            return model::fail(ErrorCode::MemberNotFound, "member not found");
        }
        paths.push_back((root / found->path).string());
    }
    return paths;
}

// Targets that are not Git repositories (members not materialized) take no part.
model::Result<std::vector<std::string>> repositories(const git::GitReader& git,
                                                     const std::vector<std::string>& targets) {
    std::vector<std::string> out;
    for (const std::string& path : targets) {
        // A false answer skips the target; an error from the query itself ends the operation.
        if (QVT_TRY(git.is_repository(path))) {
            out.push_back(path);
        }
    }
    return out;
}

// Repeating a create that stopped halfway is possible: repositories that already have the name are
// passed over and the rest get the tag. The existing tag is not compared with HEAD, so it stays as
// it is even if it names another commit.
model::Result<void> create_tags(const git::GitReader& git, const git::GitLocalWork& work,
                                const std::vector<std::string>& repos, const std::string& name,
                                const protocol::TagRequest& request) {
    for (const std::string& path : repos) {
        const git::GitHeadState head = QVT_TRY(git.head(path));
        // An unborn branch has no commit to tag, so the repository is skipped rather than failing
        // the others.
        if (!head.commit) {
            continue;
        }
        const std::vector<std::string> existing = QVT_TRY(git.tag_list(path));
        if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
            continue;
        }
        // An absent signed flag counts as false. The value returned on success is dropped, as only
        // a failure matters here.
        static_cast<void>(
            QVT_TRY(as_tag_error(work.tag_create(path, name, request.message, request.signed_.value_or(false)))));
    }
    return {};
}

// Counts in how many repositories a tag name occurs, from local refs or, when a remote is given,
// from what that remote advertises. If three repositories have v1 and one of them also has v2, the
// result is v1: 3, v2: 1.
model::Result<std::map<std::string, std::int64_t>> count_tags(const git::GitReader& git,
                                                             const git::GitPeerReader& peer,
                                                             const std::vector<std::string>& repos,
                                                             const std::optional<std::string>& remote) {
    std::map<std::string, std::int64_t> counts;
    for (const std::string& path : repos) {
        if (!remote) {
            for (const std::string& name : QVT_TRY(git.tag_list(path))) {
                ++counts[name];
            }
            continue;
        }
        for (const git::GitRemoteRef& ref : QVT_TRY(as_tag_error(peer.ls_remote(path, *remote)))) {
            // An annotated tag is advertised twice, as refs/tags/v1 and as the peeled
            // refs/tags/v1^{}. The second yields no name, so the repository is counted once for
            // v1.
            if (const std::optional<std::string> name = remote_tag_name(ref.name)) {
                ++counts[*name];
            }
        }
    }
    return counts;
}

// Deletes either locally or on the remote, not both: with a remote given, the local tags stay. A
// repository or remote without the tag is skipped, so a repeated delete succeeds.
model::Result<void> delete_tags(const git::GitReader& git, const git::GitLocalWork& work,
                                const git::GitPeerReader& peer, const git::GitTransport& transport,
                                const std::vector<std::string>& repos, const std::string& name,
                                const std::optional<std::string>& remote) {
    for (const std::string& path : repos) {
        if (!remote) {
            const std::vector<std::string> existing = QVT_TRY(git.tag_list(path));
            if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
                QVT_TRY(as_tag_error(work.tag_delete(path, name)));
            }
            continue;
        }
        if (QVT_TRY(remote_has_tag(peer, path, *remote, name))) {
            // A refspec with an empty source deletes its destination: for the name v1 this pushes
            // ":refs/tags/v1". Asking remote_has_tag first keeps the push away from remotes that
            // do not have the tag.
            static_cast<void>(
                QVT_TRY(as_tag_error(transport.push(path, *remote, ":" + std::string(tags_prefix) + name))));
        }
    }
    return {};
}

// The root's planned tag pushes each become a publication request over the tag's object.
protocol::PushRequest root_publication_request(const protocol::TagRequest& request, const std::string& remote,
                                               const PlannedTagPush& push) {
    // Only meta, remote and refspec are filled; other fields keep their defaults. The checks in
    // remote_checks and the one right before the push build their request here, so they judge the
    // same publication.
    protocol::PushRequest out;
    out.meta = request.meta;
    out.remote = remote;
    out.refspec = push.refspec;
    return out;
}

// Borrowed inputs for remote_checks. The members are references, so an instance must not outlive
// the locals of run_tag that it points to. The prepared list is filled for a real Push only; in a
// dry run it is empty even when the plan is not.
struct RemoteCheckInput {
    const protocol::TagRequest& request;
    const std::vector<std::string>& repos;
    const std::string& remote;
    const fs::path& root;
    const std::vector<PlannedTagPush>& plan;
    const std::vector<git::GitPreparedPush>& prepared;
    bool dry_run = false;
};

// Every check that can fail without changing a remote runs before the first change.
model::Result<void> remote_checks(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                  const git::GitPeerReader& peer, const RemoteCheckInput& in) {
    // Begins with one copy of the remote name per repository and grows by one name per dependency
    // of a root push, so a single call validates them all. Three repositories and two dependencies
    // make five entries; repeats are kept.
    std::vector<std::string> remote_names(in.repos.size(), in.remote);
    for (const PlannedTagPush& push : in.plan) {
        // Member pushes have no dependencies to prove; only tags pushed from the root do.
        if (push.path != in.root.string()) {
            continue;
        }
        const auto dependencies =
            QVT_TRY(root_dependencies(file_system, git, in.root, root_publication_request(in.request, in.remote, push)));
        for (const PublicationDependency& dependency : dependencies) {
            QVT_TRY(peer.validate_url_identity(dependency.local_repository(), dependency.remote, dependency.read_url));
            remote_names.push_back(dependency.remote);
        }
    }
    QVT_TRY(peer.validate_transport_remotes(remote_names));
    // Delete counts as a push because it is carried out as one, with an empty source. Fetch and
    // List ask for the read side.
    const bool for_push = in.request.op == TagOp::Push || in.request.op == TagOp::Delete;
    for (const std::string& path : in.repos) {
        QVT_TRY(peer.validate_remote_identity(path, in.remote, for_push));
    }
    // A dry run ends after the identity checks. It could not go on for a Push in any case, since
    // the loop below indexes the prepared list, which a dry run leaves empty.
    if (in.dry_run) {
        return {};
    }
    for (const std::string& path : in.repos) {
        if (in.request.op != TagOp::Push) {
            QVT_TRY(preflight_remote(git, peer, path, in.remote, for_push));
            continue;
        }
        for (std::size_t i = 0; i < in.plan.size(); ++i) {
            // The first planned tag of a repository is enough, so a repository with ten tags is
            // queried once and one without planned tags not at all. The query uses the URL frozen
            // in the prepared push; the refs it returns are dropped, as only success counts.
            if (in.plan[i].path == path) {
                static_cast<void>(
                    QVT_TRY(peer.ls_remote_url(path, in.prepared[i].url, in.prepared[i].remote, path)));
                break;
            }
        }
    }
    // Runs once for each tag planned from the root, after the direct remotes of the repositories
    // have answered.
    for (const PlannedTagPush& push : in.plan) {
        if (push.path == in.root.string()) {
            QVT_TRY(preflight_dependencies(file_system, git, peer, in.root,
                                           root_publication_request(in.request, in.remote, push)));
        }
    }
    return {};
}

// Carries a request from workspace resolution to the response. Create returns early because it
// never needs a remote; the other operations share the planning and remote checks before the final
// switch.
model::Result<protocol::TagResponse> run_tag(const git::OperationServices& services, const fs::path& base,
                                             const protocol::TagRequest& request,
                                             const operation::OperationContext& context) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    // This one object serves as reader, peer reader, local worker and transport, which is why *git
    // fills several parameters of the same call.
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const bool dry_run = meta.is_dry_run();

    // For every operation but List the workspace mutator lock is held until the answer is built.
    std::optional<framework::WorkspaceMutationAccess> access;
    fs::path root;
    if (request.op == TagOp::List) {
        // A List changes nothing, so it resolves the root without taking the guard and skips the
        // conf check.
        root = QVT_TRY(framework::resolve_request_workspace_root(base, meta));
    } else {
        access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(services, base,
                                                                          meta, framework::GatedCommand::Tag, dry_run));
        root = access->guard.root();
        // Must follow the guard, because the authority passed in is derived from it.
        QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Tag,
                                           framework::reconcile_authority(&access->guard, dry_run)));
    }
    // Read after the guard is taken, so for the guarded operations no other holder of the lock can
    // change the manifest or lock record between these reads and the work based on them.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const std::vector<std::string> tokens =
        QVT_TRY(framework::resolve_locked_action_selection(manifest, lock, meta.selection, protocol::ActionKind::Tag));
    const std::vector<std::string> targets = QVT_TRY(target_paths(root, manifest, tokens));

    if (request.op == TagOp::Create) {
        const std::string name = QVT_TRY(require_name(request));
        // The request checks come before the dry-run return, so a dry run also reports a missing
        // name or a signed tag without a message.
        if (request.signed_.value_or(false) && !request.message) {
            return model::fail(ErrorCode::InvalidRequest, "a signed tag requires a message (-m)");
        }
        if (dry_run) {
            return ok_envelope(context);
        }
        const std::vector<std::string> repos = QVT_TRY(repositories(*git, targets));
        QVT_TRY(create_tags(*git, *git, repos, name, request));
        return ok_envelope(context);
    }
    // Stays empty for List and Fetch. Delete always has a value past this point, which its later
    // dereference relies on; for Push an empty name selects all tags.
    std::optional<std::string> name;
    if (request.op == TagOp::Delete) {
        name = QVT_TRY(require_name(request));
    } else if (request.op == TagOp::Push) {
        name = request.name;
    }

    // The default serves Fetch and Push. The list and delete helpers get request.remote instead,
    // because an absent remote tells them to work on local tags.
    const std::string remote = request.remote.value_or("origin");
    std::vector<PlannedTagPush> plan;
    std::vector<git::GitPreparedPush> prepared;
    if (request.op == TagOp::Push) {
        plan = QVT_TRY(plan_tag_pushes(*git, targets, name));
        // Appends in plan order, so prepared[i] belongs to plan[i]; remote_checks and the push
        // loop both rely on that. All pushes are prepared before the first one is sent, and a dry
        // run checks the destinations without preparing anything.
        for (const PlannedTagPush& push : plan) {
            if (dry_run) {
                QVT_TRY(git->check_push_destinations(push.path, remote, push.refspec));
            } else {
                prepared.push_back(QVT_TRY(git->prepare_push(push.path, remote, push.refspec)));
            }
        }
    }
    const std::vector<std::string> repos = QVT_TRY(repositories(*git, targets));
    if (uses_network(request)) {
        QVT_TRY(remote_checks(*fs_service, *git, *git,
                              RemoteCheckInput{request, repos, remote, root, plan, prepared, dry_run}));
    }

    switch (request.op) {
        case TagOp::List:
            return list_response(context, QVT_TRY(count_tags(*git, *git, repos, request.remote)));
        case TagOp::Fetch: {
            // Which tags would move is known only by comparing refs around a real fetch, so a dry
            // run answers without a list.
            if (dry_run) {
                return ok_envelope(context);
            }
            // Each local tag the fetch moved to the remote's object, with the number of
            // repositories where it moved: a forced update should never pass unseen.
            std::map<std::string, std::int64_t> moved;
            for (const std::string& path : repos) {
                const std::map<std::string, std::string> before = QVT_TRY(local_tag_targets(*git, path));
                static_cast<void>(QVT_TRY(as_tag_error(git->tag_fetch(path, remote))));
                const std::map<std::string, std::string> after = QVT_TRY(local_tag_targets(*git, path));
                for (const auto& [tag, target] : before) {
                    // Reports tags that existed before and now name another object. If v1 goes
                    // from a1 to b2 in two repositories, the answer has v1: 2. A tag that is new
                    // after the fetch is not in the earlier map and is not reported.
                    if (const auto now = after.find(tag); now != after.end() && now->second != target) {
                        ++moved[tag];
                    }
                }
            }
            return list_response(context, moved);
        }
        case TagOp::Delete:
            if (!dry_run) {
                QVT_TRY(delete_tags(*git, *git, *git, *git, repos, *name, request.remote));
            }
            return ok_envelope(context);
        case TagOp::Push:
            if (!dry_run) {
                // The root comes last in the plan, so its proof sees the member tags already pushed.
                for (std::size_t i = 0; i < plan.size(); ++i) {
                    if (plan[i].path == root.string()) {
                        // Repeated before each root tag, although remote_checks already ran. A
                        // failure here leaves the member tags pushed and this root tag unpushed.
                        QVT_TRY(checked_root_request(*fs_service, *git, *git, root,
                                                     root_publication_request(request, remote, plan[i])));
                    }
                    static_cast<void>(QVT_TRY(as_tag_error(git->push_prepared(plan[i].path, prepared[i]))));
                }
            }
            return ok_envelope(context);
        // Create has already returned above; the label is here to keep the switch complete, and
        // falling out of it ends in the internal error.
        case TagOp::Create:
            break;
    }
    return model::fail(ErrorCode::InternalError, "unreachable tag operation");
}

// Records whether the request names a remote, not the "origin" default. It runs twice per request:
// first for its refusals alone, then for the context that run_tag uses.
model::Result<operation::OperationContext> tag_context(const protocol::TagRequest& request,
                                                      const std::string& operation_id) {
    return operation::OperationRequest::tag(request.meta, static_cast<std::int64_t>(request.op),
                                            request.remote.has_value())
        .context(operation_id);
}

}  // namespace

// The error is rebuilt from code and message alone, so other details it carried are dropped.
// TagInvalid is rebuilt too, to end up in the same form, while codes such as GitCommandFailed keep
// everything.
model::ModelError tag_error(model::ModelError error) {
    if (error.code() == ErrorCode::InvalidRequest || error.code() == ErrorCode::TagInvalid) {
        return model::ModelError(ErrorCode::TagInvalid, error.message());
    }
    return error;
}

// "refs/tags/v1" gives "v1" and "refs/tags/rel/1.0" gives "rel/1.0", while "refs/heads/main" and
// "refs/tags/v1^{}" give nothing.
std::optional<std::string> remote_tag_name(std::string_view ref) {
    if (ref.size() < 3 || ref.ends_with("^{}") || ref.size() < tags_prefix.size() || !ref.starts_with(tags_prefix)) {
        return std::nullopt;
    }
    return std::string(ref.substr(tags_prefix.size()));
}

model::Result<bool> remote_has_tag(const git::GitPeerReader& peer, const std::string& path, const std::string& remote,
                                   const std::string& name) {
    const std::string ref = std::string(tags_prefix) + name;
    for (const git::GitRemoteRef& advertised : QVT_TRY(as_tag_error(peer.ls_remote(path, remote)))) {
        // Compares the whole ref, so a search for v1 matches neither refs/tags/v1.0 nor the peeled
        // refs/tags/v1^{}.
        if (advertised.name == ref) {
            return true;
        }
    }
    return false;
}

// A name that no repository has is not an error: the plan is empty and the push loop then has
// nothing to do.
model::Result<std::vector<PlannedTagPush>> plan_tag_pushes(const git::GitReader& git,
                                                           const std::vector<std::string>& targets,
                                                           const std::optional<std::string>& name) {
    std::vector<PlannedTagPush> plan;
    for (const std::string& path : targets) {
        if (!QVT_TRY(git.is_repository(path))) {
            continue;
        }
        for (const std::string& tag : QVT_TRY(git.tag_list(path))) {
            if (name && *name != tag) {
                continue;
            }
            const std::string ref = std::string(tags_prefix) + tag;
            const std::optional<std::string> oid = QVT_TRY(git.read_ref(path, ref));
            // Unlike local_tag_targets, a ref that vanished after the listing is an error here,
            // since leaving it out would publish fewer tags than were listed.
            if (!oid) {
                return model::fail(ErrorCode::GitCommandFailed, "tag disappeared while preparing publication; retry");
            }
            // Naming the object id as the source pins what is published: with v1 at a1 the refspec
            // is "a1:refs/tags/v1", and it still sends a1 if the local tag moves before the push.
            plan.push_back(PlannedTagPush{path, *oid + ":" + ref});
        }
    }
    return plan;
}

namespace {

// The handler after its transport options are applied.
model::Result<protocol::TagResponse> tag_with_transport(const git::OperationServices& services, const fs::path& caller_cwd, const protocol::TagRequest& request,
                                                   const std::string& operation_id) {
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    const operation::OperationContext context = QVT_TRY(tag_context(request, operation_id));
    auto answer = run_tag(services, base, request, context);
    if (!answer) {
        // Both outcomes of run_tag carry transport observations: a failure gets them on the error,
        // a success in the envelope's meta below.
        return std::unexpected(framework::attach_transport_error(*git, std::move(answer).error(), context));
    }
    framework::attach_transport(*git, answer->envelope.meta);
    return answer;
}

}  // namespace

model::Result<protocol::TagResponse> handle_tag(const git::OperationServices& request_services, const fs::path& caller_cwd,
                                                const protocol::TagRequest& request,
                                                const std::string& operation_id) {
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, request.meta));
    // The context's refusals (SSH identity options on a local operation) come before the
    // transport options are turned into a backend.
    static_cast<void>(QVT_TRY(tag_context(request, operation_id)));
    // The base directory is resolved first because the transport is built relative to it. From
    // here on the new services are used, not the ones passed in.
    const git::OperationServices services = QVT_TRY(request_services.with_transport(base.string(), request.meta.transport));
    return tag_with_transport(services, caller_cwd, request, operation_id);
}

}  // namespace qvt::commands::publish
