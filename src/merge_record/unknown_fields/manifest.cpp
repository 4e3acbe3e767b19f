/*
 * Looks up, adds and compares kept fields in a map sorted by locator.
 */
#include "merge_record/unknown_fields/manifest.hpp"

#include "yaml/value_reader.hpp"

namespace qvt::merge_record::unknown_fields {

const yaml::Value* UnknownFieldManifest::find(const UnknownFieldLocator& locator) const {
    const auto found = entries_.find(locator);
    return found == entries_.end() ? nullptr : &found->second;
}

Checked<void> UnknownFieldManifest::insert(UnknownFieldLocator locator, yaml::Value value) {
    // On a repeated locator emplace leaves the map as it was, so the earlier value stays.
    if (!entries_.emplace(std::move(locator), std::move(value)).second) {
        return std::unexpected(std::string("unknown-field locator is not unique"));
    }
    return {};
}

bool operator==(const UnknownFieldManifest& a, const UnknownFieldManifest& b) {
    if (a.entries_.size() != b.entries_.size()) {
        return false;
    }
    // Both maps sort by the same order, so equal manifests match pair by pair; the size check
    // above keeps `right` from running past its end.
    for (auto left = a.entries_.begin(), right = b.entries_.begin(); left != a.entries_.end(); ++left, ++right) {
        if (left->first != right->first || !yaml::equal_ignoring_key_order(left->second, right->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace qvt::merge_record::unknown_fields
