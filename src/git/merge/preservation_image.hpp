#pragma once

// The pre-image: what a checkout's index and working tree hold, path by path, in one model that
// three readers build: the live checkout, a native stash that preserved it, and a commit's tree.
// Its encoding exists only to be digested, so that the merge journal can persist one digest of
// the work it put away and recognise it later in the stash or in the checkout.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/sha256.hpp"
#include "filesystem/filesystem.hpp"
#include "git/case_names.hpp"
#include "git/libgit2.hpp"
#include "git/merge/merge_types.hpp"
#include "git/types.hpp"
#include "model/error.hpp"

namespace qvt::git::merge::preservation_image {

using ObjectIdBytes = std::vector<std::uint8_t>;

struct IndexImage {
    ObjectIdBytes object_id;
    std::uint32_t mode = 0;
    // Zero except for a managed entry substituted from a clean form: bit 0 assume-valid, bit 1
    // skip-worktree, bit 2 intent-to-add.
    std::uint32_t flags = 0;
    std::uint8_t stage = 0;

    friend bool operator==(const IndexImage&, const IndexImage&) = default;
};

// A file by its contents' length and SHA-256, never the bytes themselves: a checkout's files are
// read through once to digest them, whatever their size. A comparison with a commit names the
// contents by their Git blob id instead (length and SHA-256 left zero), so that the commit's
// blobs need not be read at all.
struct WorktreeFile {
    std::uint64_t size = 0;
    base::Sha256Digest sha256{};
    ObjectIdBytes blob_id;
    bool executable = false;
    friend bool operator==(const WorktreeFile&, const WorktreeFile&) = default;
};
struct WorktreeSymlink {
    std::string target;
    friend bool operator==(const WorktreeSymlink&, const WorktreeSymlink&) = default;
};
struct WorktreeGitlink {
    ObjectIdBytes object_id;
    friend bool operator==(const WorktreeGitlink&, const WorktreeGitlink&) = default;
};
using WorktreeImage = std::variant<WorktreeFile, WorktreeSymlink, WorktreeGitlink>;

// The form of a file holding `contents`. `InternalError` when the digest cannot be computed.
[[nodiscard]] Result<WorktreeFile> file_of(std::string_view contents, bool executable);

struct ImageEntry {
    // One per stage present, ascending once the image is complete.
    std::vector<IndexImage> index;
    std::optional<WorktreeImage> worktree;

    friend bool operator==(const ImageEntry&, const ImageEntry&) = default;
};

// Keyed by the path's raw bytes; `std::string` orders them as unsigned bytes, a proper prefix
// first.
using Image = std::map<std::string, ImageEntry>;

// One leaf of a flattened tree: its object id stands for its bytes.
struct TreeImage {
    ObjectIdBytes object_id;
    std::uint32_t mode = 0;

    friend bool operator==(const TreeImage&, const TreeImage&) = default;
};
using FlatTree = std::map<std::string, TreeImage>;

// What a backend's reads have digested, kept for the rest of its request so that the checks of one
// command do not read the same contents again and again:
// - blobs by id: an id names one content only, so the form found at one reading stands for every
//   later one of that id, in any repository (checking a stash again reads none of its blobs);
// - working files by their stamp, as git's index keeps a file's stat: a digest stands while the
//   file's device, inode, mode, size and modification and change times stay the same, and is kept
//   only for a file those times show settled before its reading began (a file changed within the
//   same tick of the kernel's clock could change again with its stamp unchanged: such a file is
//   read every time).
// - the evidence a preservation stash decodes to, by the stash commit's id and the message it is
//   taken under: the id names every tree and blob the stash holds, so checking the same stash
//   again walks none of them.
// At most `capacity` of each are kept; past it a content is read each time it is asked for.
class KnownFiles {
public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 18;

    // A working file as `lstat` saw it.
    using Stamp = filesystem::FileStamp;
    // A file's contents: their length, SHA-256 and Git blob id (as Git hashes the bytes, no filter).
    struct Digest {
        std::uint64_t size = 0;
        base::Sha256Digest sha256{};
        ObjectIdBytes blob_id;
    };

