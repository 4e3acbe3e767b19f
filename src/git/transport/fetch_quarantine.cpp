/*
 * Holds the packs of a fetch in a temporary directory below the repository's `objects` until they
 * prove complete. `open` must come before the fetch, because it puts the pack backend that catches
 * the writes on the repository's own database; `missing_object` then checks the directory's packs,
 * and `keep` renames them into the repository. The directory path doubles as the mark of
 * ownership: a quarantine whose path is not empty deletes that directory when it is destroyed, so
 * dropping the object without `keep` discards the fetch.
 */
#include "git/transport/fetch_quarantine.hpp"

#include <git2/sys/odb_backend.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::transport {
namespace {

using OdbPtr = Libgit2Ptr<git_odb, git_odb_free>;

// Above libgit2's own loose (1) and pack (2) backends: the object database writes a pack through
// the first backend that can.
constexpr int quarantine_priority = 1000;

// An object id is itself a digest, so its leading bytes serve as the hash (8 of them where size_t
// has 64 bits). They are copied out because `id` is a byte array without the alignment of a
// size_t.
struct OidHash {
    std::size_t operator()(const git_oid& oid) const {
        std::size_t value = 0;
        std::memcpy(&value, oid.id, sizeof value);
        return value;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

// Reads, and writes packs, through the packs of `directory` (an objects directory) first.
Result<void> add_pack_backend(git_odb* odb, const std::filesystem::path& directory) {
    git_odb_backend* backend = nullptr;
    if (git_odb_backend_pack(&backend, directory.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    // The database owns the backend once this succeeds and frees it with itself; until then it
    // must be freed here.
    if (git_odb_add_backend(odb, backend, quarantine_priority) < 0) {
        backend->free(backend);
        return std::unexpected(git_error());
    }
    return {};
}

// The packs of `directory` alone.
Result<OdbPtr> pack_database(const std::filesystem::path& directory) {
    git_odb* raw = nullptr;
    if (git_odb_new(&raw) < 0) {
        return std::unexpected(git_error());
    }
    OdbPtr odb(raw);
    QVT_TRY(add_pack_backend(odb.get(), directory));
    return odb;
}

// The ids one received object names, in the order git's walk would reach them.
Result<std::vector<git_oid>> named_by(git_repository* repository, const git_oid& id, bool shallow) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repository, &id, GIT_OBJECT_ANY) < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr object(raw);
    std::vector<git_oid> named;
    switch (git_object_type(object.get())) {
    case GIT_OBJECT_COMMIT: {
        const auto* commit = reinterpret_cast<const git_commit*>(object.get());
        named.push_back(*git_commit_tree_id(commit));
        // The tree is demanded in a shallow repository too; only the parents are let off.
        if (!shallow) {
            for (unsigned i = 0; i < git_commit_parentcount(commit); ++i) {
                named.push_back(*git_commit_parent_id(commit, i));
            }
        }
        break;
    }
    case GIT_OBJECT_TREE: {
        const auto* tree = reinterpret_cast<const git_tree*>(object.get());
        for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
            // A gitlink names a commit of another repository.
            if (git_tree_entry_type(entry) != GIT_OBJECT_COMMIT) {
                named.push_back(*git_tree_entry_id(entry));
            }
        }
        break;
    }
    case GIT_OBJECT_TAG:
        named.push_back(*git_tag_target_id(reinterpret_cast<const git_tag*>(object.get())));
        break;
    default:
        break;
    }
    return named;
}

}  // namespace

// Checks one step from each received object and does not recurse: a named object that was received
// gets its own turn in the loop, and one the repository already held is taken as complete. For a
// received commit with tree T and parent P, T and P must each be received or present, but P's own
// parents are looked at only if P was received. The received objects are read through the
// repository's database, so that handle must be able to see them, as it can after `open`.
Result<std::optional<std::string>> first_missing_object(git_repository* repository, git_odb* objects,
                                                        const std::vector<git_oid>& tips) {
    OidSet received;
    const auto collect = [](const git_oid* id, void* payload) -> int {
        static_cast<OidSet*>(payload)->insert(*id);
        return 0;
    };
    if (git_odb_foreach(objects, collect, &received) < 0) {
        return std::unexpected(git_error());
    }
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    // git_repository_odb hands out a counted reference; releasing it leaves the repository's
    // database in use.
    const OdbPtr odb(raw);
    // A failed query is negative and so counts as not shallow, which makes the check demand
    // parents.
    const bool shallow = git_repository_is_shallow(repository) == 1;
    OidSet present;
    const auto there = [&](const git_oid& id) {
        if (received.contains(id) || present.contains(id)) {
            return true;
        }
        if (git_odb_exists(odb.get(), &id) == 0) {
            return false;
        }
        // Only hits are remembered, since the first miss ends the whole check.
        present.insert(id);
        return true;
    };
    for (const git_oid& tip : tips) {
        if (!there(tip)) {
            return std::optional<std::string>(oid_hex(tip));
        }
    }
    for (const git_oid& id : received) {
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&size, &type, odb.get(), &id) < 0) {
            return std::unexpected(git_error());
        }
        // A blob names nothing, and knowing the type from the header spares loading its content.
        if (type == GIT_OBJECT_BLOB) {
            continue;
        }
        for (const git_oid& named : QVT_TRY(named_by(repository, id, shallow))) {
            if (!there(named)) {
                return std::optional<std::string>(oid_hex(named));
            }
        }
    }
    return std::optional<std::string>();
}

