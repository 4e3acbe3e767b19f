/*
 * Opens directories and the Git index through handles and records, beside each handle, the facts
 * that later checks compare against. Children are opened relative to a directory already held,
 * after a scan for look-alike spellings, and directories end in retain_opened, which reads the
 * facts from the handle. Revalidation reads the same facts again from the held handles, then asks
 * the repository whether its paths still lead to the same places. The encoders turn identities
 * into length-prefixed bytes that the writers compare as plain byte strings.
 */
#include "checked/provider/retained.hpp"

namespace qvt::checked::provider {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::IoErrorKind;

namespace {

// Writes the value most significant byte first, in eight bytes whatever its size: 258 becomes six
// zero bytes, then 1 and 2. The shift is a signed int because the loop ends when it reaches -8; an
// unsigned counter would never fall below zero.
void retained_put_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// The length before each part keeps the split between them in the encoding: without it the pairs
// (ab, c) and (a, bc) would give the same bytes. The reserve of 16 covers the two lengths, so a
// 3-byte identity with a 2-byte fact takes 8 + 3 + 8 + 2 = 21 bytes.
Bytes encode_identity(const ObjectIdentityFact& fact) {
    const Bytes canonical = fact.identity.encode_canonical();
    Bytes out;
    out.reserve(canonical.size() + fact.fact.size() + 16);
    retained_put_u64(out, canonical.size());
    out.insert(out.end(), canonical.begin(), canonical.end());
    retained_put_u64(out, fact.fact.size());
    out.insert(out.end(), fact.fact.begin(), fact.fact.end());
    return out;
}

// The 17 in the reserve is two 8-byte lengths plus the mode byte: a 21-byte identity encoding and
// a 4-byte rename domain give 8 + 21 + 1 + 8 + 4 = 42 bytes.
Bytes RetainedDirectory::encoded_snapshot_fact() const {
    const Bytes encoded = encode_identity(identity);
    Bytes out;
    out.reserve(encoded.size() + rename_domain.size() + 17);
    retained_put_u64(out, encoded.size());
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.push_back(lookup_mode);
    retained_put_u64(out, rename_domain.size());
    out.insert(out.end(), rename_domain.begin(), rename_domain.end());
    return out;
}

// Takes ownership of the handle and reads the three facts from it, so they describe the opened
// object even if its path is replaced meanwhile. If a read fails, no record is made and the handle
// goes away with the parameter.
CheckedFsResult<RetainedDirectory> retain_opened(filesystem::FsDirectory directory) {
    auto identity = HostPlatform::dir_identity(directory);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto mode = HostPlatform::parent_mode(directory);
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto domain = HostPlatform::rename_domain(directory);
    if (!domain) return std::unexpected(std::move(domain.error()));
    return RetainedDirectory{std::move(*identity), std::move(*domain), std::move(directory), *mode};
}

CheckedFsResult<RetainedDirectory> retain_ambient(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view label) {
    auto metadata = fs.metadata(path);
    if (!metadata) return std::unexpected(CheckedFsError::io("observe pre-catalog directory", metadata.error()));
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(filesystem::no_follow_directory_refusal(fs, path.string(), label));
    }
    auto opened = fs.open_directory(path);
    if (!opened) return std::unexpected(CheckedFsError::io("open retained pre-catalog directory", opened.error()));
    return retain_opened(std::move(*opened));
}

CheckedFsResult<std::filesystem::path> canonical_directory(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& path, std::string_view label) {
    auto metadata = fs.metadata(path);
    if (!metadata) return std::unexpected(CheckedFsError::io("observe pre-catalog directory", metadata.error()));
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(filesystem::no_follow_directory_refusal(fs, path.string(), label));
    }
    auto canonical = fs.canonical_path(path);
    if (!canonical) return std::unexpected(CheckedFsError::io("canonicalize pre-catalog directory", canonical.error()));
    return std::move(*canonical);
}

// In a directory with a nonzero lookup mode, walks the listing for an entry that equals the name
// except for ASCII case: with .qvt expected, an entry .qvt passes and .QVT is refused. The walk
// goes on after an exact match, so the returned budget covers the full listing.
CheckedFsResult<CatalogNameBudgetV1> reject_equivalent_alias(const filesystem::FsDirectory& parent,
                                                             std::string_view name, std::uint8_t mode,
                                                             std::string_view label) {
    CatalogNameBudgetV1 budget;
    // With mode 0 a different spelling is a different entry, so nothing is listed and the returned
    // counters are zero.
    if (mode == 0) return budget;
    auto names = parent.fs()->directory_names(parent);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate retained parent", names.error()));
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read retained parent", entry->error()));
        const std::string& native = **entry;
        if (auto charged = budget.charge(native.size(), native.size()); !charged) {
            return std::unexpected(charged.error());
        }
        auto matches = native_name_matches_ascii(native, name, true);
        if (!matches) return std::unexpected(matches.error());
        if (*matches && native != name) {
            return std::unexpected(
                CheckedFsError::ambiguous(std::string(label), "platform-equivalent alias has noncanonical spelling"));
        }
    }
    return budget;
}

CheckedFsResult<RetainedChild> retain_optional_child(const RetainedDirectory& parent, std::string_view name,
                                                     std::string_view label) {
    // The alias scan has to come before the lookup: where case is ignored, looking up .qvt would
    // also find .QVT and the wrong spelling would go unnoticed.
    auto budget = reject_equivalent_alias(parent.directory, name, parent.lookup_mode, label);
    if (!budget) return std::unexpected(budget.error());
    auto metadata = parent.directory.entry_metadata(std::filesystem::path(name));
    if (!metadata) {
        if (metadata.error().kind() == IoErrorKind::NotFound) return RetainedChild{std::nullopt, *budget};
        return std::unexpected(CheckedFsError::io("observe retained child directory", metadata.error()));
    }
    if (metadata->kind != FsKind::Directory) {
        return std::unexpected(CheckedFsError::ambiguous(std::string(label), "expected a no-follow directory"));
    }
    auto opened = parent.directory.fs()->open_directory_at(parent.directory, name);
    if (!opened) return std::unexpected(CheckedFsError::io("open retained child no-follow", opened.error()));
    auto retained = retain_opened(std::move(*opened));
    if (!retained) return std::unexpected(retained.error());
    return RetainedChild{std::move(*retained), *budget};
}

