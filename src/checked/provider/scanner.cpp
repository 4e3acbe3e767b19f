/*
 * Judges directory entry names one at a time against a size budget and a small set of reserved
 * spellings. observe_os_str charges the name first, then looks for a fixed name, then for the
 * scratch form, and counts the role it found. Budget and counts build up in the scanner, so one
 * scanner serves one listing. Where case is ignored, a name that could stand for a reserved one
 * without being spelled exactly is an error, not a mismatch.
 */
#include "checked/provider/scanner.hpp"

#include <limits>

#include "base/strings.hpp"

namespace qvt::checked::provider {

namespace {

bool scanner_is_ascii(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

CheckedFsError capacity_error() {
    return CheckedFsError::ambiguous("catalog parent capacity", "parent entry count or native-name budget exceeded");
}

CheckedFsError noncanonical_reserved_name() {
    return CheckedFsError::ambiguous("catalog parent grammar", "platform-equivalent reserved name is noncanonical");
}

// Counts first and judges afterwards. The entry limit looks at the count before this entry: the
// 4096th sees 4095 and passes, the 4097th sees 4096 and is refused. A native length of 510 passes
// and 511 does not. The checks against the numeric maximum keep the counters from wrapping round
// to small values.
CheckedFsResult<void> CatalogNameBudgetV1::charge(std::size_t name_length, std::size_t native_length) {
    if (entries == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(capacity_error());
    const std::uint64_t before = entries;
    entries += 1;
    if (native_bytes > std::numeric_limits<std::uint64_t>::max() - native_length) {
        return std::unexpected(capacity_error());
    }
    native_bytes += native_length;
    if (before > budget_entry_limit - 1 || name_length < 1 || name_length > 255 ||
        native_length >= budget_native_length_limit || native_bytes > budget_total_limit) {
        return std::unexpected(capacity_error());
    }
    return {};
}

// The view can point into this object's own scratch name, so it must not outlive the object.
std::string_view CatalogRecognizedNameV1::name() const {
    switch (role) {
        case CatalogRoleV1::BootstrapScratch: return scratch ? std::string_view(scratch->text) : std::string_view();
        case CatalogRoleV1::BootstrapActive: return entry_name(CatalogPrivateNameV1::BootstrapActive);
        case CatalogRoleV1::BootstrapStaging: return entry_name(CatalogPrivateNameV1::BootstrapStaging);
        case CatalogRoleV1::CatalogFinal: return entry_name(CatalogPrivateNameV1::CatalogFinal);
    }
    return {};
}

CheckedFsResult<std::optional<CatalogRecognizedNameV1>> CatalogParentScannerV1::observe_os_str(std::string_view name) {
    if (auto charged = budget_.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());
    // ASCII case folding cannot rule out that a non-ASCII name is equivalent to a reserved one, so
    // where case is ignored such a name ends the scan, even if it is unrelated; elsewhere it is
    // just a name without a role.
    if (!scanner_is_ascii(name)) {
        if (case_insensitive_) return std::unexpected(noncanonical_reserved_name());
        return std::nullopt;
    }
    std::optional<CatalogRecognizedNameV1> found;
    constexpr std::array<std::pair<CatalogPrivateNameV1, CatalogRoleV1>, 3> fixed = {{
        {CatalogPrivateNameV1::CatalogFinal, CatalogRoleV1::CatalogFinal},
        {CatalogPrivateNameV1::BootstrapActive, CatalogRoleV1::BootstrapActive},
        {CatalogPrivateNameV1::BootstrapStaging, CatalogRoleV1::BootstrapStaging},
    }};
    for (const auto& [private_name, role] : fixed) {
        const std::string_view text = entry_name(private_name);
        if (name == text) {
            found = CatalogRecognizedNameV1{role, std::nullopt};
            break;
        }
        if (case_insensitive_ && base::equal_ignoring_ascii_case(name, text)) return std::unexpected(noncanonical_reserved_name());
    }
    if (!found) {
        // A scratch name is the stem, a '.', then its three digests.
        const std::string_view stem = entry_name(CatalogPrivateNameV1::BootstrapScratch);
        // Only the exact stem followed by a dot is parsed. The bare stem is malformed, a
        // differently cased stem is refused where case is ignored, and the stem followed by
        // another character holds no role.
        if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.') {
            auto parsed = CatalogScratchNameV1::parse(name);
            if (!parsed) return std::unexpected(parsed.error());
            found = CatalogRecognizedNameV1{CatalogRoleV1::BootstrapScratch, std::move(*parsed)};
        } else if (name == stem) {
            return std::unexpected(
                CheckedFsError::ambiguous("catalog scratch grammar", "recognized scratch-family name is malformed"));
        } else if (case_insensitive_ && name.size() >= stem.size() &&
                   base::equal_ignoring_ascii_case(name.substr(0, stem.size()), stem) &&
                   (name.size() == stem.size() || name[stem.size()] == '.')) {
            return std::unexpected(noncanonical_reserved_name());
        } else {
            return std::nullopt;
        }
    }
    // The enum values 0 to 3 serve as array indexes, so they have to match the size and order of
    // role_counts_. A second scratch entry is refused like a second entry of a fixed role, even if
    // its digests differ.
    std::uint64_t& count = role_counts_[static_cast<std::size_t>(found->role)];
    count += 1;
    if (count >= 2) {
        return std::unexpected(CheckedFsError::ambiguous("catalog parent grammar", "duplicate reserved catalog role"));
    }
    return found;
}

CheckedFsResult<bool> native_name_matches_ascii(std::string_view native, std::string_view expected,
                                               bool case_insensitive) {
    if (native.size() > 255 || !scanner_is_ascii(native)) {
        if (case_insensitive) return std::unexpected(noncanonical_reserved_name());
        return false;
    }
    if (!case_insensitive) return native == expected;
    return base::equal_ignoring_ascii_case(native, expected);
}

}  // namespace qvt::checked::provider
