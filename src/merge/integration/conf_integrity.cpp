/*
 * Moves the root's conf-integrity marker between two frozen contents, baseline and candidate, and
 * refuses with drift when the live marker is neither. `capture_baseline` settles the baseline
 * before publication; afterwards `states` compares the live marker with both contents, and
 * `publish` and `restore` act on its two flags in opposite directions. Either can be repeated
 * after an interruption, because a step found already made is only flushed. The two append
 * functions describe the same contents as expected files and absent paths.
 */
#include "merge/integration/conf_integrity.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "filesystem/document_read.hpp"
#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"

namespace qvt::merge::integration::integrity {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using model::ModelError;

namespace {

// Keeps only the error's text, so a caller that cares about its kind has to test that first, as
// `integrity_entry` does.
std::unexpected<ModelError> integrity_io(const filesystem::IoError& error) {
    return std::unexpected(ModelError(ErrorCode::IoError, error.text()));
}

enum class IntegrityEntry : std::uint8_t { Missing, Wanted, Unexpected };

// The entry at `path`, links not followed: missing, the kind wanted (a regular file without an
// execute bit when a file is wanted), or anything else.
model::Result<IntegrityEntry> integrity_entry(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                              filesystem::FsKind wanted) {
    auto found = fs.metadata(path);
    if (!found) {
        // Not found is an answer; any other failure is passed on, so that an unreadable path is
        // never taken for an absent marker.
        if (found.error().kind() == filesystem::IoErrorKind::NotFound) {
            return IntegrityEntry::Missing;
        }
        return integrity_io(found.error());
    }
    // The execute bit counts for files only, as directories normally carry it.
    const bool plain = found->kind == wanted && (wanted != filesystem::FsKind::File || !found->executable);
    return plain ? IntegrityEntry::Wanted : IntegrityEntry::Unexpected;
}

// The cast matters where `char` is signed: byte 0xE9 would read as -23 there and never equal 233.
// Contents of different length are unequal.
bool same_bytes(const std::string& live, const std::vector<std::uint8_t>& baseline) {
    return std::ranges::equal(live, baseline, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Views the text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> integrity_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

model::Result<void> integrity_write(const filesystem::FileSystem& fs, const std::filesystem::path& target,
                                    std::span<const std::uint8_t> bytes) {
    // The bytes go to a staged path first, and `target` is handed to the publishing step only once
    // staging has succeeded.
    const std::filesystem::path staged = QVT_TRY(records::durable_write::stage_durably(fs, target, bytes));
    return records::durable_write::publish_staged(fs, staged, target);
}

// The marker's directory flushed: an earlier write or removal of the marker may have landed
// without its flush (the flush failed, or the process ended first), and a step found already
// made is durable only once this has run.
model::Result<void> flush_marker_directory(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    if (auto synced = fs.sync_directory((root / marker_path).parent_path()); !synced) {
        return integrity_io(synced.error());
    }
    return {};
}

}  // namespace

ModelError drift() {
    return ModelError(ErrorCode::MergeDrift,
                      "configuration integrity marker differs from the frozen publication baseline and candidate");
}

model::Result<ConfMarkerObservation> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path conf = root / "qvt.conf";
    const std::filesystem::path markers = conf / "markers";
    const std::filesystem::path file = root / marker_path;
    const std::pair<const std::filesystem::path*, filesystem::FsKind> steps[] = {
        {&conf, filesystem::FsKind::Directory},
        {&markers, filesystem::FsKind::Directory},
        {&file, filesystem::FsKind::File},
    };
    // Goes from the outermost directory inwards and stops at the first entry that is not as
    // wanted. Each directory needs its own test, because probing the file alone would follow a
    // link standing in for `markers`. A missing `qvt.conf` thus gives Absent, and a plain file
    // named `markers` gives Unexpected.
    for (const auto& [path, kind] : steps) {
        switch (QVT_TRY(integrity_entry(fs, *path, kind))) {
            case IntegrityEntry::Missing:
                return ConfMarkerObservation{ConfMarkerObservation::Absent{}};
            case IntegrityEntry::Unexpected:
                return ConfMarkerObservation{ConfMarkerObservation::Unexpected{}};
            case IntegrityEntry::Wanted:
                break;
        }
    }
    auto bytes = filesystem::read_document(fs, file);
    if (!bytes) {
        return integrity_io(bytes.error());
    }
    return ConfMarkerObservation{ConfMarkerObservation::Present{std::string(bytes->begin(), bytes->end())}};
}

// Chooses the baseline from one source and then requires the live marker and the index to agree
// with it; any disagreement is drift, and nothing is written.
model::Result<std::optional<std::vector<std::uint8_t>>> capture_baseline(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         const git::GitReader& git,
                                                                         const std::optional<std::string>& head_commit) {
    const ConfMarkerObservation live = QVT_TRY(observe(fs, root));
    const auto* present = std::get_if<ConfMarkerObservation::Present>(&live.value);
    std::optional<std::string> baseline;
    if (head_commit) {
        // With a commit, its content alone decides; the live marker is not consulted until the
        // comparison below.
        baseline = QVT_TRY(git.read_file_at_commit(root.string(), *head_commit, std::string(marker_path)));
    } else if (present != nullptr) {
        // Without a commit to vouch for it, the live marker counts only when it still matches the
        // conf files it lists.
        const records::ConfIntegrityVerdict verdict = records::conf_integrity::inspect_conf_integrity_in(fs, root);
        if (!std::holds_alternative<records::ConfIntegrityVerdict::Unchanged>(verdict.value)) {
            return std::unexpected(drift());
        }
        baseline = present->bytes;
    } else if (!std::holds_alternative<ConfMarkerObservation::Absent>(live.value)) {
        return std::unexpected(drift());
    }
    // Without a baseline only Absent agrees, and with one only a present marker of identical bytes
    // does. An Unexpected entry fails both ways.
    const bool live_is_baseline = baseline ? present != nullptr && present->bytes == *baseline
                                           : std::holds_alternative<ConfMarkerObservation::Absent>(live.value);
    if (!live_is_baseline) {
        return std::unexpected(drift());
    }
    // Exactly one of the two lists gets the marker's path, so the index is checked either for
    // these bytes or for having no entry.
    std::vector<git::GitCandidateFile> expected;
    std::vector<std::string> absent;
    if (baseline) {
        expected.push_back(git::GitCandidateFile{std::string(marker_path), *baseline});
    } else {
        absent.emplace_back(marker_path);
    }
    // Catches what the live file cannot show, such as an edited marker that was staged and then
    // reverted in the working tree only.
    if (!QVT_TRY(git.index_entries_match_candidate_files(root.string(), expected, absent))) {
        return std::unexpected(drift());
    }
    // An empty optional is a success meaning that no marker existed. An existing but empty marker
    // returns an empty vector instead, and `restore` later treats the two differently.
    if (!baseline) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    return std::optional<std::vector<std::uint8_t>>(std::in_place, baseline->begin(), baseline->end());
}

model::Result<ConfIntegrityStates> states(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          const v1::PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) {
        return ConfIntegrityStates{true, true};
    }
    const v1::ConfIntegrityPublication& conf = *candidate.conf_integrity;
    const ConfMarkerObservation live = QVT_TRY(observe(fs, root));
    ConfIntegrityStates result;
    // Both flags can be true when the new marker equals the baseline. An absent marker can match
    // only a candidate without a baseline, and an Unexpected entry leaves both flags false.
    if (const auto* present = std::get_if<ConfMarkerObservation::Present>(&live.value)) {
        result.matches_baseline = conf.baseline && same_bytes(present->bytes, *conf.baseline);
        result.matches_candidate = present->bytes == conf.yaml;
    } else if (std::holds_alternative<ConfMarkerObservation::Absent>(live.value)) {
        result.matches_baseline = !conf.baseline;
    }
    return result;
}

model::Result<void> publish(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                            const v1::PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) {
        return {};
    }
    const ConfIntegrityStates now = QVT_TRY(states(fs, root, candidate));
    // Tested before the baseline, so a repeated call finds its own earlier write and does not
    // report drift.
    if (now.matches_candidate) {
        return flush_marker_directory(fs, root);
    }
    if (!now.matches_baseline) {
        return std::unexpected(drift());
    }
    return integrity_write(fs, root / marker_path, integrity_span(candidate.conf_integrity->yaml));
}

