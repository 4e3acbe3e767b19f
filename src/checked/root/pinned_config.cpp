/*
 * Keeps handles on the workspace root and its "qvt.conf", and reads or creates the markers
 * directory relative to them. A step derives its staging name from the specification, then passes
 * that one name to both observation and publication, so leftovers of its own interrupted run are
 * told apart from those of other steps. Observation folds the markers directory, the staging
 * directory and the listing of "qvt.conf" into one state. Publication makes, flushes and renames
 * the staging directory and flushes the parent; the barrier repeats only that last flush. Both
 * check that the name "qvt.conf" still leads to the held handle before they start and again before
 * they succeed.
 */
#include "checked/root/pinned_config.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "checked/root/managed_files.hpp"

namespace qvt::checked::root {

using filesystem::IoErrorKind;

namespace {

constexpr std::string_view config_entry = "qvt.conf";
constexpr std::string_view markers_entry = "markers";
// Used to build the name and also to spot foreign staging directories in `observe`. Both must keep
// using the same prefix, or leftovers go unnoticed.
constexpr std::string_view staging_prefix = ".qvt-markers-";
constexpr std::string_view staging_suffix = ".stage";

// The digest input of a staging name: lengths are unsigned 64-bit big-endian, a field is such a
// length followed by its bytes, and there is no domain prefix.
class StagingDigestInput {
public:
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void flag(bool value) { byte(value ? 1 : 0); }
    // Most significant byte first, whatever the host's byte order: 258 is written as 0, 0, 1, 2.
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            byte(static_cast<std::uint8_t>(value >> shift));
        }
    }
    // The length in front keeps neighbouring fields apart. Without it "ab" then "c" would give the
    // same input as "a" then "bc". An empty text still adds its eight length bytes.
    void field(std::string_view text) {
        const auto length = static_cast<std::uint64_t>(text.size());
        for (int shift = 56; shift >= 0; shift -= 8) {
            byte(static_cast<std::uint8_t>(length >> shift));
        }
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void fact(const git::GitRootManagedIndexFact& fact) {
        // The leading 0 or 1 tells an absent index entry from a present one. The path is written
        // in both cases, so two absent entries at different paths differ too.
        if (!fact.entry) {
            byte(0);
            field(fact.path);
            return;
        }
        byte(1);
        field(fact.path);
        field(fact.entry->oid);
        u32(fact.entry->mode);
        byte(fact.entry->stage);
        flag(fact.entry->assume_valid);
        flag(fact.entry->skip_worktree);
        flag(fact.entry->intent_to_add);
    }
    // The order and the tags fix the staging name. Changing either gives the same step another
    // name, and a staging directory left by an interrupted run would then count as foreign.
    void form(const git::GitRootManagedForm& form) {
        flag(form.marker.has_value());
        if (form.marker) {
            field(form.marker->path);
            field(form.marker->bytes);
        }
        // The lock is part of every form, so its tag is constant where the marker's depends on
        // presence.
        byte(1);
        field(form.lock.path);
        field(form.lock.bytes);
        fact(form.marker_index);
        fact(form.lock_index);
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Form index 0 is the base form, 1 the target form, anything else the handoff form.
const git::GitRootManagedForm& staging_form(const git::GitRootPreservationSpec& spec, std::uint8_t index) {
    // Stays in range only because `staging_name` has checked that there are exactly three forms.
    return spec.forms[index == 0 || index == 1 ? index : 2];
}

// Keeps the text of the I/O error but not its kind, so code that cares about not-found or
// permission denied must look at the kind before converting.
model::ModelError pinned_io(const filesystem::IoError& error) {
    return model::ModelError(ErrorCode::IoError, error.text());
}

Result<void> pinned_refusal(std::string_view text) {
    return model::fail(ErrorCode::PreservationEvidenceMismatch, std::string(text));
}

}  // namespace

Result<std::string> staging_name(const git::GitRootPreservationSpec& spec, std::uint8_t from, std::uint8_t to) {
    // Checked before anything is hashed, because `staging_form` indexes up to 2 without a check of
    // its own.
    if (spec.forms.size() != 3) {
        return model::fail(ErrorCode::InvalidRequest, "root preservation specification needs exactly three managed forms");
    }
    StagingDigestInput input;
    input.field(spec.marker_path);
    input.field(spec.base_commit);
    input.field(spec.target_commit);
    // Index and contents of both ends go in, in order, so the step from 0 to 2 and the step back
    // from 2 to 0 have different staging names.
    input.byte(from);
    input.form(staging_form(spec, from));
    input.byte(to);
    input.form(staging_form(spec, to));
    const auto digest = base::sha256(input.bytes());
    if (!digest) {
        return model::fail(ErrorCode::InternalError, "SHA-256 of a marker staging name could not be computed");
    }
    // 13 characters of prefix, 64 of hex and 6 of suffix make a name of 83 characters.
    return std::string(staging_prefix) + base::hex_lower(*digest) + std::string(staging_suffix);
}

Result<std::uint8_t> directory_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& dir,
                                     std::string_view name, const std::optional<std::string>& expected) {
    auto child = fs.open_directory_at(dir, name);
    if (!child) {
        if (child.error().kind() == IoErrorKind::NotFound) {
            return std::uint8_t{0};
        }
        // Denied access says nothing about what lies there, so it is an error and not a state.
        // Other open failures, such as a file under that name, become state 3.
        if (child.error().kind() == IoErrorKind::PermissionDenied) {
            return std::unexpected(pinned_io(child.error()));
        }
        return std::uint8_t{3};
    }
    auto entries = fs.read_directory_at(*child);
    if (!entries) {
        return std::unexpected(pinned_io(entries.error()));
    }
    // Emptiness is tested before `expected`, so an empty directory is 1 even when an entry was
    // expected.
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
    // The name could have been given to another directory around the open. Comparing the entry
    // with the handle afterwards makes sure both mean the same directory before it is pinned.
    auto matches = fs.directory_entry_matches(*root_dir, config_entry, *config);
    if (!matches) {
        return std::unexpected(pinned_io(matches.error()));
    }
    if (!*matches) {
        return model::fail(ErrorCode::PreservationEvidenceMismatch, "qvt.conf parent changed while opening");
    }
    return PinnedConfig(fs, std::move(*root_dir), std::move(*config));
}

Result<MarkerParentState> PinnedConfig::observe_once(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root, std::string_view marker_path,
                                                     std::string_view staging_name) {
    // The handles close when `pinned` goes out of scope, so nothing ties this answer to a later
    // call.
    const PinnedConfig pinned = QVT_TRY(open(fs, root));
    return pinned.observe(marker_path, staging_name);
}

// False means the name now leads elsewhere; an error means that could not be determined.
Result<bool> PinnedConfig::is_current() const {
    auto matches = fs_->directory_entry_matches(root_, config_entry, config_);
    if (!matches) {
        return std::unexpected(pinned_io(matches.error()));
    }
    return *matches;
}

Result<MarkerParentState> PinnedConfig::observe(std::string_view marker_path, std::string_view staging_name) const {
    // Splitting also refuses a noncanonical marker path before any directory is opened.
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
    // Without an expected entry the result is 0, 1 or 3, so a staging directory with anything in
    // it is 3.
    const std::uint8_t staging = QVT_TRY(directory_state(*fs_, config_, staging_name, std::nullopt));
    auto listing = fs_->read_directory_at(config_);
    if (!listing) {
        return std::unexpected(pinned_io(listing.error()));
    }
    // The prefix is compared on a lossy UTF-8 form so that names with invalid bytes are caught as
    // well, while the own name is compared on the raw bytes.
    const bool foreign = std::any_of(listing->begin(), listing->end(), [&](const filesystem::FsDirectoryEntry& e) {
        return base::lossy_utf8(e.name).starts_with(staging_prefix) && e.name != staging_name;
    });
    // The handle is checked last, so everything read above is discarded if "qvt.conf" was swapped
    // in the meantime.
    if (foreign || !QVT_TRY(is_current())) {
        return MarkerParentState::Unrecognized;
    }
    // No markers with staging 0 is `NoParent`, with 1 `StagedParent`, with 3 `Unrecognized`. Once
    // "markers" exists any staging directory is unrecognized, because the rename that creates
    // "markers" also takes the staging name away.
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
    // An existing staging directory is reused, which is how an interrupted publish goes on. State
    // 3 is not refused here: a non-directory fails at the open below and a filled directory at the
    // emptiness check.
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
    // The staging directory is flushed before the rename, so "markers" does not become visible
    // ahead of its own contents.
    if (auto synced = fs_->sync_directory_at(*staging); !synced) {
        return std::unexpected(pinned_io(synced.error()));
    }
    // An existing "markers" makes the rename fail and is left as it is.
    if (auto renamed = fs_->rename_at(config_, staging_name, config_, markers_entry, true); !renamed) {
        return std::unexpected(pinned_io(renamed.error()));
    }
    // The rename is an entry change in "qvt.conf", so it is this directory's flush that makes it
    // durable.
    if (auto synced = fs_->sync_directory_at(config_); !synced) {
        return std::unexpected(pinned_io(synced.error()));
    }
    if (!QVT_TRY(is_current())) {
        return pinned_refusal("qvt.conf parent changed during publication");
    }
    return {};
}

// For a "markers" already in place: a run may have stopped between the rename and its flush, and
// this flush closes that gap without renaming again.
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
