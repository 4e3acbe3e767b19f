// The live side of the pre-image: the index as libgit2 reads it, the status list for the work
// flags and the untracked files, and the working tree read through the `FileSystem` service.

#include <algorithm>
#include <map>
#include <set>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "base/sha256_stream.hpp"
#include "git/git_program.hpp"
#include "git/index_form.hpp"
#include "git/lock_failure.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/unfiltered_paths.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/status_scope.hpp"

namespace qvt::git::merge::preservation_image {
namespace {

constexpr std::string_view kCheckedArtifactsTree = ".qvt/checked-artifacts";
constexpr std::string_view kCatalogFinalTree = ".qvt/catalog-final";

using FilterListPtr = Libgit2Ptr<git_filter_list, git_filter_list_free>;

std::unexpected<model::ModelError> capture_refusal(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

ObjectIdBytes oid_bytes(const git_oid& oid) {
    return {oid.id, oid.id + GIT_OID_RAWSZ};
}

std::string status_entry_path(const git_status_entry& entry) {
    const git_diff_delta* delta = entry.index_to_workdir != nullptr ? entry.index_to_workdir : entry.head_to_index;
    if (delta == nullptr) {
        return {};
    }
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    return path != nullptr ? path : "";
}

// The service's time now; none when it cannot tell, and then no file read is taken as settled.
std::optional<std::int64_t> clock_now(const filesystem::FileSystem& file_system) {
    const auto now = file_system.stamp_clock_ns();
    return now ? std::optional(*now) : std::nullopt;
}

// The regular file at `full` as the file system service sees it; none for a file gone or not a
// regular file.
std::optional<KnownFiles::Stamp> seen_as(const filesystem::FileSystem& file_system, const std::filesystem::path& full) {
    const auto seen = file_system.metadata(full);
    if (!seen || seen->kind != filesystem::FsKind::File) {
        return std::nullopt;
    }
    return filesystem::file_stamp(*seen);
}

// The stamp a digest is known by: none also from a service that keeps no times of its files, whose
// files are then read every time.
std::optional<KnownFiles::Stamp> stamp_of(const filesystem::FileSystem& file_system, const std::filesystem::path& full) {
    auto stamp = seen_as(file_system, full);
    if (stamp && stamp->modified_ns == 0 && stamp->changed_ns == 0) {
        return std::nullopt;
    }
    return stamp;
}

// What one pass over a file's contents digests, given in pieces: their length, SHA-256 and, when
// their length is told before the first piece, their Git blob id (none when the pieces come to
// another length).
class ContentDigest {
public:
    explicit ContentDigest(std::optional<std::uint64_t> length) : length_(length) {
        if (length_) {
            const std::string header = "blob " + std::to_string(*length_) + '\0';
            blob_.update(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
        }
    }

    void update(std::span<const std::uint8_t> piece) {
        sha256_.update(piece);
        if (length_) {
            blob_.update(piece);
        }
        size_ += piece.size();
    }

    Result<KnownFiles::Digest> finish() {
        const auto sha256 = sha256_.finish();
        if (!sha256) {
            return model::fail(model::ErrorCode::InternalError, "SHA-256 of a pre-image entry could not be computed");
        }
        const auto id = blob_.finish();
        if (length_ && !id) {
            return model::fail(model::ErrorCode::InternalError, "the Git blob id of a checkout file could not be computed");
        }
        return KnownFiles::Digest{size_, *sha256,
                                  length_ && size_ == *length_ ? ObjectIdBytes(id->begin(), id->end()) : ObjectIdBytes{}};
    }

private:
    std::optional<std::uint64_t> length_;
    std::uint64_t size_ = 0;
    base::Sha256Stream sha256_;
    base::Sha1Stream blob_;
};

// A working-tree file read through in pieces of one buffer, so that neither its size nor the
// number of files sets what is held at once, to its length, SHA-256 and Git blob id (as Git
// hashes the bytes, no filter; none for a file that changed length while it was read).
Result<KnownFiles::Digest> read_digest(const filesystem::FileSystem& file_system, const std::filesystem::path& full,
                                       std::vector<std::uint8_t>& buffer) {
    auto file = file_system.open_file(full);
    if (!file) {
        return std::unexpected(filesystem::io_error(file.error()));
    }
    auto length = file_system.file_len(*file);
    if (!length) {
        return std::unexpected(filesystem::io_error(length.error()));
    }
    ContentDigest digest(*length);
    for (std::uint64_t size = 0;;) {
        auto count = file_system.read_at(*file, size, buffer);
        if (!count) {
            return std::unexpected(filesystem::io_error(count.error()));
        }
        if (*count == 0) {
            break;
        }
        digest.update(std::span(buffer).first(*count));
        size += *count;
    }
    return digest.finish();
}

// The bytes the member's own filters make of the work-tree file at `relative`, as libgit2 reads and
// streams them, digested piece by piece; a filter's failure is the answer.
Result<KnownFiles::Digest> filtered_digest(git_repository* repository, git_filter_list* filters,
                                           const std::string& relative, std::optional<std::uint64_t> length) {
    // The stream libgit2 writes to: `stream` first, so that the pointer it is handed back is ours.
    struct Sink {
        git_writestream stream;
        ContentDigest* digest;
    };
    ContentDigest digest(length);
    Sink sink{{}, &digest};
    sink.stream.write = [](git_writestream* stream, const char* bytes, std::size_t size) -> int {
        reinterpret_cast<Sink*>(stream)->digest->update(std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
        return 0;
    };
    sink.stream.close = [](git_writestream*) -> int { return 0; };
    sink.stream.free = [](git_writestream*) {};
    if (git_filter_list_stream_file(filters, repository, relative.c_str(), &sink.stream) < 0) {
        return std::unexpected(git_error());
    }
    return digest.finish();
}

// The file's form: for a comparison with a commit named by its Git blob id (a file that changed
// length while it was read matches nothing), else by its length and SHA-256. A file whose stamp
// `known` holds is not read; a file read is kept there when its stamp held still across the
// reading and had settled before it, and its blob's form is kept whatever its stamp.
Result<WorktreeFile> digest_file(const filesystem::FileSystem& file_system, const std::string& relative,
                                 const std::filesystem::path& full, bool executable, LiveUse use,
                                 std::vector<std::uint8_t>& buffer, KnownFiles* known) {
    const std::optional<std::int64_t> started = known != nullptr ? clock_now(file_system) : std::nullopt;
    const auto before = known != nullptr ? stamp_of(file_system, full) : std::nullopt;
    std::optional<KnownFiles::Digest> found = before ? known->find(*before) : std::nullopt;
    if (!found) {
        found = QVT_TRY(read_digest(file_system, full, buffer));
        if (known != nullptr && !found->blob_id.empty()) {
            known->keep(found->blob_id, WorktreeFile{found->size, found->sha256, {}, false});
            if (before && started && filesystem::stamp_settled_before(*before, *started) &&
                stamp_of(file_system, full) == before) {
                known->keep(relative, *before, *found);
            }
        }
    }
    if (use == LiveUse::Compare) {
        return WorktreeFile{0, {}, std::move(found->blob_id), executable};
    }
    return WorktreeFile{found->size, found->sha256, {}, executable};
}

// What Git takes from the member's configuration when it reads a work tree.
struct WorktreeSettings {
    // core.fileMode: false takes a file's executable bit from its index entry, never from disk.
    bool file_mode = true;
    // core.symlinks: false checks a link out as a file holding its target.
    bool symlinks = true;
    // core.trustCtime: false leaves a file's change time out of whether its stat says it changed.
    bool trust_ctime = true;
};

Result<WorktreeSettings> worktree_settings(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    WorktreeSettings settings;
    for (const auto& [key, value] : {std::pair{"core.filemode", &settings.file_mode},
                                     std::pair{"core.symlinks", &settings.symlinks},
                                     std::pair{"core.trustctime", &settings.trust_ctime}}) {
        int flag = 1;
        const int code = git_config_get_bool(&flag, config.get(), key);
        if (code == 0) {
            *value = flag != 0;
        } else if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
    }
    return settings;
}

// An index entry libgit2 would read the working file of, known to differ from it: its path, the
// file's stamp, and the entry with a size the file does not have.
struct KnownChange {
    std::string full;
    KnownFiles::Stamp stamp;
    git_index_entry entry;
};

Result<std::vector<KnownChange>> known_changes(git_repository* repository, git_index* index,
                                               const filesystem::FileSystem& file_system, const KnownFiles& known) {
    std::vector<KnownChange> changes;
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return changes;
    }
    const WorktreeSettings settings = QVT_TRY(worktree_settings(repository));
    UnfilteredPaths unfiltered(repository, file_system);
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* raw = git_index_get_byindex(index, i);
        if (raw == nullptr || raw->flags > 0x0fff || raw->flags_extended != 0 ||
            (raw->mode != GIT_FILEMODE_BLOB && raw->mode != GIT_FILEMODE_BLOB_EXECUTABLE) ||
            !known.may_hold(raw->path)) {
            continue;
        }
        std::string full = std::string(workdir) + raw->path;
        const auto stamp = stamp_of(file_system, full);
        // libgit2 reads the file only when its size is the entry's and its times are not (its change
        // time counting only where the member trusts it).
        if (!stamp || static_cast<std::uint32_t>(stamp->size) != raw->file_size ||
            (stamp->modified_ns == std::int64_t{raw->mtime.seconds} * 1'000'000'000 + raw->mtime.nanoseconds &&
             (!settings.trust_ctime ||
              stamp->changed_ns == std::int64_t{raw->ctime.seconds} * 1'000'000'000 + raw->ctime.nanoseconds))) {
            continue;
        }
        const auto digest = known.find(*stamp);
        if (!digest || digest->blob_id.empty() || digest->blob_id == oid_bytes(raw->id)) {
            continue;
        }
        if (!QVT_TRY(unfiltered.certain(raw->path))) {
            git_filter_list* filters = nullptr;
            const int loaded =
                git_filter_list_load(&filters, repository, nullptr, raw->path, GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT);
            if (loaded < 0) {
                git_error_clear();
                continue;
            }
            if (filters != nullptr) {
                git_filter_list_free(filters);
                continue;
            }
        }
        git_index_entry changed = *raw;
        changed.file_size = raw->file_size == 1 ? 2 : 1;
        changes.push_back(KnownChange{std::move(full), *stamp, changed});
    }
    return changes;
}

// A file that passes through the member's own filters (line-ending conversion, ident) is named by
// the bytes those filters make of it, as Git stages and stashes it, streamed through them: for a
// comparison, once to learn their length and once for their blob id. A file that changed while it
// was read matches nothing.
Result<WorktreeFile> digest_filtered_file(git_repository* repository, const filesystem::FileSystem& file_system,
                                          const std::string& root, const std::string& relative, bool executable,
                                          LiveUse use, git_filter_list* filters) {
    const std::filesystem::path full = std::filesystem::path(root) / relative;
    const auto before = seen_as(file_system, full);
    KnownFiles::Digest digest = QVT_TRY(filtered_digest(repository, filters, relative, std::nullopt));
    if (use == LiveUse::Compare) {
        digest = QVT_TRY(filtered_digest(repository, filters, relative, digest.size));
    }
    if (!before || seen_as(file_system, full) != before) {
        return WorktreeFile{0, {}, {}, executable};
    }
    if (use == LiveUse::Compare) {
        return WorktreeFile{0, {}, std::move(digest.blob_id), executable};
    }
    return WorktreeFile{digest.size, digest.sha256, {}, executable};
}

// `path` as one line of `git hash-object --stdin-paths`: as it is, or C-quoted when Git would
// read it otherwise (a leading quote, a line break, a control byte).
std::string stdin_path_line(const std::string& path) {
    const bool quoted = path.starts_with('"') || std::any_of(path.begin(), path.end(), [](char c) {
                            const auto byte = static_cast<unsigned char>(c);
                            return byte < 0x20 || byte == 0x7f || c == '\\';
                        });
    if (!quoted) {
        return path + '\n';
    }
    std::string line = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            line += '\\';
            line += static_cast<char>('0' + ((byte >> 6) & 7));
            line += static_cast<char>('0' + ((byte >> 3) & 7));
            line += static_cast<char>('0' + (byte & 7));
        } else {
            line += c;
        }
    }
    return line + "\"\n";
}

// The blob ids Git stages the work-tree files at `relative` as, through the filter drivers only
// Git runs (nothing is written), all asked of one `git hash-object`; nothing when Git cannot say.
std::optional<std::vector<ObjectIdBytes>> git_blob_ids(const std::string& root, const std::vector<std::string>& relative) {
    std::string lines;
    for (const std::string& path : relative) {
        lines += stdin_path_line(path);
    }
    const auto done = run_git({"-C", root, "hash-object", "--stdin-paths"}, lines);
    if (!done || !done->success) {
        return std::nullopt;
    }
    std::vector<ObjectIdBytes> ids;
    const std::string_view output = done->standard_output;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        std::string_view text = output.substr(at, end - at);
        at = end + 1;
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        const auto decoded = (text.size() == 40 || text.size() == 64) ? base::hex_decode(text) : std::nullopt;
        if (!decoded) {
            return std::nullopt;
        }
        ids.emplace_back(decoded->begin(), decoded->end());
    }
    if (ids.size() != relative.size()) {
        return std::nullopt;
    }
    return ids;
}

}  // namespace

// Every path asked together; a path Git cannot say (a file gone meanwhile) is asked alone, so that
// it keeps no other path from its answer.
std::map<std::string, ObjectIdBytes> staged_blob_ids(const std::string& root, const std::vector<std::string>& relative) {
    std::map<std::string, ObjectIdBytes> found;
    if (relative.empty()) {
        return found;
    }
    if (auto ids = git_blob_ids(root, relative)) {
        for (std::size_t i = 0; i < relative.size(); ++i) {
            found.emplace(relative[i], std::move((*ids)[i]));
        }
        return found;
    }
    for (const std::string& path : relative) {
        if (auto ids = relative.size() > 1 ? git_blob_ids(root, {path}) : std::nullopt) {
            found.emplace(path, std::move(ids->front()));
        }
    }
    return found;
}

namespace {

// The stage-0 index entry of a path, when it has one.
const IndexImage* stage_zero(const ImageEntry& entry) {
    return !entry.index.empty() && entry.index.front().stage == 0 ? &entry.index.front() : nullptr;
}

// The form Git gives a file whose index entry it finds unchanged: the indexed blob itself, read
// only when `known` does not already hold its form.
Result<WorktreeFile> indexed_form(git_repository* repository, const IndexImage& indexed, LiveUse use,
                                  KnownFiles* known) {
    const bool executable = (indexed.mode & 0111) != 0;
    if (use == LiveUse::Compare) {
        return WorktreeFile{0, {}, indexed.object_id, executable};
    }
    TreeForms forms(repository, known);
    const WorktreeImage form =
        QVT_TRY(forms.of(TreeImage{indexed.object_id, executable ? std::uint32_t{0100755} : std::uint32_t{0100644}}));
    return std::get<WorktreeFile>(form);
}

}  // namespace

// A change of a path that passes through a filter driver only Git runs: its stash here would keep
// its bytes unfiltered, and the reset after it would write the committed blob back unsmudged. Left to
// Git's own stash first, which runs the filter both ways; refused before anything moved.
std::unexpected<model::ModelError> filtered_change_refusal(const std::string& relative, const std::string& driver,
                                                           LiveUse use, std::string_view so_far) {
    const std::string text = "'" + base::shown_name(relative) + "' is changed and passes through the filter '" +
                             driver + "' (filter." + driver + ".clean/process), which only Git runs, " +
                             std::string(so_far) + "; in the member, `" +
                             command_on_paths("stash push --include-untracked", {relative}) +
                             "` keeps it in a stash through the filter, then ";
    if (use == LiveUse::Compare) {
        return std::unexpected(
            model::ModelError(model::ErrorCode::DirtyMember, text + "`qvt merge --abort` takes the merge back"));
    }
    return capture_refusal(text + "`qvt merge --abort --preserve` takes the merge back keeping the rest");
}

namespace {

Result<void> read_worktree_forms(git_repository* repository, const filesystem::FileSystem& file_system,
                                 const std::string& root, Image& image, const std::set<std::string>& worktree_changed,
                                 const std::set<std::string>& worktree_listed,
                                 const std::map<std::string, ObjectIdBytes>& asked_already, LiveUse use,
                                 KnownFiles* known) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    const WorktreeSettings settings = QVT_TRY(worktree_settings(repository));
    merge::ForeignFilters drivers(repository);
    UnfilteredPaths unfiltered(repository, file_system);
    // The changed files a driver only Git runs takes, whose staged form Git is asked for at once
    // where the status did not already ask.
    std::vector<std::string> through_git;
    for (const auto& [relative, entry] : image) {
        const IndexImage* indexed = stage_zero(entry);
        if ((indexed != nullptr && !worktree_changed.contains(relative)) ||
            (!settings.symlinks && indexed != nullptr && indexed->mode == 0120000)) {
            continue;
        }
        const auto metadata = file_system.metadata(std::filesystem::path(root) / relative);
        if (metadata && metadata->kind == filesystem::FsKind::File && !asked_already.contains(relative) &&
            QVT_TRY(drivers.of(relative))) {
            through_git.push_back(relative);
        }
    }
    std::map<std::string, ObjectIdBytes> staged_ids = staged_blob_ids(root, through_git);
    staged_ids.insert(asked_already.begin(), asked_already.end());
    for (auto& [relative, entry] : image) {
        std::stable_sort(entry.index.begin(), entry.index.end(),
                         [](const IndexImage& a, const IndexImage& b) { return a.stage < b.stage; });
        if (const IndexImage* indexed = stage_zero(entry);
            indexed != nullptr && (indexed->mode & 0170000) == 0100000 && !worktree_listed.contains(relative)) {
            // A tracked file the status lists nothing of in the work tree is there, as a file, as
            // Git's own test of its stat data staged it: its indexed blob, with no look at it here.
            entry.worktree = QVT_TRY(indexed_form(repository, *indexed, use, known));
            continue;
        }
        const std::filesystem::path full = std::filesystem::path(root) / relative;
        auto metadata = file_system.metadata(full);
        if (!metadata) {
            // A file or a link where a directory of tracked files was: as Git sees it, the tracked
            // file is deleted, and what stands in the directory's place is untracked.
            const filesystem::IoErrorKind kind = metadata.error().kind();
            if (kind == filesystem::IoErrorKind::NotFound && !entry.index.empty() &&
                entry.index.front().mode == 0160000) {
                // A submodule with no checkout at all is still its recorded commit.
                entry.worktree = WorktreeGitlink{entry.index.front().object_id};
                continue;
            }
            if (kind == filesystem::IoErrorKind::NotFound ||
                (!entry.index.empty() && (kind == filesystem::IoErrorKind::NotADirectory ||
                                          kind == filesystem::IoErrorKind::FilesystemLoop))) {
                entry.worktree.reset();
                continue;
            }
            return std::unexpected(filesystem::io_error(metadata.error()));
        }
        switch (metadata->kind) {
        case filesystem::FsKind::File: {
            const IndexImage* indexed = stage_zero(entry);
            if (!settings.symlinks && indexed != nullptr && indexed->mode == 0120000) {
                // A link checked out without links: the file holds the link's target.
                auto target = file_system.read(full);
                if (!target) {
                    return std::unexpected(filesystem::io_error(target.error()));
                }
                entry.worktree = WorktreeSymlink{std::string(target->begin(), target->end())};
                break;
            }
            bool executable = metadata->executable;
            if (!settings.file_mode) {
                executable = indexed != nullptr && (indexed->mode & 0170000) == 0100000 && (indexed->mode & 0111) != 0;
            }
            if (indexed != nullptr && !worktree_changed.contains(relative) && (indexed->mode & 0170000) == 0100000) {
                // A file the status finds unchanged (as Git stages it, by Git's own test of its stat
                // data) is its indexed blob, whatever filters it passes through: neither its
                // attributes nor its bytes are read again, as `git stash` reads neither.
                entry.worktree = QVT_TRY(indexed_form(repository, *indexed, use, known));
                break;
            }
            if (const auto driver = QVT_TRY(drivers.of(relative))) {
                // A driver only Git runs: a changed file is compared as Git stages it, and a
                // preservation, whose stash here would keep its bytes unfiltered, leaves it to Git's
                // own stash first.
                const auto asked = staged_ids.find(relative);
                const std::optional<ObjectIdBytes> staged_as =
                    asked != staged_ids.end() ? std::optional(asked->second) : std::nullopt;
                if (staged_as && use == LiveUse::Compare) {
                    entry.worktree = WorktreeFile{0, {}, *staged_as, executable};
                    break;
                }
                return filtered_change_refusal(relative, *driver, use);
            }
            git_filter_list* raw_filters = nullptr;
            if (!QVT_TRY(unfiltered.certain(relative)) &&
                git_filter_list_load(&raw_filters, repository, nullptr, relative.c_str(), GIT_FILTER_TO_ODB,
                                     GIT_FILTER_ALLOW_UNSAFE) < 0) {
                return std::unexpected(git_error());
            }
            if (raw_filters != nullptr) {
                const FilterListPtr filters(raw_filters);
                entry.worktree = QVT_TRY(digest_filtered_file(repository, file_system, root, relative, executable, use, filters.get()));
                break;
            }
            entry.worktree = QVT_TRY(digest_file(file_system, relative, full, executable, use, buffer, known));
            break;
        }
        case filesystem::FsKind::Directory:
            if (!entry.index.empty() && entry.index.front().mode == 0160000) {
                // A submodule is its recorded commit, whatever it has checked out.
                entry.worktree = WorktreeGitlink{entry.index.front().object_id};
                break;
            }
            if (!entry.index.empty()) {
                // A directory the user put where a file is tracked: as Git sees it, the file is
                // deleted and what the directory holds is untracked, each file an entry of its own.
                entry.worktree.reset();
                break;
            }
            return capture_refusal("unsupported worktree file kind at '" + full.string() + "'");
        case filesystem::FsKind::Symlink: {
            auto target = file_system.link_target(full);
            if (!target) {
                return std::unexpected(filesystem::io_error(target.error()));
            }
            entry.worktree = WorktreeSymlink{target->native()};
            break;
        }
        default: {
            // Git keeps files, links and directories only: the way takes the tracked file back.
            unsigned stages = 0;
            for (const IndexImage& indexed : entry.index) stages |= 1U << (indexed.stage & 3U);
            const std::string way = unkept_kind_way(relative, stages);
            // The caller names the member the path is in, so that the commands are placed there.
            return std::unexpected(met_in_repository(
                model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                  "unsupported worktree file kind: " + way + ", then run the command again"),
                root));
        }
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> raw_excluded_paths(const std::vector<std::string>& additional) {
    std::vector<std::string> excluded{std::string(kCheckedArtifactsTree), std::string(kCatalogFinalTree)};
    for (std::string path : additional) {
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        excluded.push_back(std::move(path));
    }
    return excluded;
}

bool is_excluded(const std::string& path, const std::vector<std::string>& excluded) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& entry) {
        // An empty entry (a path made only of '/') excludes nothing.
        if (entry.empty()) {
            return false;
        }
        return path == entry || (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/');
    });
}

Result<CaseStatusList> status_list(git_repository* repository, const filesystem::FileSystem& file_system,
                                   const git_status_options& options, const KnownFiles* known) {
    // Names compared as git compares them, for the entries held below as for the list.
    const CaseNames names = QVT_TRY(CaseNames::of(repository));
    const auto plain = [&](bool index_as_read = true) -> Result<CaseStatusList> {
        StatusListPtr list = QVT_TRY(scoped_status_list(repository, options, index_as_read));
        return entries_as_git(repository, std::move(list), names, &file_system);
    };
    if (known == nullptr) {
        return plain();
    }
    auto index = QVT_TRY(repository_index_of(repository));
    if (git_index_read(index.get(), 0) < 0) {
        return std::unexpected(git_error());
    }
    const std::vector<KnownChange> changes = QVT_TRY(known_changes(repository, index.get(), file_system, *known));
    if (changes.empty()) {
        return plain();
    }
    bool marked = true;
    for (const KnownChange& change : changes) {
        if (git_index_add(index.get(), &change.entry) < 0) {
            git_error_clear();
            marked = false;
            break;
        }
    }
    auto list = marked ? plain(false) : Result<CaseStatusList>(CaseStatusList{});
    // The entries are taken back from the index file before anything else can see them.
    if (git_index_read(index.get(), 1) < 0) {
        return std::unexpected(git_error());
    }
    if (!list) {
        return list;
    }
    const bool held_still = std::all_of(changes.begin(), changes.end(),
                                        [&](const KnownChange& change) { return stamp_of(file_system, change.full) == change.stamp; });
    if (!marked || !held_still) {
        return plain();
    }
    return list;
}

Result<LiveCapture> live_entries(const filesystem::FileSystem& file_system, const std::string& path,
                                 bool include_untracked, const GitRootManagedForm* clean_form,
                                 const std::vector<std::string>& excluded, LiveUse use, KnownFiles* known) {
    auto repository = QVT_TRY(open_repo(path));
    return live_entries_in(repository.get(), file_system, path, include_untracked, clean_form, excluded, use, known);
}

Result<LiveCapture> live_entries_in(git_repository* repository, const filesystem::FileSystem& file_system,
                                    const std::string& path, bool include_untracked,
                                    const GitRootManagedForm* clean_form, const std::vector<std::string>& excluded,
                                    LiveUse use, KnownFiles* known) {
    auto index = QVT_TRY(repository_index_of(repository));
    LiveCapture live;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* raw = git_index_get_byindex(index.get(), i);
        if (raw == nullptr || is_excluded(raw->path, excluded)) {
            continue;
        }
        if (raw->flags > 0x3fff || raw->flags_extended != 0) {
            if (use == LiveUse::Compare) {
                // The flag hides the file's state from Git itself: nothing here can say whether the
                // checkout holds the commit, so the user is told which file and how to clear it.
                return model::fail(model::ErrorCode::DirtyMember,
                                   "index entry '" + base::shown_name(raw->path) +
                                       "' is marked assume-valid, skip-worktree or intent-to-add, so the checkout "
                                       "cannot be compared with a commit; clear the mark (git update-index "
                                       "--no-assume-unchanged --no-skip-worktree, or stage the file) and run the "
                                       "command again");
            }
            return capture_refusal("assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable");
        }
        const auto stage = static_cast<std::uint8_t>(raw->flags >> 12);
        ImageEntry& entry = live.image[raw->path];
        if (std::any_of(entry.index.begin(), entry.index.end(),
                        [&](const IndexImage& image) { return image.stage == stage; })) {
            return capture_refusal("duplicate index path/stage");
        }
        entry.index.push_back(IndexImage{oid_bytes(raw->id), raw->mode, 0, stage});
    }