// Turns the missing child, which retain_optional_child reports as success, into an error, so a
// caller that gets a value may rely on directory being set.
CheckedFsResult<RetainedChild> retain_required_child(const RetainedDirectory& parent) {
    auto child = retain_optional_child(parent, ".qvt", "workspace QVT parent");
    if (!child) return std::unexpected(child.error());
    if (!child->directory) {
        return std::unexpected(
            CheckedFsError::ambiguous("workspace QVT parent", "required retained directory is missing"));
    }
    return child;
}

CheckedFsResult<std::optional<RetainedFile>> retain_index_file(const RetainedDirectory& git_directory) {
    auto metadata = git_directory.directory.entry_metadata("index");
    if (!metadata) {
        // A repository without an index file is valid, so absence gives an empty optional, not an
        // error.
        if (metadata.error().kind() == IoErrorKind::NotFound) return std::optional<RetainedFile>();
        return std::unexpected(CheckedFsError::io("observe Git index", metadata.error()));
    }
    if (metadata->kind != FsKind::File) {
        return std::unexpected(CheckedFsError::ambiguous("Git index", "index is not a no-follow regular file"));
    }
    auto file = git_directory.directory.open_file("index", filesystem::FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io("open Git index no-follow", file.error()));
    auto identity = HostPlatform::file_identity(*file);
    if (!identity) return std::unexpected(identity.error());
    return std::optional<RetainedFile>(RetainedFile{std::move(*identity), std::move(*file)});
}

// Works on the held handle alone: it notices that the facts of this object changed, not that its
// path now leads elsewhere. All three facts have to match those recorded by retain_opened.
CheckedFsResult<void> RetainedDirectory::revalidate() const {
    auto fresh = HostPlatform::dir_identity(directory);
    if (!fresh) return std::unexpected(fresh.error());
    auto mode = HostPlatform::parent_mode(directory);
    if (!mode) return std::unexpected(mode.error());
    auto domain = HostPlatform::rename_domain(directory);
    if (!domain) return std::unexpected(domain.error());
    if (*fresh != identity || *mode != lookup_mode || *domain != rename_domain) {
        return std::unexpected(CheckedFsError::ambiguous("retained pre-catalog directory",
                                                         "identity, lookup mode, or rename domain changed"));
    }
    return {};
}

// Stops at the first difference. The held objects are checked first, then the paths that the
// repository reports.
CheckedFsResult<void> RetainedPlatformRoot::revalidate() const {
    for (const RetainedDirectory* dir : {&root, &git_dir, &common_dir}) {
        if (auto checked = dir->revalidate(); !checked) return checked;
    }
    if (catalog_parent) {
        if (auto checked = catalog_parent->revalidate(); !checked) return checked;
    }
    if (index) {
        auto fresh = HostPlatform::file_identity(index->file);
        if (!fresh) return std::unexpected(fresh.error());
        if (*fresh != index->identity) {
            return std::unexpected(CheckedFsError::ambiguous("retained Git index", "index file identity changed"));
        }
    }
    return revalidate_repository_paths(*this);
}

// Asks the repository again for its Git and common directories and canonicalises both before the
// comparison, so root must hold canonical paths too; a relative or linked spelling there would
// count as a change. The two are compared apart because in a linked worktree they are different
// directories.
CheckedFsResult<void> revalidate_repository_paths(const RetainedPlatformRoot& root) {
    auto paths = root.repository->repository_paths(root.root_path.string());
    if (!paths) return std::unexpected(git_error(paths.error()));
    const auto changed = [] {
        return CheckedFsError::ambiguous("repository relationship", "Git or common directory changed");
    };
    auto git_dir = canonical_directory(*root.fs, paths->git_dir, "Git directory");
    if (!git_dir) return std::unexpected(git_dir.error());
    if (*git_dir != root.git_dir_path) return std::unexpected(changed());
    auto common = canonical_directory(*root.fs, paths->common_dir, "common Git directory");
    if (!common) return std::unexpected(common.error());
    if (*common != root.common_dir_path) return std::unexpected(changed());
    return {};
}

// Folds a Git reader error into the error type of this layer. The original code survives only as
// text at the front of the message, since the kind becomes Other.
CheckedFsError git_error(const model::ModelError& error) {
    std::string text(model::error_code_name(error.code()));
    text.append(": ").append(error.message());
    return CheckedFsError::io("open pre-catalog Git repository",
                              filesystem::IoError::with_message(IoErrorKind::Other, std::move(text)));
}

// Gives the same encoding that observe_roles stores in its rows, so the writers can compare a
// fresh handle with an earlier observation byte by byte.
CheckedFsResult<Bytes> file_identity_bytes(const filesystem::FsFile& file) {
    auto identity = HostPlatform::file_identity(file);
    if (!identity) return std::unexpected(identity.error());
    return encode_identity(*identity);
}

CheckedFsResult<Bytes> directory_identity_bytes(const filesystem::FsDirectory& dir) {
    auto identity = HostPlatform::dir_identity(dir);
    if (!identity) return std::unexpected(identity.error());
    return encode_identity(*identity);
}

}  // namespace qvt::checked::provider
