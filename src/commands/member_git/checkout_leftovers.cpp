/*
 * Sorts the changes of a dirty checkout into those a stopped checkout made and those of the user,
 * then lets a caller hide them, refuse beside lock files, or undo them. `find_checkout_leftovers`
 * loads the target's changes against HEAD into a `Judge`, asks it about each status entry and
 * fills a `CheckoutLeftovers`. The other functions work from that record alone and do not look
 * again, so it has to be fresh when files are removed on its word. `settle_stopped_checkouts`
 * stands apart: it has half-written files settled and belongs before the status is read.
 */
#include "commands/member_git/checkout_leftovers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sha1.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/lock_failure.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Octal, as Git writes them: 0100644 is 33188 in decimal. They are compared with the modes the
// diff and the index report, so the leading zero matters.
constexpr std::uint32_t executable_mode = 0100755;
constexpr std::uint32_t regular_mode = 0100644;
constexpr std::uint32_t link_mode = 0120000;

// A path ending in `/` stands for a whole directory, which has no single blob to compare, so it
// does not pass here and the caller counts it as the user's.
bool untracked_file(const git::GitFileStatus& entry) {
    return entry.worktree_status == "?" && (entry.index_status.empty() || entry.index_status == " " ||
                                            entry.index_status == "?") &&
           !entry.repository && !entry.conflicted && !entry.old_path && !entry.path.empty() &&
           !entry.path.ends_with('/');
}

