#include "checked/root/pinned_config.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "checked/root/managed_files.hpp"

namespace qvt::checked::root {

using filesystem::IoErrorKind;

namespace {

constexpr std::string_view config_entry = "qvt.conf";
constexpr std::string_view markers_entry = "markers";
constexpr std::string_view staging_prefix = ".qvt-markers-";

model::ModelError pinned_io(const filesystem::IoError& error) {
    return model::ModelError(ErrorCode::IoError, error.text());
}

Result<void> pinned_refusal(std::string_view text) {
    return model::fail(ErrorCode::PreservationEvidenceMismatch, std::string(text));
}

}  // namespace

Result<std::uint8_t> directory_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& dir,
                                     std::string_view name, const std::optional<std::string>& expected) {
    auto child = fs.open_directory_at(dir, name);
    if (!child) {
        if (child.error().kind() == IoErrorKind::NotFound) {
            return std::uint8_t{0};
        }
        if (child.error().kind() == IoErrorKind::PermissionDenied) {
            return std::unexpected(pinned_io(child.error()));
        }
        return std::uint8_t{3};
    }
    auto entries = fs.read_directory_at(*child);
    if (!entries) {
        return std::unexpected(pinned_io(entries.error()));
    }
    if (entries->empty()) {
        return std::uint8_t{1};
    }
    if (expected && entries->size() == 1 && entries->front().name == *expected) {
        return std::uint8_t{2};
    }
    return std::uint8_t{3};
}

Result<PinnedConfig> PinnedConfig::open(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    auto root_dir = fs.open_directory(root);
    if (!root_dir) {
        return std::unexpected(pinned_io(root_dir.error()));
    }
    auto config = fs.open_directory_at(*root_dir, config_entry);
    if (!config) {
        return std::unexpected(pinned_io(config.error()));
    }
    auto matches = fs.directory_entry_matches(*root_dir, config_entry, *config);
    if (!matches) {
        return std::unexpected(pinned_io(matches.error()));
    }
    if (!*matches) {
        return model::fail(ErrorCode::PreservationEvidenceMismatch, "qvt.conf parent changed while opening");
    }
    return PinnedConfig(fs, std::move(*root_dir), std::move(*config));
}

Result<bool> PinnedConfig::is_current() const {
    auto matches = fs_->directory_entry_matches(root_, config_entry, config_);
    if (!matches) {
        return std::unexpected(pinned_io(matches.error()));
    }
    return *matches;
}

Result<MarkerParentState> PinnedConfig::observe(std::string_view marker_path, std::string_view staging_name) const {
    const ManagedPathSplit split = QVT_TRY(split_managed_path(marker_path));
    // Other entries of "markers" are unrelated to the step: only the merge marker is looked for.
    auto markers = fs_->open_directory_at(config_, markers_entry);
    enum class Markers : std::uint8_t { Absent, WithoutMarker, WithMarker, Other } markers_state = Markers::Other;
    if (!markers) {
        if (markers.error().kind() == IoErrorKind::PermissionDenied) {
            return std::unexpected(pinned_io(markers.error()));
        }
        markers_state = markers.error().kind() == IoErrorKind::NotFound ? Markers::Absent : Markers::Other;
    } else {
        auto entries = fs_->read_directory_at(*markers);
        if (!entries) {
            return std::unexpected(pinned_io(entries.error()));
        }
        const bool has_marker = std::any_of(entries->begin(), entries->end(),
                                            [&](const filesystem::FsDirectoryEntry& e) { return e.name == split.leaf; });
        markers_state = has_marker ? Markers::WithMarker : Markers::WithoutMarker;
    }
    const std::uint8_t staging = QVT_TRY(directory_state(*fs_, config_, staging_name, std::nullopt));
    auto listing = fs_->read_directory_at(config_);
    if (!listing) {
        return std::unexpected(pinned_io(listing.error()));
    }
    const bool foreign = std::any_of(listing->begin(), listing->end(), [&](const filesystem::FsDirectoryEntry& e) {
        return base::lossy_utf8(e.name).starts_with(staging_prefix) && e.name != staging_name;
    });
    if (foreign || !QVT_TRY(is_current())) {
        return MarkerParentState::Unrecognized;
    }
    switch (markers_state) {
        case Markers::Absent:
            return staging == 0 ? MarkerParentState::NoParent
                   : staging == 1 ? MarkerParentState::StagedParent
                                  : MarkerParentState::Unrecognized;
        case Markers::WithoutMarker:
            return staging == 0 ? MarkerParentState::EmptyParent : MarkerParentState::Unrecognized;
        case Markers::WithMarker:
            return staging == 0 ? MarkerParentState::MarkerOnly : MarkerParentState::Unrecognized;
        case Markers::Other:
            return MarkerParentState::Unrecognized;
    }
    return MarkerParentState::Unrecognized;
}

Result<void> PinnedConfig::publish(std::string_view staging_name) const {
    if (!QVT_TRY(is_current())) {
        return pinned_refusal("qvt.conf parent changed before publication");
    }
    if (QVT_TRY(directory_state(*fs_, config_, staging_name, std::nullopt)) == 0) {
        if (auto created = fs_->create_directory_at(config_, staging_name); !created) {
            return std::unexpected(pinned_io(created.error()));
        }
    }
    auto staging = fs_->open_directory_at(config_, staging_name);
    if (!staging) {
        return std::unexpected(pinned_io(staging.error()));
    }
    auto entries = fs_->read_directory_at(*staging);
    if (!entries) {
        return std::unexpected(pinned_io(entries.error()));
    }
    if (!entries->empty()) {
        return pinned_refusal("marker-parent staging directory is not empty");
    }
    if (auto synced = fs_->sync_directory_at(*staging); !synced) {
        return std::unexpected(pinned_io(synced.error()));
    }
    if (auto renamed = fs_->rename_at(config_, staging_name, config_, markers_entry, true); !renamed) {
        return std::unexpected(pinned_io(renamed.error()));
    }
    if (auto synced = fs_->sync_directory_at(config_); !synced) {
        return std::unexpected(pinned_io(synced.error()));
    }
    if (!QVT_TRY(is_current())) {
        return pinned_refusal("qvt.conf parent changed during publication");
    }
    return {};
}

Result<void> PinnedConfig::barrier() const {
    if (!QVT_TRY(is_current())) {
        return pinned_refusal("qvt.conf parent changed before durability barrier");
    }
    if (auto synced = fs_->sync_directory_at(config_); !synced) {
        return std::unexpected(pinned_io(synced.error()));
    }
    if (!QVT_TRY(is_current())) {
        return pinned_refusal("qvt.conf parent changed during durability barrier");
    }
    return {};
}

}  // namespace qvt::checked::root