// Mirrors `publish` with the two tests swapped: the baseline is the goal here, and the candidate
// is the only other content that may be overwritten or removed.
model::Result<void> restore(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                            const v1::PublicationCandidate& candidate) {
    if (!candidate.conf_integrity) {
        return {};
    }
    const ConfIntegrityStates now = QVT_TRY(states(fs, root, candidate));
    if (now.matches_baseline) {
        return flush_marker_directory(fs, root);
    }
    if (!now.matches_candidate) {
        return std::unexpected(drift());
    }
    if (const auto& baseline = candidate.conf_integrity->baseline) {
        return integrity_write(fs, root / marker_path, *baseline);
    }
    // Reached only when the live bytes are the candidate's and no marker existed before, so no
    // other content is deleted. If the flush after it fails, a repeated call finds the marker
    // absent, which matches the baseline, and flushes again.
    if (auto removed = fs.remove_file(root / marker_path); !removed) {
        return integrity_io(removed.error());
    }
    return flush_marker_directory(fs, root);
}

void append_candidate(const v1::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& expected) {
    if (candidate.conf_integrity) {
        expected.push_back(git::GitCandidateFile{std::string(marker_path), candidate.conf_integrity->yaml});
    }
}

// A candidate without a conf-integrity marker adds to neither list, so the lists then say nothing
// about the path; that differs from requiring its absence.
void append_baseline(const v1::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& expected,
                     std::vector<std::string>& absent) {
    if (!candidate.conf_integrity) {
        return;
    }
    if (const auto& baseline = candidate.conf_integrity->baseline) {
        expected.push_back(git::GitCandidateFile{std::string(marker_path), std::string(baseline->begin(), baseline->end())});
    } else {
        absent.emplace_back(marker_path);
    }
}

}  // namespace qvt::merge::integration::integrity
