/*
 * Turns the selector tokens of a request into an ordered, duplicate-free list of targets, each the
 * workspace root or a manifest member. The other resolvers go through resolve_action_targets,
 * which takes the action's rule, gathers the include tokens, expands them through a MemberIndex,
 * removes the excluded targets and then applies the root rule. Targets point into the manifest's
 * member vector, so that vector must stay alive and unmodified while they are in use. The check
 * for repo attach and detach stands apart: it judges the shape of the tokens and consults no
 * manifest.
 */
#include "commands/framework/selection.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/strings.hpp"
#include "records/member_path.hpp"
#include "model/ids.hpp"

namespace qvt::commands::framework {
namespace {

using model::ErrorCode;
using protocol::ActionKind;

// One row of the per-action table. `default_includes_root` decides only what "@default" means,
// since "@all" expands to the root plus the members for every action. A non-empty refusal word
// does two things: an explicit "@root" becomes an error, and a root that came in through "@all" is
// dropped silently.
struct ActionRule {
    bool accepts_selection = true;
    bool default_includes_root = false;
    // Empty when an explicit "@root" is allowed; otherwise the command word of the refusal.
    std::string_view root_refusal_word;
};

// The switch has no default label, so a compiler that checks enum switches can point at an action
// added without a row. The return after it handles a value outside the enumerators and treats it
// as an action that takes no selection.
ActionRule rule_for(ActionKind action) {
    switch (action) {
        case ActionKind::Materialize:
            return {true, false, "materialize"};
        case ActionKind::Snapshot:
            return {true, false, "snapshot"};
        case ActionKind::PullSnapshot:
            return {true, false, "pull snapshot"};
        case ActionKind::Capture:
            return {true, false, "capture"};
        case ActionKind::RepoSync:
            return {true, false, "repo sync"};
        case ActionKind::CloneWorkspace:
            return {true, false, "clone"};
        case ActionKind::Status:
        case ActionKind::PullHead:
        case ActionKind::Push:
        case ActionKind::Commit:
        case ActionKind::Stage:
        case ActionKind::Diff:
        case ActionKind::Merge:
        case ActionKind::Log:
            return {true, true, {}};
        case ActionKind::Tag:
        case ActionKind::Ls:
        case ActionKind::Forall:
        case ActionKind::Stash:
        case ActionKind::Branch:
        case ActionKind::RemoteIdentity:
            // These actions leave the root out unless asked: no selection means the active
            // members, while "@root" or "@all" brings the root in without a refusal.
            return {true, false, {}};
        case ActionKind::CreateWorkspace:
        case ActionKind::InitFromSources:
        case ActionKind::AddExistingRepo:
        case ActionKind::CreateRepo:
        case ActionKind::ListSnapshots:
        case ActionKind::CloneRepoMember:
        case ActionKind::DetachRepoMember:
        case ActionKind::AttachRepoMember:
        case ActionKind::CloneLocalWorkspace:
        case ActionKind::LocalFamily:
            return {false, false, {}};
    }
    return {false, false, {}};
}

// The members under each id and under each path, in manifest order: a selection names each
// target with one look-up rather than a scan of the members.
class MemberIndex {
public:
    // The map keys are views of the members' own strings and the values are pointers into the
    // vector, so the index copies no member. It must not outlive the vector, and any change to the
    // vector's elements or size would leave it dangling.
    explicit MemberIndex(const std::vector<records::ManifestMember>& members) : members_(members) {
        for (const records::ManifestMember& member : members) {
            // Each key holds a list rather than a single member, because duplicates have to
            // survive indexing for the look-ups to report them as ambiguous.
            by_id_[member.id].push_back(&member);
            by_path_[member.path].push_back(&member);
        }
    }

    [[nodiscard]] const std::vector<records::ManifestMember>& members() const { return members_; }
    [[nodiscard]] const std::vector<const records::ManifestMember*>& with_id(std::string_view id) const {
        return in(by_id_, id);
    }
    [[nodiscard]] const std::vector<const records::ManifestMember*>& at_path(std::string_view path) const {
        return in(by_path_, path);
    }

private:
    using Map = std::unordered_map<std::string_view, std::vector<const records::ManifestMember*>>;

    static const std::vector<const records::ManifestMember*>& in(const Map& map, std::string_view key) {
        // A missed look-up needs something to refer to after the return, hence one shared empty
        // list with static lifetime.
        static const std::vector<const records::ManifestMember*> none;
        const auto found = map.find(key);
        return found == map.end() ? none : found->second;
    }

