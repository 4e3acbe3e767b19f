/*
 * Detects edits to the manifest and lock made by anything but this system, and writes both files
 * so that a stopped run can be told from such an edit. A marker file records a SHA-256 digest per
 * conf file; inspection hashes the files again and compares. A write stages durable copies first,
 * then publishes the manifest, the lock and last the marker, so the staged marker explains bytes
 * that are ahead of the published one. Recovery depends on that order: it publishes a left-behind
 * lock, brings the marker up to date, and only then removes the copies.
 */
#include "records/conf_integrity.hpp"

#include <algorithm>
#include <memory>

#include "records/detail/codec.hpp"
#include "records/durable_write.hpp"
#include "records/validation.hpp"
#include "filesystem/document_read.hpp"
#include "yaml/document.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "base/strings.hpp"

namespace qvt::records {

// Parses the text and decodes the marker, turning either failure into a plain message. An
// unexpected schema is not an error here: the marker is returned as read, and the inspection
// compares its schema afterwards.
std::expected<ConfIntegrityMarker, std::string> read_conf_integrity_marker(std::string_view text) {
    auto node = yaml::parse_document(text);
    if (!node) {
        return std::unexpected(node.error());
    }
    ConfIntegrityMarker marker;
    if (auto status = detail::read_record(*node, "", marker); !status) {
        return std::unexpected(status.error().message);
    }
    return marker;
}

// Only an unreadable marker gives a warning, since detection is then off without any other sign.
// The other verdicts return nothing; a modification is described by conf_hand_edit_error instead.
std::optional<std::string> ConfIntegrityVerdict::warning() const {
    if (const auto* unreadable = std::get_if<Unreadable>(&value)) {
        return std::string(conf_integrity_path) + " could not be read (" + unreadable->reason +
               "); qvt.conf hand-edit detection is inactive until qvt rewrites it";
    }
    return std::nullopt;
}

namespace conf_integrity {
namespace {

using model::ErrorCode;
using model::fail;

// The prefix is part of the recorded value and takes part in comparisons. With 32 digest bytes as
// 64 hex digits, a result has 7 + 64 = 71 characters.
model::Result<std::string> digest_text(std::span<const std::uint8_t> bytes) {
    return "sha256:" + QVT_TRY(sha256_hex(bytes));
}

// Returns a view and not a copy, so the string must outlive the span; a span made from a temporary
// string would dangle after the full expression.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Empty text is refused, because all_of alone would accept it and a name with two dots in a row
// would then count as having a number.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches temporaries of one known target, while is_staged_copy below accepts those of any target.
bool is_staged_copy_of(std::string_view entry, std::string_view name) {
    return durable_write::is_temp_of(entry, name);
}

// The conf files and their marker, each as (directory below the root, file name).
struct ConfEntry {
    std::string_view directory;
    std::string_view name;
};
// Other code uses these by position: 0 is the manifest, 1 the lock and 2 the marker. Reordering
// them would make recovery read or publish the wrong copies.
constexpr ConfEntry conf_entries[] = {
    {"qvt.conf", "qvt.yml"}, {"qvt.conf", "qvt.lock.yml"}, {"qvt.conf/markers", "conf-integrity.yml"}};

// Whether `entry` is a temporary of the durable write of any file: "{name}.{pid}.{start}.{seq}.tmp"
// (or "{name}.{pid}.{seq}.tmp", as older writes named it).
bool is_staged_copy(std::string_view entry) {
    if (!entry.ends_with(".tmp")) {
        return false;
    }
    // Peels the name from the right. "qvt.yml.12.34.5.tmp" loses ".tmp", then "5", then has "34"
    // checked. The older "qvt.yml.12.5.tmp" has "5" and "12" checked. Two trailing numbers are
    // thus enough for both forms, and a third one is simply left as part of the name.
    std::string_view rest = entry.substr(0, entry.size() - 4);
    const auto seq = rest.rfind('.');
    if (seq == std::string_view::npos || !all_digits(rest.substr(seq + 1))) {
        return false;
    }
    rest = rest.substr(0, seq);
    const auto pid = rest.rfind('.');
    // The dot must not be the first character, so ".12.5.tmp" is refused: nothing would be left as
    // the file's name.
    return pid != std::string_view::npos && pid > 0 && all_digits(rest.substr(pid + 1));
}

// The entries of `directory` that `keep` accepts; none when it cannot be listed.
template <typename Keep>
std::vector<std::filesystem::path> entries_where(const filesystem::FileSystem& fs,
                                                 const std::filesystem::path& directory, Keep keep) {
    std::vector<std::filesystem::path> found;
    auto handle = fs.open_directory(directory);
    if (!handle) {
        return found;
    }
    auto names = fs.directory_names(*handle);
    if (!names) {
        return found;
    }
    // The names are collected before the callers remove or rename anything, so the directory is
    // not changed while it is being listed. An error in the middle ends the listing and keeps what
    // was found so far.
    while (auto name = (*names)->next()) {
        if (!*name) {
            break;
        }
        if (keep(**name)) {
            found.push_back(directory / **name);
        }
    }
    return found;
}

// The staged copies of `entry` in its directory; none when the directory cannot be listed.
std::vector<std::filesystem::path> staged_copies(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 const ConfEntry& entry) {
    return entries_where(fs, root / entry.directory,
                         [&](std::string_view name) { return is_staged_copy_of(name, entry.name); });
}

// Digests recorded by the staged copies of the marker, per conf file.
std::map<std::string, std::vector<std::string>> staged_marker_digests(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root) {
    // One path can have several digests, because more than one stopped run may have left a copy.
    // Copies that cannot be read, are not UTF-8, do not parse or carry another schema are passed
    // over: they can excuse nothing, but they do not fail the inspection either.
    std::map<std::string, std::vector<std::string>> digests;
    for (const std::filesystem::path& copy : staged_copies(fs, root, conf_entries[2])) {
        auto bytes = filesystem::read_document(fs, copy);
        if (!bytes) {
            continue;
        }
        const std::string text(bytes->begin(), bytes->end());
        if (base::utf8_error(text)) {
            continue;
        }
        auto marker = read_conf_integrity_marker(text);
        if (!marker || marker->schema != conf_integrity_schema_v0) {
            continue;
        }
        for (auto& [path, digest] : marker->files) {
            digests[path].push_back(std::move(digest));
        }
    }
    return digests;
}

// Declared ahead because inspect_conf_integrity_in calls it before its definition further down.
ConfIntegrityVerdict inspect_with(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  bool accept_staged);

}  // namespace

// Returns bare lowercase hex; digest_text adds the algorithm prefix that the marker uses.
model::Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = base::sha256(bytes);
    if (!digest) {
        return fail(ErrorCode::InternalError, "SHA-256 digest failed");
    }
    return base::hex_lower(*digest);
}

// Keeps three outcomes apart: a digest, an empty optional for a file that does not exist, and an
// error for any other read failure. Callers depend on this, since a missing conf file counts as an
// edit while an unreadable one does not.
model::Result<std::optional<std::string>> file_digest_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& path) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<std::string>();
        }
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    return std::optional<std::string>(QVT_TRY(digest_text(*bytes)));
}

