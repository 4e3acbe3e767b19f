#pragma once

// The managed parent directories of a merge (".qvt/merge", ".qvt/stash/bundles", ...) and the
// crash-safe creation of their missing components on behalf of an admitted action.
//
// Both views of a managed parent path are taken through no-follow handles from the retained
// workspace root, never through a path string: the existing prefix (one entry per leading
// component that exists), and one retained managed parent with its enclosing directory, pinned
// by identity and bound to the action's reservation.
//
// A missing component goes through three steps, each idempotent to resume: it is staged as a
// directory under its staging name holding only the ownership marker, installed under its final
// name by a verified no-replace rename, and its marker is later retired into the action
// directory. A step that already happened is recognised by observation, never repeated over it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checked/catalog/path.hpp"
#include "checked/provider/namespace_mutation.hpp"

namespace qvt::checked::provider::managed_mutation {

using catalog::AsciiComponent;
using catalog::CanonicalComponent;
using catalog::CanonicalPathIdentityV1;
using namespace_mutation::ObservedNamespaceObjectV1;
using namespace_mutation::RetainedActionNamespaceV1;

inline constexpr std::size_t managed_path_bound = 8;

struct ManagedPrefixDepthV1 {
    CanonicalPathIdentityV1 path;  // the components from the first through this one
    DurableObjectIdentityV1 identity;
    std::uint8_t mode = 0;
    friend bool operator==(const ManagedPrefixDepthV1&, const ManagedPrefixDepthV1&) = default;
};

// Shorter than the path: the component at index `depths.size()` is the first missing one.
struct ManagedPrefixObservationV1 {
    std::vector<ManagedPrefixDepthV1> depths;
    friend bool operator==(const ManagedPrefixObservationV1&, const ManagedPrefixObservationV1&) = default;
};

// One observed managed object: a marker file, or a staged directory (empty bytes).
using ObservedManagedObjectV1 = ObservedNamespaceObjectV1;

struct InstalledComponentFactsV1 {
    DurableObjectIdentityV1 identity;
    CanonicalPathIdentityV1 path;
};

struct InstalledComponentObservationV1 {
    CanonicalPathIdentityV1 path;
    DurableObjectIdentityV1 marker_identity;
    DurableObjectIdentityV1 component_identity;
    std::uint8_t mode = 0;  // the managed parent's, under which the component name is bound
};

struct RetiredMarkerObservationV1 {
    Bytes marker_bytes;
    DurableObjectIdentityV1 marker_identity;
    CanonicalPathIdentityV1 path;  // of the component
    DurableObjectIdentityV1 component_identity;
    std::uint8_t mode = 0;
};

// Selects the fact text of an intent scratch's read-back.
enum class IntentWritePurpose : std::uint8_t { Initial = 0, Successor = 1, Retirement = 2 };

class RetainedManagedParentV1 {
public:
    RetainedManagedParentV1(std::string name, CanonicalPathIdentityV1 path, DurableObjectIdentityV1 identity,
                            filesystem::FsDirectory enclosure, filesystem::FsDirectory directory, const Digest32& binding,
                            std::uint8_t mode)
        : name_(std::move(name)), path_(std::move(path)), identity_(std::move(identity)),
          enclosure_(std::move(enclosure)), directory_(std::move(directory)), binding_(binding), mode_(mode) {}

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const CanonicalPathIdentityV1& path() const { return path_; }
    [[nodiscard]] const DurableObjectIdentityV1& identity() const { return identity_; }
    [[nodiscard]] const filesystem::FsDirectory& directory() const { return directory_; }
    [[nodiscard]] const Digest32& binding() const { return binding_; }
    [[nodiscard]] std::uint8_t mode() const { return mode_; }

    // The name still resolves, without following links, to the retained directory.
    [[nodiscard]] CheckedFsResult<void> revalidate(const Digest32& binding) const;