    const std::vector<records::ManifestMember>& members_;
    Map by_id_;
    Map by_path_;
};

// The one member whose id is `id`, as `find_member_by_id` answers it.
model::Result<const records::ManifestMember*> indexed_member_by_id(const MemberIndex& index, std::string_view id) {
    // Must give the same errors in the same order as the linear scan in find_member_by_id, so that
    // callers cannot tell which of the two answered. Two entries with one id are ambiguous even
    // when just one of them is active.
    const std::vector<const records::ManifestMember*>& found = index.with_id(id);
    if (found.size() > 1) {
        return model::fail(ErrorCode::InvalidRequest, "member id selection is ambiguous");
    }
    if (found.empty()) {
        return model::fail(ErrorCode::MemberNotFound, "member id not found");
    }
    if (!found.front()->active) {
        return model::fail(ErrorCode::MemberInactive, "selected member is inactive");
    }
    return found.front();
}

// Inactive members are skipped here without an error, whereas naming one directly by id or path
// fails with MemberInactive.
void append_members(std::vector<SelectedTarget>& out, const std::vector<records::ManifestMember>& members) {
    for (const records::ManifestMember* member : active_members(members)) {
        out.push_back(SelectedTarget::of(*member));
    }
}

// The active member whose path text is `token`, byte for byte.
model::Result<const records::ManifestMember*> member_by_path(const MemberIndex& index, const std::string& token) {
    // Parsing serves only to reject malformed paths with the parser's own error. The look-up then
    // uses the raw token, so a different spelling of the same location does not match.
    if (auto parsed = records::MemberPath::parse(token); !parsed) {
        return std::unexpected(std::move(parsed).error());
    }
    const records::ManifestMember* found = nullptr;
    bool inactive_holder = false;
    // Inactive members may share a path with an active one. With one inactive and one active
    // holder the active one is returned; with two active holders the selection is ambiguous; with
    // inactive holders alone the error says so instead of claiming that the path is unknown.
    for (const records::ManifestMember* holder : index.at_path(token)) {
        const records::ManifestMember& member = *holder;
        if (!member.active) {
            inactive_holder = true;
            continue;
        }
        if (found != nullptr) {
            return model::fail(ErrorCode::InvalidRequest, "active member path selection is ambiguous");
        }
        found = &member;
    }
    if (found != nullptr) {
        return found;
    }
    if (inactive_holder) {
        return model::fail(ErrorCode::MemberInactive, "selected member path has only inactive designations");
    }
    return model::fail(ErrorCode::MemberNotFound, "member path not found");
}

// Resolves one token, and the order of the tests is part of the meaning: the set selectors come
// first, then every other "@" word is refused, then "mem_" tokens are taken strictly as ids, and
// only what remains may be an id or a path. A path that begins with "@" or "mem_" therefore cannot
// be selected through this function.
model::Result<std::vector<SelectedTarget>> expand_token(const MemberIndex& index, bool members_only_default,
                                                        const std::string& token) {
    const std::vector<records::ManifestMember>& members = index.members();
    std::vector<SelectedTarget> out;
    // "@default" equals "@all" for actions whose default includes the root. For the others it
    // falls through to the next test, which adds the members alone.
    if (token == "@all" || (token == "@default" && !members_only_default)) {
        out.push_back(SelectedTarget::root());
        append_members(out, members);
        return out;
    }
    if (token == "@default") {
        append_members(out, members);
        return out;
    }
    if (token == root_target_key) {
        out.push_back(SelectedTarget::root());
        return out;
    }
    if (token.starts_with('@')) {
        return model::fail(ErrorCode::InvalidRequest, "unknown target selector '" + base::bounded_operand(token) + "'");
    }
    if (token.starts_with("mem_")) {
        // A malformed id is reported as such before any look-up, and a failed look-up ends here
        // instead of being tried as a path.
        QVT_TRY(model::parse_id("mem_", token));
        out.push_back(SelectedTarget::of(*QVT_TRY(indexed_member_by_id(index, token))));
        return out;
    }
    // Every failure of the id look-up, including an ambiguous or inactive id, is dropped here and
    // the token is tried as a path. The caller then sees the error of the path look-up.
    if (auto by_id = indexed_member_by_id(index, token); by_id) {
        out.push_back(SelectedTarget::of(**by_id));
        return out;
    }
    out.push_back(SelectedTarget::of(*QVT_TRY(member_by_path(index, token))));
    return out;
}

model::Result<std::vector<SelectedTarget>> expand_tokens(const MemberIndex& index, bool members_only_default,
                                                         const std::vector<std::string>& tokens) {
    std::vector<SelectedTarget> out;
    // Duplicates are recognised by target key across all tokens, so a member named once by id and
    // once by path appears once, at its first position. With active members a and b, the tokens b,
    // "@all" give b, root, a.
    std::set<std::string> seen;
    for (const std::string& token : tokens) {
        for (const SelectedTarget& target : QVT_TRY(expand_token(index, members_only_default, token))) {
            if (seen.insert(target_key(target)).second) {
                out.push_back(target);
            }
        }
    }
    return out;
}

}  // namespace

// The key serves both as identity for comparing targets and as the text handed to callers that
// work with ids, so the root needs a key that no member id equals.
std::string target_key(const SelectedTarget& target) {
    return target.is_root() ? std::string(root_target_key) : target.member->id;
}

bool same_target(const SelectedTarget& a, const SelectedTarget& b) { return target_key(a) == target_key(b); }

bool has_explicit_target_selection(const std::optional<protocol::Selection>& selection) {
    return selection && selection->names_something();
}

std::vector<const records::ManifestMember*> active_members(const std::vector<records::ManifestMember>& members) {
    std::vector<const records::ManifestMember*> out;
    for (const records::ManifestMember& member : members) {
        if (member.active) {
            out.push_back(&member);
        }
    }
    return out;
}

// Scans to the end of the list even after a match, since a second entry with the same id has to
// turn the answer into an error.
model::Result<const records::ManifestMember*> find_member_by_id(const std::vector<records::ManifestMember>& members,
                                                                 std::string_view id) {
    const records::ManifestMember* found = nullptr;
    for (const records::ManifestMember& member : members) {
        if (member.id != id) {
            continue;
        }
        if (found != nullptr) {
            return model::fail(ErrorCode::InvalidRequest, "member id selection is ambiguous");
        }
        found = &member;
    }
    if (found == nullptr) {
        return model::fail(ErrorCode::MemberNotFound, "member id not found");
    }
    if (!found->active) {
        return model::fail(ErrorCode::MemberInactive, "selected member is inactive");
    }
    return found;
}

model::Result<std::vector<SelectedTarget>> expand_tokens(const std::vector<records::ManifestMember>& members,
                                                         bool members_only_default,
                                                         const std::vector<std::string>& tokens) {
    // The temporary index lives until the end of this expression, which is long enough because the
    // returned targets point into `members` and not into the index.
    return expand_tokens(MemberIndex(members), members_only_default, tokens);
}

// Computes included targets minus excluded ones, then applies the action's root rule. The result
// may be empty without being an error, for example when the exclusions cover everything that was
// included.
model::Result<std::vector<SelectedTarget>> resolve_action_targets(const records::ManifestArtifact& manifest,
                                                                  const std::optional<protocol::Selection>& selection,
                                                                  ActionKind action) {
    const ActionRule rule = rule_for(action);
    if (!rule.accepts_selection) {
        // A selection that names nothing is accepted for a whole-workspace action, and the empty
        // result then means that no targets apply, not that none matched.
        if (has_explicit_target_selection(selection)) {
            return model::fail(ErrorCode::InvalidRequest,
                               std::string(protocol::action_kind_name(action)) +
                                   " operates on a whole workspace and does not accept target selection");
        }
        return std::vector<SelectedTarget>{};
    }

    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    if (selection) {
        if (selection->all.value_or(false)) {
            includes.emplace_back("@all");
        }
        // The three lists feed the same token expansion, so an id placed in `paths` or a path
        // placed in `members` resolves all the same. The order of concatenation fixes the order of
        // the result: "@all" first, then targets, paths and members.
        for (const auto* list : {&selection->targets, &selection->paths, &selection->members}) {
            includes.insert(includes.end(), list->begin(), list->end());
        }
        excludes = selection->exclude;
    }
    // A selection with nothing but exclusions also lands here, which makes it mean the action's
    // default minus those targets.
    if (includes.empty()) {
        includes.emplace_back("@default");
    }
    // Recorded before expansion, because afterwards a root named by "@root" looks the same as one
    // brought in by "@all".
    const bool explicit_root = std::ranges::find(includes, root_target_key) != includes.end();
    const bool members_only_default = !rule.default_includes_root;

    const MemberIndex index(manifest.members);
    std::vector<SelectedTarget> included = QVT_TRY(expand_tokens(index, members_only_default, includes));
    std::set<std::string> excluded;
    // Exclusions obey the same strict look-ups as inclusions, so excluding an unknown or inactive
    // member fails the whole request. "@default" among them also follows the action's rule.
    for (const SelectedTarget& target : QVT_TRY(expand_tokens(index, members_only_default, excludes))) {
        excluded.insert(target_key(target));
    }
    std::erase_if(included, [&](const SelectedTarget& target) { return excluded.contains(target_key(target)); });

    // Runs after the exclusions on purpose. For Materialize, including "@root" and excluding it
    // again leaves no root and is no error, while "@root" alone is refused. Plain "@all" passes,
    // and its root is removed by the erase below.
    if (!rule.root_refusal_word.empty()) {
        const bool root_left = std::ranges::any_of(included, &SelectedTarget::is_root);
        if (explicit_root && root_left) {
            return model::fail(ErrorCode::InvalidRequest,
                               std::string(rule.root_refusal_word) +
                                   " does not support an explicit @root target; select members instead");
        }
        std::erase_if(included, [](const SelectedTarget& target) { return target.is_root(); });
    }
    return included;
}

model::Result<std::vector<SelectedTarget>> resolve_merge_targets(const records::ManifestArtifact& manifest,
                                                                 const std::optional<protocol::Selection>& selection) {
    return resolve_action_targets(manifest, selection, ActionKind::Merge);
}

model::Result<std::vector<std::string>> resolve_action_ids(const records::ManifestArtifact& manifest,
                                                           const std::optional<protocol::Selection>& selection,
                                                           ActionKind action) {
    std::vector<std::string> ids;
    for (const SelectedTarget& target : QVT_TRY(resolve_action_targets(manifest, selection, action))) {
        ids.push_back(target_key(target));
    }
    return ids;
}

// Moves the root from wherever it was selected to the end: the targets root, mem_a, mem_b come
// back as mem_a, mem_b, "@root". The root needs no lock row, and the first member without one ends
// the call, so no partial list is returned.
model::Result<std::vector<std::string>> resolve_locked_action_selection(
    const records::ManifestArtifact& manifest, const records::LockArtifact& lock,
    const std::optional<protocol::Selection>& selection, ActionKind action) {
    std::vector<std::string> ids;
    bool root_selected = false;
    for (const SelectedTarget& target : QVT_TRY(resolve_action_targets(manifest, selection, action))) {
        if (target.is_root()) {
            root_selected = true;
            continue;
        }
        if (!lock.members.contains(target.member->id)) {
            return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + target.member->id + "'");
        }
        ids.push_back(target.member->id);
    }
    if (root_selected) {
        ids.emplace_back(root_target_key);
    }
    return ids;
}