// Puts the fixed header in front of the emitted document. The map is taken by value so that
// callers can move theirs in.
model::Result<std::string> render_marker(std::map<std::string, std::string> files) {
    const ConfIntegrityMarker marker{std::string(conf_integrity_schema_v0), std::move(files)};
    auto text = yaml::emit_document(detail::to_node(marker));
    if (!text) {
        return fail(ErrorCode::InternalError, "failed to serialize the conf-integrity marker: " + text.error());
    }
    return std::string(conf_integrity_header) + *text;
}

// Works on bytes held in memory and touches no file, so a marker can be made for contents that are
// not on disk yet.
model::Result<std::string> conf_integrity_for_bytes(std::span<const std::uint8_t> manifest,
                                                    std::span<const std::uint8_t> lock) {
    std::map<std::string, std::string> files;
    files.emplace(std::string(conf_manifest_path), QVT_TRY(digest_text(manifest)));
    files.emplace(std::string(conf_lock_path), QVT_TRY(digest_text(lock)));
    return render_marker(std::move(files));
}

// Describes the conf files as they are on disk now. A missing file is left out of the marker, and
// if both are missing there is no marker text at all. A file that exists but cannot be read fails
// the call, so that no marker is made that silently leaves it out.
model::Result<std::optional<std::string>> canonical_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (std::string_view conf : {conf_manifest_path, conf_lock_path}) {
        auto digest = QVT_TRY(file_digest_in(fs, root / conf));
        if (digest) {
            files.emplace(std::string(conf), std::move(*digest));
        }
    }
    if (files.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(QVT_TRY(render_marker(std::move(files))));
}