    std::set<std::string> managed;
    if (clean_form != nullptr) {
        managed = {clean_form->marker_index.path, clean_form->lock_index.path};
    }

    git_status_options options;
    if (git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION) < 0) {
        return std::unexpected(git_error());
    }
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Rename detection stays off in both directions: a rename is its deletion and its addition.
    options.flags = include_untracked ? (GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS) : 0;
    const CaseStatusList list = QVT_TRY(status_list(repository, file_system, options, known));
    // The paths whose work-tree file Git finds changed against the index.
    std::set<std::string> worktree_changed;
    // The paths the status lists anything of in the work tree.
    std::set<std::string> worktree_listed;
    for (const git_status_entry* status : list.entries) {
        const std::string entry_path = status_entry_path(*status);
        if (is_excluded(entry_path, excluded) || managed.contains(entry_path)) {
            continue;
        }
        // A submodule's own checkout is no change here: the capture takes the submodule as its
        // recorded commit, as git's stash leaves it.
        const unsigned bits = compared_status_bits(*status);
        if ((bits & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_NEW)) != 0) {
            worktree_changed.insert(entry_path);
        }
        if ((bits & (GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                     GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE | GIT_STATUS_CONFLICTED)) != 0) {
            worktree_listed.insert(entry_path);
        }
        if (untracked_repository(bits, entry_path)) {
            // A repository of the user's inside this one: no file of it, and git's reset and stash
            // leave it where it is, as every step here does.
            continue;
        }
        if ((bits & GIT_STATUS_CONFLICTED) != 0) {
            return capture_refusal("unresolved index entries are not preservable");
        }
        if ((bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                     GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE)) != 0) {
            live.staged = true;
        }
        if ((bits & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                     GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE)) != 0) {
            live.unstaged = true;
        }
        if ((bits & GIT_STATUS_WT_NEW) != 0) {
            live.untracked = true;
            if (include_untracked) {
                live.image.try_emplace(entry_path);
            }
        }
    }

    if (use == LiveUse::Preserve) {
        // A committed file such a driver takes that the reset after the stash would write back: staged
        // as changed or deleted, or deleted from the work tree. A changed work-tree file is judged
        // with its form below, as Git stages it.
        merge::ForeignFilters drivers(repository);
        for (const git_status_entry* status : list.entries) {
            const unsigned bits = compared_status_bits(*status);
            const bool committed = status->head_to_index == nullptr || (bits & GIT_STATUS_INDEX_NEW) == 0;
            if (!committed || (bits & (GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                       GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE |
                                       GIT_STATUS_WT_DELETED)) == 0) {
                continue;
            }
            const git_diff_delta* delta = status->head_to_index != nullptr ? status->head_to_index
                                                                           : status->index_to_workdir;
            const std::string written = delta != nullptr && delta->old_file.path != nullptr
                                            ? std::string(delta->old_file.path)
                                            : status_entry_path(*status);
            if (is_excluded(written, excluded) || managed.contains(written)) {
                continue;
            }
            if (const auto driver = QVT_TRY(drivers.of(written))) {
                return filtered_change_refusal(written, *driver, use);
            }
        }
    }

    QVT_TRY(read_worktree_forms(repository, file_system, path, live.image, worktree_changed, worktree_listed,
                                list.staged_through_filters, use, known));
    if (clean_form != nullptr) {
        QVT_TRY(substitute_managed(live.image, *clean_form));
    }
    return live;
}

