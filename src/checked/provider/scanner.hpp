#pragma once

// The bounded listing of a catalog parent: the budget every directory scan of the catalog is
// charged against, the recognition of the four bootstrap roles among a parent's entries, and the
// comparison of a native entry name with one expected ASCII name under a lookup mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "checked/catalog_names.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::provider {

using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

inline constexpr std::uint64_t budget_entry_limit = 4096;
inline constexpr std::uint64_t budget_native_length_limit = 511;  // exclusive
inline constexpr std::uint64_t budget_total_limit = 2088960;  // 4096 x 510

struct CatalogNameBudgetV1 {
    std::uint64_t entries = 0;
    std::uint64_t native_bytes = 0;

    // Adds the entry whatever the verdict, so the counters show what the listing held.
    [[nodiscard]] CheckedFsResult<void> charge(std::size_t name_length, std::size_t native_length);
    friend bool operator==(const CatalogNameBudgetV1&, const CatalogNameBudgetV1&) = default;
};

[[nodiscard]] CheckedFsError capacity_error();
// Ambiguous "catalog parent grammar": "platform-equivalent reserved name is noncanonical".
[[nodiscard]] CheckedFsError noncanonical_reserved_name();

enum class CatalogRoleV1 : std::uint8_t { BootstrapScratch = 0, BootstrapActive = 1, BootstrapStaging = 2, CatalogFinal = 3 };

struct CatalogRecognizedNameV1 {
    CatalogRoleV1 role = CatalogRoleV1::CatalogFinal;
    std::optional<CatalogScratchNameV1> scratch;  // with `BootstrapScratch` only

    // The entry name of the role: the scratch's own 241 bytes or the fixed name.
    [[nodiscard]] std::string_view name() const;
    friend bool operator==(const CatalogRecognizedNameV1&, const CatalogRecognizedNameV1&) = default;
};

class CatalogParentScannerV1 {
public:
    explicit CatalogParentScannerV1(bool case_insensitive) : case_insensitive_(case_insensitive) {}

    // Nothing for a name that holds no role.
    [[nodiscard]] CheckedFsResult<std::optional<CatalogRecognizedNameV1>> observe_os_str(std::string_view name);

    [[nodiscard]] const CatalogNameBudgetV1& budget() const { return budget_; }
    // Scratch, active, staging, final.
    [[nodiscard]] const std::array<std::uint64_t, 4>& role_counts() const { return role_counts_; }

private:
    CatalogNameBudgetV1 budget_;
    std::array<std::uint64_t, 4> role_counts_{};
    bool case_insensitive_ = false;
};

// Whether a native name is the expected ASCII name under the lookup mode; a name that cannot be
// shown to differ in a case-insensitive directory (not ASCII, or 256 bytes or more) is refused.
[[nodiscard]] CheckedFsResult<bool> native_name_matches_ascii(std::string_view native, std::string_view expected,
                                                             bool case_insensitive);

}  // namespace qvt::checked::provider