// Makes the current bytes the recorded ones, after which an earlier hand edit can no longer be
// detected. A caller must therefore have decided to accept them. With no conf file on disk nothing
// is written, and an existing marker stays as it is.
model::Result<void> refresh_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root) {
    auto text = QVT_TRY(canonical_conf_integrity_marker_in(fs, root));
    if (!text) {
        return {};
    }
    return write_atomic_in(fs, root / conf_integrity_path, std::move(*text));
}

// Accepts bytes vouched for by a staged marker, so a write that was merely interrupted is not
// reported as a hand edit.
ConfIntegrityVerdict inspect_conf_integrity_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return inspect_with(fs, root, true);
}

namespace {

// Compares the recorded digests with the files. With accept_staged false, only the published
// marker counts; the difference between the two answers tells finish_interrupted_conf_write_in
// that the marker is just behind.
ConfIntegrityVerdict inspect_with(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  bool accept_staged) {
    using Verdict = ConfIntegrityVerdict;
    auto bytes = filesystem::read_document(fs, root / conf_integrity_path);
    if (!bytes) {
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return Verdict{Verdict::Missing{}};
        }
        return Verdict{Verdict::Unreadable{bytes.error().text()}};
    }
    const std::string text(bytes->begin(), bytes->end());
    if (auto bad = base::utf8_error(text)) {
        return Verdict{Verdict::Unreadable{*bad}};
    }
    auto marker = read_conf_integrity_marker(text);
    if (!marker) {
        return Verdict{Verdict::Unreadable{marker.error()}};
    }
    if (marker->schema != conf_integrity_schema_v0) {
        return Verdict{Verdict::Unreadable{"unsupported schema '" + marker->schema + "'"}};
    }
    std::vector<std::string> changed;
    // Remembers whether at least one listed file could be judged, so that "nothing differed" is
    // not confused with "nothing was compared".
    bool examined = false;
    for (std::string_view conf : {conf_manifest_path, conf_lock_path}) {
        const auto recorded = marker->files.find(std::string(conf));
        // A file the marker does not list has no recorded bytes to differ from, so its presence is
        // not a modification.
        if (recorded == marker->files.end()) {
            continue;
        }
        auto current = file_digest_in(fs, root / conf);
        // A read failure other than a missing file says nothing about the contents, so the file
        // counts neither as changed nor as examined.
        if (!current) {
            continue;
        }
        examined = true;
        // A listed conf file that is gone was removed behind the system's back: that is an edit.
        if (!*current || !base::equal_ignoring_ascii_case(recorded->second, **current)) {
            changed.emplace_back(conf);
        }
    }
    if (!changed.empty() && accept_staged) {
        // Bytes a staged copy of the marker records were written by this system; a run that
        // stopped before publishing the copy left them ahead of the marker.
        const auto staged = staged_marker_digests(fs, root);
        // Drops a change if a staged marker lists the file's current digest. With A in the marker,
        // B on disk and B in a staged copy, the file is excused; with C on disk it stays changed.
        // A file that is gone has no digest and is never excused.
        std::erase_if(changed, [&](const std::string& conf) {
            const auto listed = staged.find(conf);
            if (listed == staged.end()) {
                return false;
            }
            auto current = file_digest_in(fs, root / conf);
            return current && *current && std::any_of(listed->second.begin(), listed->second.end(), [&](const std::string& digest) {
                       return base::equal_ignoring_ascii_case(digest, **current);
                   });
        });
    }
    if (!changed.empty()) {
        return Verdict{Verdict::Modified{std::move(changed)}};
    }
    // Reached when the marker lists neither file or none of the listed ones could be read. The
    // marker then proves nothing, so the result is the same as having no marker.
    if (!examined) {
        return Verdict{Verdict::Missing{}};
    }
    return Verdict{Verdict::Unchanged{}};
}

}  // namespace