Result<GitPreservationImage> capture(const filesystem::FileSystem& file_system, const std::string& path,
                                     bool include_untracked, KnownFiles* known) {
    auto live = QVT_TRY(
        live_entries(file_system, path, include_untracked, nullptr, raw_excluded_paths({}), LiveUse::Preserve, known));
    return encode(live.image, live.staged, live.unstaged, live.untracked);
}

Result<GitPreservationImage> capture_normalized(const filesystem::FileSystem& file_system, const std::string& path,
                                                const GitRootManagedForm& clean_form,
                                                const std::vector<std::string>& additional_excluded,
                                                KnownFiles* known) {
    auto live = QVT_TRY(live_entries(file_system, path, true, &clean_form, raw_excluded_paths(additional_excluded),
                                     LiveUse::Preserve, known));
    return encode(live.image, live.staged, live.unstaged, live.untracked);
}

Result<void> substitute_managed(Image& image, const GitRootManagedForm& clean_form) {
    QVT_TRY(substitute(image, clean_form.marker_index.path,
                       clean_form.marker ? &*clean_form.marker : nullptr, clean_form.marker_index));
    return substitute(image, clean_form.lock_index.path, &clean_form.lock, clean_form.lock_index);
}

Result<void> substitute(Image& image, const std::string& path, const GitCandidateFile* clean_file,
                        const GitRootManagedIndexFact& fact) {
    image.erase(path);
    ImageEntry entry;
    if (fact.entry) {
        const std::string& oid = fact.entry->oid;
        const auto decoded = (oid.size() == 40 || oid.size() == 64) ? base::hex_decode(oid) : std::nullopt;
        if (!decoded) {
            return capture_refusal("invalid complete Git object id");
        }
        const std::uint32_t flags = (fact.entry->assume_valid ? 1U : 0U) | (fact.entry->skip_worktree ? 2U : 0U) |
                                    (fact.entry->intent_to_add ? 4U : 0U);
        entry.index.push_back(IndexImage{*decoded, fact.entry->mode, flags, fact.entry->stage});
    }
    if (clean_file != nullptr) {
        entry.worktree = QVT_TRY(file_of(clean_file->bytes, false));
    }
    if (!entry.index.empty() || entry.worktree) {
        image.emplace(path, std::move(entry));
    }
    return {};
}

}  // namespace qvt::git::merge::preservation_image
