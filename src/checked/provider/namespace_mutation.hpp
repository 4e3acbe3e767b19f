#pragma once

// The directory of one admitted action, held open and pinned by identity, and the only way its
// rows change: an edge moves an existing row (the source, observed and retained beforehand) to a
// free slot name of the same directory by a verified no-replace rename, after which the
// destination must provably be the very object that was the source.

#include <cstdint>
#include <string>
#include <string_view>

#include "checked/catalog/path.hpp"
#include "checked/provider/publish.hpp"

namespace qvt::checked::provider::namespace_mutation {

using catalog::AsciiComponent;
using catalog::CanonicalPathIdentityV1;

// The largest accepted content of a row read under a record class; none for a class outside
// the frozen table (0 to 9). Class 4: managed-parent bootstrap intent rows; class 7: ownership
// markers.
[[nodiscard]] std::optional<std::size_t> record_class_bound(std::uint8_t record_class);
inline constexpr std::uint8_t intent_record_class = 4;
inline constexpr std::uint8_t marker_record_class = 7;

struct ObservedNamespaceObjectV1 {
    Bytes identity_fact;  // `encode_identity` of the row's identity fact
    Bytes bytes;
    DurableObjectIdentityV1 identity;
    friend bool operator==(const ObservedNamespaceObjectV1&, const ObservedNamespaceObjectV1&) = default;
};

class RetainedActionNamespaceV1 {
public:
    RetainedActionNamespaceV1(std::string name, CanonicalPathIdentityV1 path, DurableObjectIdentityV1 identity,
                              filesystem::FsDirectory catalog, filesystem::FsDirectory directory, const Digest32& binding)
        : name_(std::move(name)), path_(std::move(path)), identity_(std::move(identity)), catalog_(std::move(catalog)),
          directory_(std::move(directory)), binding_(binding) {}

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const CanonicalPathIdentityV1& path() const { return path_; }
    [[nodiscard]] const DurableObjectIdentityV1& identity() const { return identity_; }
    [[nodiscard]] const filesystem::FsDirectory& directory() const { return directory_; }
    [[nodiscard]] const Digest32& binding() const { return binding_; }

    // The name still resolves, without following links, to the retained directory, and the
    // caller's expectation is the one it was retained for.
    [[nodiscard]] CheckedFsResult<void> revalidate(const DurableObjectIdentityV1& expected, const Digest32& binding) const;
    // One row as a bounded regular file; `fact` names it in refusals.
    [[nodiscard]] CheckedFsResult<ObservedNamespaceObjectV1> observe_regular_file(const AsciiComponent& name,
                                                                                 std::uint8_t record_class,
                                                                                 std::string_view fact) const;
    // Publishes (retire false) or retires (retire true) the retained source under `destination`;
    // returns the published row's identity.
    [[nodiscard]] CheckedFsResult<DurableObjectIdentityV1> execute_edge(bool retire, const AsciiComponent& source,
                                                                       const AsciiComponent& destination,
                                                                       const ObservedNamespaceObjectV1& retained_source,
                                                                       std::uint8_t record_class) const;

private:
    std::string name_;
    CanonicalPathIdentityV1 path_;
    DurableObjectIdentityV1 identity_;
    filesystem::FsDirectory catalog_;
    filesystem::FsDirectory directory_;
    Digest32 binding_{};
};

namespace retain {
// `catalog_final` is the retained completed catalog's handle; `binding` the admitted action's
// reservation digest.
[[nodiscard]] CheckedFsResult<RetainedActionNamespaceV1> retain_action_namespace(
    const filesystem::FsDirectory& catalog_final, std::string_view name, const DurableObjectIdentityV1& expected,
    const Digest32& binding);
}  // namespace retain

namespace support {
[[nodiscard]] std::string os_name(const AsciiComponent& component);

// The texts of one family of bounded row reads ("namespace object", "managed object").
struct BoundedReadTexts {
    std::string_view observe;
    std::string_view not_regular;
    std::string_view open;
    std::string_view allocation;
    std::string_view read;
    std::string_view exceeds;
};
extern const BoundedReadTexts namespace_read_texts;
extern const BoundedReadTexts managed_read_texts;

// No-follow metadata, a regular file only, opened read-only, identity, then at most the class's
// bound: the read both the action namespace and the managed components use.
[[nodiscard]] CheckedFsResult<ObservedNamespaceObjectV1> observe_bounded_regular_file(
    const filesystem::FsDirectory& directory, std::string_view name, std::string_view fact, std::uint8_t record_class,
    const BoundedReadTexts& texts);
}  // namespace support

}  // namespace qvt::checked::provider::namespace_mutation