// Writes one or both conf files together with a marker for the result; a text without a value
// leaves that file alone. All copies are staged before the first is published, so a failure up to
// that point leaves the published files and marker as they were.
model::Result<void> publish_conf_files_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          const std::optional<std::string>& manifest,
                                          const std::optional<std::string>& lock) {
    struct Pending {
        std::filesystem::path target;
        std::filesystem::path staged;
    };
    std::vector<Pending> pending;
    // Removes staged copies on a best-effort basis. The result is ignored because the caller is
    // already returning the error that matters.
    auto discard = [&](std::size_t from) {
        for (std::size_t i = from; i < pending.size(); ++i) {
            [[maybe_unused]] const auto removed = fs.remove_file(pending[i].staged);
        }
    };
    std::map<std::string, std::string> files;
    // The manifest comes before the lock, and they are published in this order.
    // publish_stopped_lock_in relies on it: it completes a lock that lags behind its manifest, not
    // the reverse.
    const std::pair<std::string_view, const std::optional<std::string>*> conf_files[] = {
        {conf_manifest_path, &manifest}, {conf_lock_path, &lock}};
    for (const auto& [conf, text] : conf_files) {
        // The marker describes the new bytes of the files written and the current bytes of the other.
        model::Result<std::optional<std::string>> digest = std::optional<std::string>();
        if (*text) {
            auto computed = digest_text(text_bytes(**text));
            digest = computed ? model::Result<std::optional<std::string>>(std::optional<std::string>(*computed))
                              : model::Result<std::optional<std::string>>(std::unexpected(computed.error()));
        } else {
            digest = file_digest_in(fs, root / conf);
        }
        if (!digest) {
            discard(0);
            return std::unexpected(std::move(digest).error());
        }
        // A file that is neither written now nor present on disk has no digest and is left out of
        // the marker.
        if (*digest) {
            files.emplace(std::string(conf), std::move(**digest));
        }
        if (!*text) {
            continue;
        }
        auto staged = durable_write::stage_durably(fs, root / conf, text_bytes(**text));
        if (!staged) {
            discard(0);
            return std::unexpected(std::move(staged).error());
        }
        pending.push_back({root / conf, std::move(*staged)});
    }
    // Rendered only after both files are known, since the marker must describe the state once all
    // of them are published. A rendering failure is carried into the staged result, so one check
    // below handles both.
    auto marker = render_marker(std::move(files));
    auto staged_marker = marker ? durable_write::stage_durably(fs, root / conf_integrity_path, text_bytes(*marker))
                                : model::Result<std::filesystem::path>(std::unexpected(marker.error()));
    if (!staged_marker) {
        discard(0);
        return std::unexpected(std::move(staged_marker).error());
    }
    pending.push_back({root / conf_integrity_path, std::move(*staged_marker)});
    // Once a conf file may have been published, the marker's staged copy is kept whatever fails:
    // it is the record of those bytes until a later write or `finish_interrupted_conf_write_in`.
    const std::size_t marker_at = pending.size() - 1;
    // With both texts given, the list holds manifest, lock and marker, so marker_at is 2 and this
    // loop covers 0 and 1. With neither, marker_at is 0 and only the marker is published.
    for (std::size_t i = 0; i < marker_at; ++i) {
        if (auto published = durable_write::publish_staged(fs, pending[i].staged, pending[i].target); !published) {
            // Drops the conf copies not yet reached. The bound stops short of the marker, whose
            // copy has to survive for the reason given above.
            for (std::size_t later = i + 1; later < marker_at; ++later) {
                [[maybe_unused]] const auto removed = fs.remove_file(pending[later].staged);
            }
            return published;
        }
    }
    // Both failures from here on return without removing anything, so a marker that could not be
    // renamed remains as a staged copy for recovery.
    if (auto renamed = fs.rename(pending[marker_at].staged, pending[marker_at].target, false); !renamed) {
        return std::unexpected(filesystem::io_error(renamed.error()));
    }
    // A rename is durable only once its directory has been synced. If this fails, the marker
    // already has its final name, but an error is still returned because a crash could undo it.
    if (auto synced = fs.sync_directory(pending[marker_at].target.parent_path()); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    return {};
}

namespace {

// The conf files' staged copies, and every staged copy among the markers (a commit marker's
// too): whatever lies there is staged with the conf files and would be committed.
std::vector<std::filesystem::path> staged_leftovers(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    std::vector<std::filesystem::path> leftovers;
    // In the conf directory only temporaries of these two names are taken, and others there are
    // left alone. The markers directory below is searched with the wider test.
    for (const ConfEntry& entry : {conf_entries[0], conf_entries[1]}) {
        for (std::filesystem::path& copy : staged_copies(fs, root, entry)) {
            leftovers.push_back(std::move(copy));
        }
    }
    for (std::filesystem::path& copy : entries_where(fs, root / conf_entries[2].directory, is_staged_copy)) {
        leftovers.push_back(std::move(copy));
    }
    return leftovers;
}

model::Result<void> remove_leftovers(const filesystem::FileSystem& fs,
                                     const std::vector<std::filesystem::path>& leftovers) {
    for (const std::filesystem::path& leftover : leftovers) {
        auto removed = fs.remove_file(leftover);
        // A copy that is already gone is the wanted result, so it is no failure. Any other error
        // stops the loop and leaves the remaining copies for a later call.
        if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    }
    return {};
}

}  // namespace

// Removes the copies without publishing a lock or refreshing the marker. Bytes published ahead of
// the marker lose the record that excuses them, so a later inspection reports them as modified.
model::Result<void> remove_stopped_staged_copies_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root) {
    return remove_leftovers(fs, staged_leftovers(fs, root));
}