    // Creates or resumes the staging directory and leaves exactly the marker in it.
    [[nodiscard]] CheckedFsResult<void> stage_component(const AsciiComponent& staging_name,
                                                       const OwnershipMarkerV1& marker) const;
    [[nodiscard]] CheckedFsResult<ObservedManagedObjectV1> retain_staging_source(const AsciiComponent& staging_name,
                                                                                const OwnershipMarkerV1& marker) const;
    [[nodiscard]] CheckedFsResult<InstalledComponentObservationV1> install_component(
        const AsciiComponent& staging_name, const AsciiComponent& final_name, const ObservedManagedObjectV1& staging_source,
        const OwnershipMarkerV1& marker) const;
    [[nodiscard]] CheckedFsResult<filesystem::FsDirectory> open_installed(const AsciiComponent& component) const;
    [[nodiscard]] CheckedFsResult<CanonicalPathIdentityV1> installed_path(std::string_view component) const;
    [[nodiscard]] CheckedFsResult<InstalledComponentFactsV1> installed_facts(const AsciiComponent& component) const;
    [[nodiscard]] CheckedFsResult<InstalledComponentObservationV1> observe_installed(const AsciiComponent& component,
                                                                                    const OwnershipMarkerV1& marker) const;
    [[nodiscard]] CheckedFsResult<ObservedManagedObjectV1> retain_marker_source(const AsciiComponent& component) const;
    [[nodiscard]] CheckedFsResult<RetiredMarkerObservationV1> retire_marker(const RetainedActionNamespaceV1& action,
                                                                           const AsciiComponent& component,
                                                                           const AsciiComponent& retired_slot,
                                                                           const ObservedManagedObjectV1& marker_source) const;
    [[nodiscard]] CheckedFsResult<RetiredMarkerObservationV1> observe_retired_marker(
        const RetainedActionNamespaceV1& action, const AsciiComponent& component, const AsciiComponent& retired_slot) const;

private:
    std::string name_;
    CanonicalPathIdentityV1 path_;
    DurableObjectIdentityV1 identity_;
    filesystem::FsDirectory enclosure_;
    filesystem::FsDirectory directory_;
    Digest32 binding_{};
    std::uint8_t mode_ = 0;
};

namespace prefix {
// `root` is the platform root; its workspace root directory is where every walk starts.
[[nodiscard]] CheckedFsResult<ManagedPrefixObservationV1> observe_managed_prefix(const RetainedPlatformRoot& root,
                                                                                std::span<const AsciiComponent> components);
// `depth` counts from 1: the managed parent is the component at that depth.
[[nodiscard]] CheckedFsResult<RetainedManagedParentV1> retain_managed_prefix(const RetainedPlatformRoot& root,
                                                                            std::span<const AsciiComponent> components,
                                                                            std::size_t depth, const Digest32& binding);
}  // namespace prefix

namespace retain {
[[nodiscard]] CheckedFsResult<CanonicalComponent> bind_child_component(const filesystem::FsDirectory& parent,
                                                                      std::string_view name);
// Names the managed-parent provider of one workspace root, the same in every run.
[[nodiscard]] Digest32 managed_provider_instance(const RetainedPlatformRoot& root);
}  // namespace retain

namespace support {
[[nodiscard]] CheckedFsError managed_error(std::string_view detail);
// Nothing when the name is absent; an occupied name is refused under `fact`.
[[nodiscard]] CheckedFsResult<void> require_absent_in(const filesystem::FsDirectory& directory, std::string_view name,
                                                     std::string_view fact);
using namespace_mutation::support::os_name;
}  // namespace support

namespace observe {
[[nodiscard]] CheckedFsResult<ObservedManagedObjectV1> observe_regular_file(const filesystem::FsDirectory& directory,
                                                                           std::string_view name, std::string_view fact,
                                                                           std::uint8_t record_class);
// "qvt-bootstrap-owner-v1" of the directory, under the marker class.
[[nodiscard]] CheckedFsResult<ObservedManagedObjectV1> observe_marker(const filesystem::FsDirectory& directory,
                                                                     std::string_view fact);
}  // namespace observe

namespace intent {
[[nodiscard]] CheckedFsResult<Bytes> read_managed_intent_row(const RetainedActionNamespaceV1& action,
                                                            const AsciiComponent& name, std::string_view fact);
[[nodiscard]] CheckedFsResult<void> write_managed_intent_scratch(const RetainedActionNamespaceV1& action,
                                                                const AsciiComponent& name,
                                                                std::span<const std::uint8_t> record,
                                                                IntentWritePurpose purpose);
}  // namespace intent

namespace marker {
[[nodiscard]] CheckedFsResult<void> write_or_rewrite_marker(const filesystem::FsDirectory& staging,
                                                           const OwnershipMarkerV1& marker);
}  // namespace marker

}  // namespace qvt::checked::provider::managed_mutation