// Whether the work tree's file at `relative` holds exactly `bytes` with `mode`; links are not
// followed and anything but a regular file or a link (a FIFO, a device) is never opened.
model::Result<bool> holds_blob(const filesystem::FileSystem& fs, const fs::path& checkout, const std::string& relative,
                               const std::string& bytes, std::uint32_t mode) {
    const fs::path path = checkout / relative;
    auto found = fs.metadata(path);
    // Any failed lookup answers false, not only a missing file. `holds_start` is where a missing
    // file is told from a real I/O error.
    if (!found) {
        return false;
    }
    if (found->kind == filesystem::FsKind::Symlink) {
        if (mode != link_mode) {
            return false;
        }
        // The blob of a link is the path it points to, so that text is compared with `bytes`. A
        // link that cannot be read counts as different.
        auto pointed = fs.link_target(path);
        return pointed && pointed->string() == bytes;
    }
    // Kind, executable bit and length are settled before the file is read, so a large file of
    // another size costs no read. A mode that is neither regular nor executable never matches a
    // file.
    if (found->kind != filesystem::FsKind::File || (mode != regular_mode && mode != executable_mode) ||
        found->executable != (mode == executable_mode) || found->len != bytes.size()) {
        return false;
    }
    auto read = fs.read(path);
    if (!read) {
        return std::unexpected(filesystem::io_error(read.error()));
    }
    // Both ends are given, so a file whose length changed since the metadata was taken compares
    // unequal instead of running past `bytes`. The cast matters where `char` is signed: the byte
    // 0xE9 would be -23 there and never equal 233.
    return std::equal(read->begin(), read->end(), bytes.begin(), bytes.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

bool staged(const git::GitFileStatus& entry) {
    return !entry.index_status.empty() && entry.index_status != " " && entry.index_status != "?";
}

// One entry can be both staged and changed in the tree and then counts in both totals; an
// untracked one (`?`) counts in neither.
bool changed_in_tree(const git::GitFileStatus& entry) {
    return !entry.worktree_status.empty() && entry.worktree_status != " " && entry.worktree_status != "?";
}

// Git's id of a blob holding `bytes`, as its raw bytes (as the index holds it).
std::optional<std::string> blob_id(const std::string& bytes) {
    // For `hello` the header is `blob 5` and a NUL byte. The NUL is added as a one-character
    // string because the literal "\0" would append nothing.
    const std::string header = "blob " + std::to_string(bytes.size()) + std::string(1, '\0');
    std::vector<std::uint8_t> object(header.begin(), header.end());
    object.insert(object.end(), bytes.begin(), bytes.end());
    const auto digest = base::sha1(std::span<const std::uint8_t>(object));
    if (!digest) {
        return std::nullopt;
    }
    return std::string(digest->begin(), digest->end());
}

// Tells, path by path, whether a change in the checkout is the stopped checkout's own: the paths
// the target changes against HEAD, with the mode the target gives each (none where it removes
// the file).
class Judge {
public:
    // The file system, the reader and the checkout path are kept by reference and must outlive the
    // judge. Until `load` has run no change is known, and `holds_target` answers false for every
    // path.
    Judge(const filesystem::FileSystem& fs, const git::GitReader& git, const fs::path& checkout, std::string target)
        : fs_(fs), git_(git), checkout_(checkout), target_(std::move(target)) {}

    model::Result<void> load(const std::string& head) {
        git::GitComparisonRequest request;
        request.old_revision = head;
        request.new_revision = target_;
        request.kind = git::ComparisonKind::TreeToTree;
        const std::string path = checkout_.string();
        const git::GitResolvedComparison comparison = QVT_TRY(git_.resolve_comparison(path, request));
        const git::GitDiffManifest diff = QVT_TRY(git_.diff_manifest(path, comparison, git::GitDiffInputs{}));
        for (const git::GitDiffEntry& entry : diff.entries) {
            if (entry.status == git::GitDiffStatus::Deleted) {
                if (entry.old_path) {
                    // An entry with no mode means the target removes the path, which differs from
                    // a path not in the map at all: that one the target leaves alone.
                    changes_.emplace(entry.old_path_bytes.value_or(*entry.old_path), std::nullopt);
                }
            } else if (entry.new_path && entry.new_mode) {
                changes_.emplace(entry.new_path_bytes.value_or(*entry.new_path), *entry.new_mode);
            }
        }
        return {};
    }

    // Whether the work tree and, when `in_index`, the index hold exactly what the target holds at
    // `relative`, a path the target changes.
    model::Result<bool> holds_target(const std::string& relative, bool in_index) {
        const auto change = changes_.find(relative);
        if (change == changes_.end()) {
            return false;  // the target leaves it as HEAD has it: any change there is the user's
        }
        const std::string path = checkout_.string();
        std::optional<std::string> bytes;
        if (change->second) {
            bytes = QVT_TRY(git_.read_file_at_commit(path, target_, relative));
            if (!bytes) {
                return false;
            }
            // The exact match is tried first. The looser test for a half-written file applies only
            // to an unstaged path, with a writer's record present and a target that is not a link.
            if (!QVT_TRY(holds_blob(fs_, checkout_, relative, *bytes, *change->second))) {
                // A write the stopped process was making, which the next writer of the work tree
                // settles by its record before the command plans (a dry run reads it as it is):
                // the old name taken away, or the start of the target's bytes, the index not yet
                // written.
                return !in_index && writer_left_ && change->second != link_mode &&
                       QVT_TRY(holds_start(relative, *bytes));
            }
        } else if (auto found = fs_.metadata(checkout_ / relative); found) {
            return false;
        } else if (found.error().kind() != filesystem::IoErrorKind::NotFound) {
            // Only NotFound proves that the file was removed. Another error could hide a file that
            // is still there, so it is passed on rather than read as absence.
            return std::unexpected(filesystem::io_error(found.error()));
        }
        if (!in_index) {
            return true;
        }
        if (!index_) {
            // Read at the first staged path and kept for the rest, so one judge sees one state of
            // the index and must not be used across a change to it.
            index_ = QVT_TRY(git_.repository_index(path));
        }
        const auto entry = std::find_if(index_->entries.begin(), index_->entries.end(),
                                        [&](const git::GitIndexEntry& e) { return e.path == relative; });
        // Without bytes the target removes the path, so the index has to have dropped it too.
        if (!bytes) {
            return entry == index_->entries.end();
        }
        const std::optional<std::string> id = blob_id(*bytes);
        return entry != index_->entries.end() && id && entry->id == *id && entry->mode == *change->second;
    }

    // Whether a work-tree writer stopped in this checkout left its record (see `holds_target`).
    void writer_left(bool left) { writer_left_ = left; }

private:
    // Whether `relative` is missing, or a regular file holding at most the start of `bytes`.
    model::Result<bool> holds_start(const std::string& relative, const std::string& bytes) const {
        const fs::path file = checkout_ / relative;
        auto found = fs_.metadata(file);
        if (!found) {
            if (found.error().kind() == filesystem::IoErrorKind::NotFound) return true;
            return std::unexpected(filesystem::io_error(found.error()));
        }
        if (found->kind != filesystem::FsKind::File || found->len > bytes.size()) {
            return false;
        }
        auto read = fs_.read(file);
        if (!read) {
            return std::unexpected(filesystem::io_error(read.error()));
        }
        // The size is checked again because this form of `std::equal` trusts `bytes` to be long
        // enough, and the file may have grown since the lookup. With the target `hello`, a file
        // holding `hel` or nothing passes and `help` does not.
        return read->size() <= bytes.size() &&
               std::equal(read->begin(), read->end(), bytes.begin(),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    }

    const filesystem::FileSystem& fs_;
    const git::GitReader& git_;
    const fs::path& checkout_;
    std::string target_;
    bool writer_left_ = false;
    std::map<std::string, std::optional<std::uint32_t>> changes_;
    std::optional<git::GitIndexSnapshot> index_;
};

}  // namespace

model::Result<CheckoutLeftovers> find_checkout_leftovers(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                        const fs::path& checkout, const std::string& head,
                                                        const std::string& target, const git::GitStatus& status) {
    CheckoutLeftovers leftovers;
    leftovers.head = head;
    // Gathered before the early returns, so even a clean checkout reports its lock files.
    leftovers.locks = QVT_TRY(git::lock_files_in(fs, checkout));
    if (!status.dirty) {
        leftovers.only_written = true;
        return leftovers;
    }
    // With the same commit on both sides the target changes nothing, so no change can be the
    // checkout's. Conflicts end the search too; in both cases `only_written` stays false.
    if (head == target || status.conflicted > 0) {
        return leftovers;
    }
    Judge judge(fs, git, checkout, target);
    QVT_TRY(judge.load(head));
    // Has to be set before the loop: while it is false, a half-written file counts as the user's.
    judge.writer_left(QVT_TRY(git.stopped_writes_left(checkout.string())));
    std::size_t others = 0;
    std::size_t staged_own = 0;
    std::size_t changed_own = 0;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.repository) {
            continue;  // a nested repository is no change of this one's
        }
        if (entry.conflicted || entry.path.empty() || entry.path.ends_with('/')) {
            ++others;
            continue;
        }
        if (untracked_file(entry)) {
            // An untracked file has no index entry to compare, so only the work tree is asked
            // about.
            if (QVT_TRY(judge.holds_target(entry.path, false))) {
                leftovers.written.push_back(entry.path);
            } else {
                ++others;
            }
            continue;
        }
        // A tracked path: a rename the status pairs up is both of its paths.
        const bool in_index = staged(entry);
        bool own = QVT_TRY(judge.holds_target(entry.path, in_index));
        if (own && entry.old_path) {
            // Both halves of a rename must be the target's. If only the new name matches, the
            // whole entry counts as the user's.
            own = QVT_TRY(judge.holds_target(*entry.old_path, in_index));
        }
        if (!own) {
            ++others;
            continue;
        }
        leftovers.rewritten.push_back(entry.path);
        if (entry.old_path) {
            leftovers.rewritten.push_back(*entry.old_path);
        }
        staged_own += in_index ? 1U : 0U;
        changed_own += changed_in_tree(entry) ? 1U : 0U;
    }
    // The totals are compared as well as `others`, so a change the status counts but the loop did
    // not credit keeps this false. With two untracked files counted and one in `written`, it is
    // false.
    leftovers.only_written = others == 0 && leftovers.written.size() == status.untracked &&
                             staged_own == status.staged && changed_own == status.unstaged;
    return leftovers;
}