namespace {

// The digest a conf file's marker recorded, none when it records none or cannot be read.
std::optional<std::string> recorded_digest(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                           std::string_view conf) {
    auto bytes = filesystem::read_document(fs, root / conf_integrity_path);
    if (!bytes) {
        return std::nullopt;
    }
    auto marker = read_conf_integrity_marker(std::string(bytes->begin(), bytes->end()));
    if (!marker) {
        return std::nullopt;
    }
    const auto found = marker->files.find(std::string(conf));
    return found == marker->files.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Two absent digests are not the same. In the recovery below, a missing lock therefore differs
// from the staged one and can be published.
bool same_digest(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && base::equal_ignoring_ascii_case(*a, *b);
}

// A manifest and its lock are written as one change: a run stopped after publishing the manifest
// and before the lock left the lock's staged copy, and the marker's staged copy records both. The
// lock is published then, so that the manifest never lists a member its lock lacks.
model::Result<void> publish_stopped_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::optional<std::string> manifest = QVT_TRY(file_digest_in(fs, root / conf_manifest_path));
    // A manifest that matches the published marker was not left ahead by a stopped write, and
    // without a manifest there is nothing to complete.
    if (!manifest || same_digest(manifest, recorded_digest(fs, root, conf_manifest_path))) {
        return {};
    }
    const std::optional<std::string> lock = QVT_TRY(file_digest_in(fs, root / conf_lock_path));
    for (const std::filesystem::path& copy : staged_copies(fs, root, conf_entries[2])) {
        auto bytes = filesystem::read_document(fs, copy);
        if (!bytes) {
            continue;
        }
        auto marker = read_conf_integrity_marker(std::string(bytes->begin(), bytes->end()));
        if (!marker) {
            continue;
        }
        const auto staged_manifest = marker->files.find(std::string(conf_manifest_path));
        const auto staged_lock = marker->files.find(std::string(conf_lock_path));
        // The staged marker must record both files, match the manifest on disk and differ from the
        // lock on disk. For example, manifest B and lock C on disk with a staged marker of B and D
        // means that the lock D is still to be published.
        if (staged_manifest == marker->files.end() || staged_lock == marker->files.end() ||
            !same_digest(staged_manifest->second, manifest) || same_digest(staged_lock->second, lock)) {
            continue;
        }
        // The copy is chosen by its digest and not by its name, so a lock left by some other
        // stopped run is not published with this manifest. If no copy matches, the search goes on
        // with the next staged marker, and finding none is not an error.
        for (const std::filesystem::path& lock_copy : staged_copies(fs, root, conf_entries[1])) {
            auto digest = file_digest_in(fs, lock_copy);
            if (digest && same_digest(*digest, staged_lock->second)) {
                return durable_write::publish_staged(fs, lock_copy, root / conf_lock_path);
            }
        }
    }
    return {};
}

}  // namespace