Result<FetchQuarantine> FetchQuarantine::open(git_repository* repository) {
    const std::filesystem::path objects = std::filesystem::path(git_repository_commondir(repository)) / "objects";
    // The name git's own quarantines carry, which `git gc` clears when a crash left one behind.
    std::string pattern = (objects / "tmp_objdir-qvt-fetch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(io_error(errno));
    }
    // Built as soon as the directory exists, so that each later error return removes it through
    // the destructor.
    FetchQuarantine quarantine(repository, objects, pattern);
    // libgit2's pack backend works in the `pack` subdirectory of the path it is given, so this
    // must exist before the backend is made.
    if (::mkdir((quarantine.directory_ / "pack").c_str(), 0777) != 0) {
        return std::unexpected(io_error(errno));
    }
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository) < 0) {
        return std::unexpected(git_error());
    }
    const OdbPtr owned(odb);
    // The backend goes on the database the repository handle shares, not on a copy, so it stays
    // there after `owned` lets go and a later fetch through the same handle writes into the
    // quarantine.
    QVT_TRY(add_pack_backend(odb, quarantine.directory_));
    return quarantine;
}

// A moved-from path has no guaranteed value, so it is emptied explicitly; otherwise the source's
// destructor could delete the directory the new object now owns.
FetchQuarantine::FetchQuarantine(FetchQuarantine&& other) noexcept
    : repository_(other.repository_), objects_(std::move(other.objects_)),
      directory_(std::exchange(other.directory_, std::filesystem::path())) {}

FetchQuarantine::~FetchQuarantine() {
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

Result<std::optional<std::string>> FetchQuarantine::missing_object(const std::vector<git_oid>& tips) const {
    // A separate database over the quarantine alone: listing the repository's own would enumerate
    // its whole object store as received.
    const OdbPtr received = QVT_TRY(pack_database(directory_));
    return first_missing_object(repository_, received.get(), tips);
}

Result<void> FetchQuarantine::keep() const {
    std::vector<std::filesystem::path> packs;
    std::vector<std::filesystem::path> others;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_ / "pack", error)) {
        (entry.path().extension() == ".pack" ? packs : others).push_back(entry.path());
    }
    // If the directory cannot be opened the iterator starts at its end, so the loop above does
    // nothing and the failure shows only here.
    if (error) {
        return model::fail(model::ErrorCode::IoError, error.message());
    }
    std::sort(packs.begin(), packs.end());
    std::sort(others.begin(), others.end());
    // With two packs the order becomes pack-1.pack, pack-2.pack, pack-1.idx, pack-2.idx.
    packs.insert(packs.end(), others.begin(), others.end());
    for (const auto& file : packs) {
        const std::filesystem::path target = objects_ / "pack" / file.filename();
        // Source and target both lie below `objects`, so a rename normally stays within one
        // filesystem and needs no copy. Files moved before a failure stay in the repository.
        if (std::rename(file.c_str(), target.c_str()) != 0) {
            return std::unexpected(io_error(errno));
        }
    }
    return {};
}

std::string incomplete_fetch_message(const std::string& remote, const std::string& url, const std::string& missing) {
    return "remote '" + base::shown_name(remote) + "' (" + base::shown_name(base::redact_url_passwords(url)) +
           ") did not send all necessary objects (object " + missing + " is missing)";
}

}  // namespace qvt::git::transport
