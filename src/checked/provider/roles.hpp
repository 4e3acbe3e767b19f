#pragma once

// The reserved entries of a catalog parent ("checked-artifacts-catalog-bootstrap-v1.scratch.…",
// ".active", ".staging", `catalog-final`), each with what it holds at the moment of the listing;
// every other entry is only charged to the budget.

#include <variant>
#include <vector>

#include "checked/provider/interior.hpp"

namespace qvt::checked::provider {

struct RawCatalogEntryFactV1 {
    struct File {
        Bytes identity;
        std::optional<Bytes> record;  // none above the bound
        friend bool operator==(const File&, const File&) = default;
    };
    struct Directory {
        Bytes identity;
        RawCatalogInteriorObservationV1 interior;
        DurableObjectIdentityV1 durable_identity;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    struct Other {
        Fingerprint fingerprint{};
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<File, Directory, Other> value;
    friend bool operator==(const RawCatalogEntryFactV1&, const RawCatalogEntryFactV1&) = default;
};

struct RawCatalogRoleRowV1 {
    CatalogRecognizedNameV1 role;
    std::string relative_path;
    RawCatalogEntryFactV1 fact;

    [[nodiscard]] const RawCatalogEntryFactV1::File* bounded_file() const;
    [[nodiscard]] const RawCatalogEntryFactV1::Directory* directory() const {
        return std::get_if<RawCatalogEntryFactV1::Directory>(&fact.value);
    }
    friend bool operator==(const RawCatalogRoleRowV1&, const RawCatalogRoleRowV1&) = default;
};

struct RawCatalogRoleObservationV1 {
    std::vector<RawCatalogRoleRowV1> rows;  // sorted by relative path
    CatalogNameBudgetV1 budget;
    std::uint64_t role_count = 0;
    std::uint64_t scratch_count = 0;

    // The first row of the role (any scratch for `BootstrapScratch`).
    [[nodiscard]] const RawCatalogRoleRowV1* row(CatalogRoleV1 role) const;
    friend bool operator==(const RawCatalogRoleObservationV1& a, const RawCatalogRoleObservationV1& b) {
        return a.budget == b.budget && a.role_count == b.role_count && a.scratch_count == b.scratch_count &&
               a.rows == b.rows;
    }
};

// Empty when no catalog parent is retained.
[[nodiscard]] CheckedFsResult<RawCatalogRoleObservationV1> observe_roles(const std::optional<RetainedDirectory>& parent,
                                                                        std::uint8_t root_kind);
[[nodiscard]] std::string role_relative_bytes(std::uint8_t root_kind, std::string_view name);

}  // namespace qvt::checked::provider