// Completes or tidies up after a stopped write. Without staged copies it returns at once and does
// not hash the conf files. Where a real edit is found, it leaves the marker and the copies
// untouched and still returns success, so reporting the edit is up to a caller's own inspection.
model::Result<void> finish_interrupted_conf_write_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root) {
    if (staged_leftovers(fs, root).empty()) {
        return {};
    }
    QVT_TRY(publish_stopped_lock_in(fs, root));
    // Listed again because publishing the lock may have used up one of the copies found before.
    const std::vector<std::filesystem::path> leftovers = staged_leftovers(fs, root);
    if (leftovers.empty()) {
        return {};
    }
    // Modified even with staged digests accepted means bytes that no recorded write explains.
    // Refreshing the marker now would hide that edit.
    if (std::holds_alternative<ConfIntegrityVerdict::Modified>(inspect_with(fs, root, true).value)) {
        return {};
    }
    // Getting here means the staged markers excuse whatever differs, so the published marker is
    // only behind. It must be refreshed before the copies are removed: a stop in between would
    // otherwise leave files that look edited by hand. If the refresh fails, the copies remain and
    // the next call can try again.
    if (std::holds_alternative<ConfIntegrityVerdict::Modified>(inspect_with(fs, root, false).value)) {
        QVT_TRY(refresh_conf_integrity_marker_in(fs, root));
    }
    return remove_leftovers(fs, leftovers);
}

// Builds the refusal for the files listed in a Modified verdict, joined with commas. The text
// names both ways out, reverting or accepting the current state, because the caller's operation
// cannot choose between them.
model::ModelError conf_hand_edit_error(const std::vector<std::string>& paths) {
    return model::ModelError(
        ErrorCode::PermissionDenied,
        "hand edits detected in " + base::join(paths, ", ") +
            ": the bytes no longer match the digest qvt recorded when it last wrote the file. qvt.conf/ is "
            "machine-managed \u2014 qvt.conf/qvt.yml and qvt.conf/qvt.lock.yml must stay synchronized with the "
            "filesystem, so qvt writes them and nothing else may. Structural changes go through `qvt repo "
            "<add|clone|create|detach|attach|sync>`; there is no rename or move verb, so relocate a member with "
            "`qvt repo detach` and then re-add it at the new path. Recovery: revert the hand edit (`git checkout -- "
            "qvt.conf`), or accept the current on-disk state with `qvt init --update --force`. Add `--commit` to "
            "record the accepted configuration and updated bootstrap files without including unrelated staged "
            "work.");
}

}  // namespace conf_integrity
}  // namespace qvt::records
