#pragma once

// Target selection: the one rule set that turns a request's selection into the ordered list of
// repositories a command works on (the workspace root and members of the manifest). What
// differs between commands is a per-action table: whether the default includes the root,
// whether "@root" may be named, and whether a selection is accepted at all.

#include <optional>
#include <string>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::framework {

inline constexpr std::string_view root_target_key = "@root";

// The workspace root (`member` null) or one member of a manifest that must outlive the target.
struct SelectedTarget {
    const records::ManifestMember* member = nullptr;

    [[nodiscard]] static SelectedTarget root() { return SelectedTarget{}; }
    [[nodiscard]] static SelectedTarget of(const records::ManifestMember& m) { return SelectedTarget{&m}; }
    [[nodiscard]] bool is_root() const { return member == nullptr; }
};

// "@root" for the root, the member's `id` otherwise.
[[nodiscard]] std::string target_key(const SelectedTarget& target);
[[nodiscard]] bool same_target(const SelectedTarget& a, const SelectedTarget& b);

[[nodiscard]] bool has_explicit_target_selection(const std::optional<protocol::Selection>& selection);

// Every active member, in manifest order.
[[nodiscard]] std::vector<const records::ManifestMember*> active_members(
    const std::vector<records::ManifestMember>& members);

// The active member with that `id`; ambiguity is judged before activity.
[[nodiscard]] model::Result<const records::ManifestMember*> find_member_by_id(
    const std::vector<records::ManifestMember>& members, std::string_view id);

// Expands selector tokens in order, without duplicates; the first error ends the expansion.
// `members_only_default`: "@default" means the active members without the root.
[[nodiscard]] model::Result<std::vector<SelectedTarget>> expand_tokens(
    const std::vector<records::ManifestMember>& members, bool members_only_default,
    const std::vector<std::string>& tokens);

[[nodiscard]] model::Result<std::vector<SelectedTarget>> resolve_action_targets(
    const records::ManifestArtifact& manifest, const std::optional<protocol::Selection>& selection,
    protocol::ActionKind action);

[[nodiscard]] model::Result<std::vector<SelectedTarget>> resolve_merge_targets(
    const records::ManifestArtifact& manifest, const std::optional<protocol::Selection>& selection);

[[nodiscard]] model::Result<std::vector<std::string>> resolve_action_ids(
    const records::ManifestArtifact& manifest, const std::optional<protocol::Selection>& selection,
    protocol::ActionKind action);

// The member ids of the selection, each required to have a lock row, then "@root" once at the
// end when the root was selected.
[[nodiscard]] model::Result<std::vector<std::string>> resolve_locked_action_selection(
    const records::ManifestArtifact& manifest, const records::LockArtifact& lock,
    const std::optional<protocol::Selection>& selection, protocol::ActionKind action);

// The one literal selector of repo attach (`attach` true) or repo detach.
[[nodiscard]] model::Result<std::string> validate_single_literal_selector(
    const std::optional<protocol::Selection>& selection, bool attach);

}  // namespace qvt::commands::framework
