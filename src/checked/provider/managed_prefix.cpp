/*
 * Walks the managed parent path one component at a time from a duplicate of the retained root
 * handle, opening each child relative to the directory before it. One walk records identity and
 * mode for the leading components that exist and stops quietly at the first missing one. The other
 * needs the components down to a chosen depth to exist, and keeps handles to that directory and
 * its enclosure. Revalidation later reopens the name through the enclosure and compares
 * identities, so the enclosure handle must live as long as the retained parent.
 */
#include "checked/provider/managed_mutation.hpp"

#include <new>

namespace qvt::checked::provider::managed_mutation {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::IoErrorKind;
using filesystem::PlatformCapability;

namespace {

CheckedFsResult<ObjectIdentityFact> managed_directory_fact(const filesystem::FsDirectory& dir) {
    auto identity = dir.fs()->persistent_directory_identity(dir);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    return catalog::map_identity(*identity);
}

// Accepts 1 to 8 components. Both walks call this before touching the filesystem, so an empty path
// is an error and not an empty observation.
CheckedFsResult<void> check_path_bound(std::span<const AsciiComponent> components) {
    if (components.empty() || components.size() > managed_path_bound) {
        return std::unexpected(support::managed_error("managed parent path is outside the frozen component bound"));
    }
    return {};
}

// The walks overwrite their current handle at each step, so they work on a duplicate and leave the
// caller's root handle in place.
CheckedFsResult<filesystem::FsDirectory> duplicate_root(const RetainedPlatformRoot& root) {
    auto copy = root.fs->clone_directory(root.root.directory);
    if (!copy) return std::unexpected(CheckedFsError::io("retain managed parent root", copy.error()));
    return std::move(*copy);
}

}  // namespace

namespace support {

CheckedFsError managed_error(std::string_view detail) {
    return CheckedFsError::ambiguous("managed component", std::string(detail));
}

// A successful lookup is the failure case here: an object of any kind under the name counts as
// occupied. Only NotFound means absent; other lookup errors are passed on as I/O errors, since
// they prove nothing about the name.
CheckedFsResult<void> require_absent_in(const filesystem::FsDirectory& directory, std::string_view name,
                                        std::string_view fact) {
    auto metadata = directory.entry_metadata(std::filesystem::path(name));
    if (metadata) return std::unexpected(CheckedFsError::ambiguous(std::string(fact), "managed destination row is already occupied"));
    if (metadata.error().kind() == IoErrorKind::NotFound) return {};
    return std::unexpected(CheckedFsError::io("observe managed destination", metadata.error()));
}

}  // namespace support

namespace retain {

// Identity, mode and rename domain are all read from the parent, not from the child. The child is
// never looked up, so success does not show that the name exists.
CheckedFsResult<CanonicalComponent> bind_child_component(const filesystem::FsDirectory& parent, std::string_view name) {
    ObjectIdentityFact fact = QVT_TRY(managed_directory_fact(parent));
    const std::uint8_t mode = QVT_TRY(HostPlatform::parent_mode(parent));
    Bytes domain = QVT_TRY(HostPlatform::rename_domain(parent));
    AsciiComponent component = QVT_TRY(AsciiComponent::parse(name));
    return CanonicalComponent::try_bound(std::move(component), mode, std::move(fact.identity), std::move(fact.fact),
                                         std::move(domain));
}

// Hashes the domain text, a zero byte and the root's canonical identity, in that order. Changing
// any of these bytes gives the same workspace root a different instance value.
Digest32 managed_provider_instance(const RetainedPlatformRoot& root) {
    constexpr std::string_view domain = "qvt-managed-parent-provider-instance-v1";
    Bytes material(domain.begin(), domain.end());
    material.push_back(0);
    const Bytes identity = root.root.identity.identity.encode_canonical();
    material.insert(material.end(), identity.begin(), identity.end());
    return catalog::sha256_of(material);
}

}  // namespace retain

namespace prefix {

CheckedFsResult<ManagedPrefixObservationV1> observe_managed_prefix(const RetainedPlatformRoot& root,
                                                                   std::span<const AsciiComponent> components) {
    QVT_TRY(check_path_bound(components));
    filesystem::FsDirectory current = QVT_TRY(duplicate_root(root));
    ManagedPrefixObservationV1 out;
    try {
        out.depths.reserve(components.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap, "managed parent prefix allocation failed"));
    }
    std::vector<CanonicalComponent> walked;
    for (const AsciiComponent& component : components) {
        auto metadata = current.entry_metadata(std::filesystem::path(component.text()));
        if (!metadata) {
            // Absence ends the walk successfully. With ".qvt/merge" where only ".qvt" exists, one
            // depth is returned and index 1 is the first missing component; if ".qvt" is missing
            // too, the result is empty.
            if (metadata.error().kind() == IoErrorKind::NotFound) break;
            return std::unexpected(CheckedFsError::io("observe managed parent prefix", metadata.error()));
        }
        if (metadata->kind != FsKind::Directory) {
            return std::unexpected(support::managed_error("managed parent prefix component is not a canonical directory"));
        }
        // Must run while `current` is still the enclosing directory, because the binding describes
        // the parent of this component.
        walked.push_back(QVT_TRY(retain::bind_child_component(current, component.text())));
        auto child = root.fs->open_directory_at(current, component.text());
        if (!child) return std::unexpected(CheckedFsError::io("open managed parent prefix", child.error()));
        ObjectIdentityFact identity = QVT_TRY(managed_directory_fact(*child));
        // This is the mode of the component's own directory, whereas the binding added to `walked`
        // carries its parent's mode.
        const std::uint8_t mode = QVT_TRY(HostPlatform::parent_mode(*child));
        // `walked` is passed as an lvalue because the next round extends it; each depth's path
        // therefore covers all components up to its own.
        CanonicalPathIdentityV1 path = QVT_TRY(CanonicalPathIdentityV1::make(walked));
        out.depths.push_back({std::move(path), std::move(identity.identity), mode});
        current = std::move(*child);
    }
    return out;
}

// Unlike the observing walk, a missing component is an error here.
CheckedFsResult<RetainedManagedParentV1> retain_managed_prefix(const RetainedPlatformRoot& root,
                                                               std::span<const AsciiComponent> components,
                                                               std::size_t depth, const Digest32& binding) {
    QVT_TRY(check_path_bound(components));
    if (depth == 0 || depth > components.size()) {
        return std::unexpected(support::managed_error("managed parent depth is outside the declared path"));
    }
    filesystem::FsDirectory current = QVT_TRY(duplicate_root(root));
    std::vector<CanonicalComponent> walked;
    // Opens only the enclosing directories. Depth 3 opens indexes 0 and 1 and leaves index 2 as
    // the managed parent; depth 1 skips the loop, so the root duplicate is the enclosure.
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        walked.push_back(QVT_TRY(retain::bind_child_component(current, components[i].text())));
        auto child = root.fs->open_directory_at(current, components[i].text());
        if (!child) return std::unexpected(CheckedFsError::io("open managed parent enclosure", child.error()));
        current = std::move(*child);
    }
    const AsciiComponent& name = components[depth - 1];
    auto parent = root.fs->open_directory_at(current, name.text());
    if (!parent) return std::unexpected(CheckedFsError::io("open managed parent", parent.error()));
    ObjectIdentityFact identity = QVT_TRY(managed_directory_fact(*parent));
    walked.push_back(QVT_TRY(retain::bind_child_component(current, name.text())));
    CanonicalPathIdentityV1 path = QVT_TRY(CanonicalPathIdentityV1::make(std::move(walked)));
    auto enclosure = root.fs->clone_directory(current);
    if (!enclosure) return std::unexpected(CheckedFsError::io("retain managed parent enclosure", enclosure.error()));
    const std::uint8_t mode = QVT_TRY(HostPlatform::parent_mode(*parent));
    return RetainedManagedParentV1(name.text(), std::move(path), std::move(identity.identity), std::move(*enclosure),
                                   std::move(*parent), binding, mode);
}

}  // namespace prefix

// Checks both ends of the pin: the name as it resolves now, and the handle held since retention.
// Each must still report the recorded identity.
CheckedFsResult<void> RetainedManagedParentV1::revalidate(const Digest32& binding) const {
    // Compared first, so a caller with another reservation's binding is refused before any
    // filesystem access.
    if (binding != binding_) {
        return std::unexpected(support::managed_error("managed parent binding does not match the admitted reservation"));
    }
    constexpr std::string_view replaced = "retained managed parent is no longer the named managed parent";
    // Resolving from the enclosure handle catches a directory that was renamed away and replaced
    // under the same name, which the retained handle alone would not reveal.
    auto reopened = enclosure_.fs()->open_directory_at(enclosure_, name_);
    if (!reopened) return std::unexpected(CheckedFsError::io("reopen named managed parent", reopened.error()));
    if (QVT_TRY(managed_directory_fact(*reopened)).identity != identity_) {
        return std::unexpected(support::managed_error(replaced));
    }
    if (QVT_TRY(HostPlatform::dir_identity(directory_)).identity != identity_) {
        return std::unexpected(support::managed_error(replaced));
    }
    return {};
}

}  // namespace qvt::checked::provider::managed_mutation