    explicit KnownFiles(std::size_t capacity = default_capacity) : capacity_(capacity) {}
    [[nodiscard]] std::optional<WorktreeFile> find(const ObjectIdBytes& blob_id) const;
    void keep(const ObjectIdBytes& blob_id, const WorktreeFile& file);
    [[nodiscard]] std::optional<Digest> find(const Stamp& stamp) const;
    // Kept for the file at `relative` in its work tree as it stood at `stamp`.
    void keep(const std::string& relative, const Stamp& stamp, const Digest& digest);
    // Whether a digest may be held for a file at `relative` in some work tree: a read that only
    // looks for the digests held need not look at any other file.
    [[nodiscard]] bool may_hold(const std::string& relative) const;
    [[nodiscard]] std::optional<GitPreservationStashEvidence> find_stash(const std::string& key) const;
    void keep_stash(const std::string& key, const GitPreservationStashEvidence& evidence);

private:
    mutable std::mutex mutex_;
    struct IdHash {
        std::size_t operator()(const ObjectIdBytes& id) const noexcept {
            std::size_t hash = 0;
            for (std::size_t i = 0; i < id.size() && i < sizeof hash; ++i) hash = (hash << 8) | id[i];
            return hash;
        }
    };
    std::unordered_map<ObjectIdBytes, WorktreeFile, IdHash> blobs_;
    std::map<std::string, GitPreservationStashEvidence> stashes_;
    std::map<Stamp, Digest> files_;
    std::set<std::string> paths_;
    std::size_t capacity_;
};

// The working-tree forms of tree leaves, each blob read once however many leaves name it, and
// not at all when `known` already holds its form.
class TreeForms {
public:
    explicit TreeForms(git_repository* repository, KnownFiles* known = nullptr)
        : repository_(repository), known_(known != nullptr ? known : &own_) {}
    // The working-tree form a checkout of `leaf` has.
    [[nodiscard]] Result<WorktreeImage> of(const TreeImage& leaf);

private:
    git_repository* repository_;
    KnownFiles own_;
    KnownFiles* known_;
};

// --- Encoding ------------------------------------------------------------------------------------

// The exact bytes that are digested. `PreservationEvidenceMismatch` "empty preservation image
// entry" or "unsupported Git object-id length".
[[nodiscard]] Result<std::vector<std::uint8_t>> encoded_bytes(const Image& image);
[[nodiscard]] Result<GitPreservationImage> encode(const Image& image, bool staged, bool unstaged, bool untracked);

// --- Excluded paths ------------------------------------------------------------------------------

// The checked layer's two private trees, then `additional`, each without trailing '/'.
[[nodiscard]] std::vector<std::string> raw_excluded_paths(const std::vector<std::string>& additional);
// `path` equals an entry or lies below one.
[[nodiscard]] bool is_excluded(const std::string& path, const std::vector<std::string>& excluded);

// --- Live capture --------------------------------------------------------------------------------

struct LiveCapture {
    Image image;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
};

// What a live capture is taken for: its refusal of an index entry it cannot judge says so.
enum class LiveUse : std::uint8_t { Preserve, Compare };

// Every index entry (each stage) and the working-tree form of every indexed path, plus the
// untracked files when asked; with a clean form, the two managed paths take that form.
// A working file whose stamp `known` (may be null) holds is not read; one read is added to it, and
// so is its blob id.
[[nodiscard]] Result<LiveCapture> live_entries(const filesystem::FileSystem& file_system, const std::string& path,
                                               bool include_untracked, const GitRootManagedForm* clean_form,
                                               const std::vector<std::string>& excluded,
                                               LiveUse use = LiveUse::Preserve, KnownFiles* known = nullptr);
// The same over `repository`, the repository at `path` already opened.
[[nodiscard]] Result<LiveCapture> live_entries_in(git_repository* repository, const filesystem::FileSystem& file_system,
                                                  const std::string& path, bool include_untracked,
                                                  const GitRootManagedForm* clean_form,
                                                  const std::vector<std::string>& excluded, LiveUse use,
                                                  KnownFiles* known = nullptr);
// libgit2's status list of `repository` under `options`. libgit2 reads every working file whose stat
// differs from its index entry's to learn whether its contents do; a file that `known` (may be null)
// holds a settled digest of, whose blob id differs from its entry's and whose path no filter
// touches, is taken as changed unread: its entry is given, in the index held in memory for this
// one read and never written, a size the file does not have. A file whose stamp moved during the
// read has the read made again without it. Stamps are the file system service's.
// The list is read under the repository's own core.ignorecase (`CaseNames`).
[[nodiscard]] Result<CaseStatusList> status_list(git_repository* repository, const filesystem::FileSystem& file_system,
                                                 const git_status_options& options, const KnownFiles* known);
[[nodiscard]] Result<GitPreservationImage> capture(const filesystem::FileSystem& file_system, const std::string& path,
                                                   bool include_untracked, KnownFiles* known = nullptr);
// The root's pre-image with its managed files taken at `clean_form`; untracked files always
// count.
[[nodiscard]] Result<GitPreservationImage> capture_normalized(const filesystem::FileSystem& file_system,
                                                              const std::string& path,
                                                              const GitRootManagedForm& clean_form,
                                                              const std::vector<std::string>& additional_excluded,
                                                              KnownFiles* known = nullptr);
[[nodiscard]] Result<void> substitute_managed(Image& image, const GitRootManagedForm& clean_form);
[[nodiscard]] Result<void> substitute(Image& image, const std::string& path, const GitCandidateFile* clean_file,
                                      const GitRootManagedIndexFact& fact);

// The refusal of a change to `relative`, which passes through `driver`, a filter driver only Git
// runs: a stash here would keep its bytes unfiltered and a reset write the blob back unsmudged. It
// says what was done `so_far` and names Git's own stash of the path first.
[[nodiscard]] std::unexpected<model::ModelError> filtered_change_refusal(
    const std::string& relative, const std::string& driver, LiveUse use,
    std::string_view so_far = "before anything moved");

// The blob ids Git stages the work-tree files at `relative` (under `root`) as, through the filter
// drivers only Git runs (nothing is written), asked of `git hash-object`; a path Git cannot say (a
// file gone meanwhile) is left out.
[[nodiscard]] std::map<std::string, ObjectIdBytes> staged_blob_ids(const std::string& root,
                                                                   const std::vector<std::string>& relative);

// --- Trees and stashes ---------------------------------------------------------------------------

[[nodiscard]] Result<FlatTree> flatten_tree(git_repository* repository, const git_tree* tree);
// "qvt:stash_{id}: merge preservation".
[[nodiscard]] std::string preservation_stash_message(const std::string& preservation_id);
// `recorded` is `expected`, or "On <branch>: " followed by exactly `expected`.
[[nodiscard]] bool canonical_stash_message(std::string_view recorded, std::string_view expected);
// Blobs whose form `known` holds are not read; those read are added to it.
[[nodiscard]] Result<GitPreservationStashEvidence> decode_stash(git_repository* repository, const git_oid& stash_id,
                                                                const std::string& expected_message,
                                                                KnownFiles* known = nullptr);
// The stashes of one preservation identifier, newest first.
[[nodiscard]] Result<std::vector<GitPreservationStashEvidence>> decode_stashes(const std::string& path,
                                                                               const std::string& preservation_id,
                                                                               KnownFiles* known = nullptr);
[[nodiscard]] model::ModelError preservation_git_error(std::string message);

// --- Checkout comparison -------------------------------------------------------------------------

// Drops the working-tree form of paths `worktree_ignored` covers and the index images of paths
// `index_ignored` covers, then every entry left with neither.
void apply_overlay(Image& image, const std::vector<std::string>& worktree_ignored,
                   const std::vector<std::string>& index_ignored);
// `repository` is the repository at `path`, opened by the caller.
[[nodiscard]] Result<bool> checkout_matches_commit_with_overlay(const filesystem::FileSystem& file_system,
                                                                git_repository* repository, const std::string& path,
                                                                const std::string& commit,
                                                                const GitCheckoutOverlay& overlay,
                                                                KnownFiles* known = nullptr);
[[nodiscard]] Result<bool> checkout_matches_commit_except(const filesystem::FileSystem& file_system,
                                                          git_repository* repository, const std::string& path,
                                                          const std::string& commit,
                                                          const std::vector<std::string>& left_out,
                                                          KnownFiles* known = nullptr);

}  // namespace qvt::git::merge::preservation_image