git::GitStatus without_written(git::GitStatus status, const CheckoutLeftovers& leftovers) {
    if (!leftovers.any()) {
        return status;
    }
    const auto listed = [](const std::vector<std::string>& paths, const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    // The predicate lowers the counters of the same `status` whose entries are being erased; it
    // must not touch `entries` itself.
    std::erase_if(status.entries, [&](const git::GitFileStatus& entry) {
        const bool own = (untracked_file(entry) && listed(leftovers.written, entry.path)) ||
                         (!untracked_file(entry) && listed(leftovers.rewritten, entry.path));
        if (!own) {
            return false;
        }
        if (untracked_file(entry)) {
            // The counters are unsigned, so the `min` stops at zero where a plain subtraction
            // would wrap to a huge number.
            status.untracked -= std::min<std::size_t>(status.untracked, 1);
        } else {
            status.staged -= staged(entry) ? std::min<std::size_t>(status.staged, 1) : 0;
            status.unstaged -= changed_in_tree(entry) ? std::min<std::size_t>(status.unstaged, 1) : 0;
        }
        return true;
    });
    // Worked out anew from what remains: two untracked files with one of them listed leave
    // `untracked` at 1 and the status dirty.
    status.dirty = status.staged > 0 || status.unstaged > 0 || status.untracked > 0 || status.conflicted > 0;
    return status;
}

model::Result<void> refuse_beside_locks(std::string_view shown, const CheckoutLeftovers& leftovers,
                                        std::string_view command) {
    if (!leftovers.any() || leftovers.locks.empty()) {
        return {};
    }
    std::string files;
    // Pointers are listed because an initializer list of the vectors themselves would copy them.
    for (const std::vector<std::string>* paths : {&leftovers.rewritten, &leftovers.written}) {
        for (const std::string& path : *paths) {
            files += (files.empty() ? "'" : ", '") + path + "'";
        }
    }
    return model::fail(ErrorCode::GitCommandFailed,
                       "a checkout that was stopped left " + files + " of its target written but not checked out; " +
                           git::lock_removal_step(leftovers.locks, shown) + "run " + std::string(command) +
                           " again: it finishes the checkout");
}

model::Result<void> clear_checkout_leftovers(const filesystem::FileSystem& fs, const git::GitLocalWork& work,
                                             const fs::path& checkout, std::string_view shown,
                                             const CheckoutLeftovers& leftovers, std::string_view command) {
    // Comes before any removal, so a refusal leaves the checkout untouched.
    QVT_TRY(refuse_beside_locks(shown, leftovers, command));
    for (const std::string& written : leftovers.written) {
        if (auto removed = fs.remove_file(checkout / written); !removed) {
            // A file already gone is what this step wants, so a run repeated after a partial
            // failure passes over it.
            if (removed.error().kind() != filesystem::IoErrorKind::NotFound) {
                return std::unexpected(filesystem::io_error(removed.error()));
            }
        }
    }
    if (leftovers.rewritten.empty()) {
        return {};
    }
    return work.take_back_stopped_checkout(checkout.string(), leftovers.head, leftovers.rewritten);
}

model::Result<void> settle_stopped_checkouts(const filesystem::FileSystem& fs, const git::GitReader& git,
                                             const git::GitLocalWork& work, const fs::path& root,
                                             const records::ManifestArtifact& manifest, bool with_root) {
    const auto settle = [&](const fs::path& checkout) -> model::Result<void> {
        const std::string path = checkout.string();
        // The order matters: the record of stopped writes is asked for only once the path is known
        // to be a repository.
        if (!QVT_TRY(git.is_repository(path)) || !QVT_TRY(git.stopped_writes_left(path))) {
            return {};
        }
        return work.settle_stopped_writes(path);
    };
    if (with_root) {
        QVT_TRY(settle(root));
    }
    const framework::MemberCheckouts checkouts(fs, git, root, manifest);
    for (const records::ManifestMember& member : manifest.members) {
        auto checkout = checkouts.confined(member);
        if (!checkout || !fs.metadata(*checkout)) {
            continue;  // the command names what is wrong with it
        }
        // The first failure ends the loop, naming its member; checkouts settled before it stay
        // settled.
        if (auto settled = settle(*checkout); !settled) {
            return std::unexpected(std::move(settled).error().with_member(member.id, member.path));
        }
    }
    return {};
}

}  // namespace qvt::commands::member_git