// Returns the token unresolved. Whether it names an existing or active member is not judged here.
model::Result<std::string> validate_single_literal_selector(const std::optional<protocol::Selection>& selection,
                                                            bool attach) {
    const std::string exactly_one = attach ? "repo attach requires exactly one literal member id"
                                           : "repo detach requires exactly one literal member id or path";
    if (!selection) {
        return model::fail(ErrorCode::InvalidRequest, exactly_one);
    }
    // Sets and exclusions are tested before the count so that they get their own message instead
    // of the general one about exactly one selector.
    if (selection->all.value_or(false) || !selection->exclude.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "repo lifecycle selectors do not support sets or exclusions");
    }
    if (attach && !selection->paths.empty()) {
        return model::fail(ErrorCode::InvalidRequest, "repo attach requires a literal member id, not a path");
    }
    std::vector<std::string> tokens;
    // Tokens are counted across the three lists without removing duplicates, so the same id given
    // in both `targets` and `members` counts as two and is refused.
    for (const auto* list : {&selection->targets, &selection->paths, &selection->members}) {
        tokens.insert(tokens.end(), list->begin(), list->end());
    }
    if (tokens.size() != 1 || tokens.front().starts_with('@')) {
        return model::fail(ErrorCode::InvalidRequest, exactly_one);
    }
    if (attach && (tokens.front().size() < 4 || !tokens.front().starts_with("mem_"))) {
        return model::fail(ErrorCode::InvalidRequest, "repo attach requires a literal mem_... member id");
    }
    return tokens.front();
}

}  // namespace qvt::commands::framework
