/*
 * Retains an action directory by identity and moves rows inside it, with evidence taken from disk
 * before and after each move. `retain_action_namespace` opens the directory under its catalog,
 * compares its identity with the admitted one and keeps both handles. `revalidate` later uses the
 * catalog handle to resolve the name again. `execute_edge` reads the source twice around the
 * caller's hands: once earlier, as `retained_source`, and again just before the rename, then reads
 * the destination afterwards. Those row reads go through `observe_bounded_regular_file`, which
 * ties identity and content to one open file.
 */
#include "checked/provider/namespace_mutation.hpp"

namespace qvt::checked::provider::namespace_mutation {

using catalog::HostPlatform;
using filesystem::FsKind;
using filesystem::FsOpenMode;
using filesystem::IoErrorKind;
using filesystem::PlatformCapability;

namespace {

// Used where the facts on disk disagree with what was expected; failed system calls are reported
// through `CheckedFsError::io` or `map_fact_error` instead, so a caller can tell a conflict from
// an I/O failure.
CheckedFsError namespace_refusal(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(std::string(fact), std::string(detail));
}

// Reads the identity from the open handle rather than from a path, so a rename of the directory
// cannot make it describe another one.
CheckedFsResult<ObjectIdentityFact> persistent_directory_fact(const filesystem::FsDirectory& dir) {
    auto identity = dir.fs()->persistent_directory_identity(dir);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    return catalog::map_identity(*identity);
}

}  // namespace

namespace support {

const BoundedReadTexts namespace_read_texts{"observe namespace object",
                                            "namespace object is not a canonical regular file",
                                            "open namespace object no-follow",
                                            "namespace object read allocation failed",
                                            "read namespace object",
                                            "namespace object exceeds its frozen record bound"};
const BoundedReadTexts managed_read_texts{"observe managed object",
                                          "managed object is not a canonical regular file",
                                          "open managed object no-follow",
                                          "managed object read allocation failed",
                                          "read managed object",
                                          "managed object exceeds its frozen record bound"};

std::string os_name(const AsciiComponent& component) { return component.text(); }

// Returns the row's encoded identity, its whole content and its identity, or an error; content is
// never returned truncated. `fact` names the row in refusals, while `texts` supplies the wording
// for the step that failed.
CheckedFsResult<ObservedNamespaceObjectV1> observe_bounded_regular_file(const filesystem::FsDirectory& directory,
                                                                        std::string_view name, std::string_view fact,
                                                                        std::uint8_t record_class,
                                                                        const BoundedReadTexts& texts) {
    // The class is looked up before the directory is touched, so an unknown class, such as 10, is
    // refused without any file access.
    const std::optional<std::size_t> bound = record_class_bound(record_class);
    if (!bound) return std::unexpected(namespace_refusal(fact, "record class is outside the frozen bound table"));
    auto metadata = directory.entry_metadata(std::filesystem::path(name));
    if (!metadata) return std::unexpected(CheckedFsError::io(std::string(texts.observe), metadata.error()));
    // The kind is judged from the entry's metadata before the open, so a directory or other
    // special entry is refused without being opened.
    if (metadata->kind != FsKind::File) return std::unexpected(namespace_refusal(fact, texts.not_regular));
    auto file = directory.open_file(name, FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io(std::string(texts.open), file.error()));
    // Identity comes from the same open file the bytes are read from below. Taking it from the
    // name instead could pair one object's identity with another's content if the row were
    // replaced in between.
    auto identity = file->fs()->persistent_file_identity(*file);
    if (!identity) return std::unexpected(catalog::map_fact_error(identity.error()));
    ObjectIdentityFact fact_value = QVT_TRY(catalog::map_identity(*identity));
    Bytes read;
    try {
        // The one extra byte tells a file exactly at the bound from a larger one. For class 7 the
        // buffer holds 4097 bytes: a file of 4096 ends with `total` 4096 and is accepted, while
        // any longer file fills the buffer, gives 4097 and is refused below.
        read.resize(*bound + 1);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, std::string(texts.allocation)));
    }
    std::size_t total = 0;
    // A read may return fewer bytes than asked for, so reading goes on at offset `total` until a
    // zero count marks the end of the file or the buffer is full. An empty file leaves `total` at
    // 0 and is a valid, empty result.
    while (total < read.size()) {
        auto count = file->fs()->read_at(*file, total, std::span(read).subspan(total));
        if (!count) return std::unexpected(CheckedFsError::io(std::string(texts.read), count.error()));
        if (*count == 0) break;
        total += *count;
    }
    if (total > *bound) return std::unexpected(namespace_refusal(fact, texts.exceeds));
    read.resize(total);
    // Braced initializers run left to right, so `encode_identity` sees the whole fact before its
    // `identity` is moved out. Reordering the fields of the struct would break this.
    return ObservedNamespaceObjectV1{encode_identity(fact_value), std::move(read), std::move(fact_value.identity)};
}

}  // namespace support

// The bound is inclusive: content of exactly this many bytes is accepted. A class without a case
// here gets no bound at all, and readers must treat that as a refusal, not as unlimited.
std::optional<std::size_t> record_class_bound(std::uint8_t record_class) {
    switch (record_class) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 8: return 16384;
        case 6: return 8192;
        case 7: case 9: return 4096;
        default: return std::nullopt;
    }
}

namespace retain {

// Opens the directory first and then works only from that handle, so the identity compared with
// `expected` belongs to the object that is retained. Nothing on disk is changed, and a failure at
// any step returns no partly filled namespace.
CheckedFsResult<RetainedActionNamespaceV1> retain_action_namespace(const filesystem::FsDirectory& catalog_final,
                                                                   std::string_view name,
                                                                   const DurableObjectIdentityV1& expected,
                                                                   const Digest32& binding) {
    const filesystem::FileSystem& fs = *catalog_final.fs();
    auto directory = fs.open_directory_at(catalog_final, name);
    if (!directory) return std::unexpected(CheckedFsError::io("open admitted action directory", directory.error()));
    ObjectIdentityFact identity = QVT_TRY(persistent_directory_fact(*directory));
    if (identity.identity != expected) {
        return std::unexpected(namespace_refusal("action namespace", "admitted action directory identity changed"));
    }
    // The path component records its parent as well as its name: the catalog's identity, mode and
    // rename domain all come from `catalog_final`. The resulting path has this single component,
    // so it is relative to the catalog and not to the file system root.
    ObjectIdentityFact catalog_identity = QVT_TRY(persistent_directory_fact(catalog_final));
    AsciiComponent component = QVT_TRY(AsciiComponent::parse(name));
    const std::uint8_t mode = QVT_TRY(HostPlatform::parent_mode(catalog_final));
    Bytes domain = QVT_TRY(HostPlatform::rename_domain(catalog_final));
    catalog::CanonicalComponent bound = QVT_TRY(catalog::CanonicalComponent::try_bound(
        std::move(component), mode, std::move(catalog_identity.identity), std::move(catalog_identity.fact),
        std::move(domain)));
    CanonicalPathIdentityV1 path = QVT_TRY(CanonicalPathIdentityV1::make({std::move(bound)}));
    // The caller keeps its own catalog handle, so the namespace needs one that it owns. Without it
    // `revalidate` could not look the name up again.
    auto catalog_copy = fs.clone_directory(catalog_final);
    if (!catalog_copy) {
        return std::unexpected(CheckedFsError::io("retain completed catalog for revalidation", catalog_copy.error()));
    }
    return RetainedActionNamespaceV1(std::string(name), std::move(path), std::move(identity.identity),
                                     std::move(*catalog_copy), std::move(*directory), binding);
}

}  // namespace retain

// Checks three things in turn: the caller's expectation against the retained values, the directory
// the name leads to now, and the retained handle. It is read-only, and its result describes only
// the moment of the call.
CheckedFsResult<void> RetainedActionNamespaceV1::revalidate(const DurableObjectIdentityV1& expected,
                                                            const Digest32& binding) const {
    // This comparison is in memory and comes first, so a caller holding the wrong action is
    // refused before any file access. After it, `expected` and `identity_` are equal, and the
    // checks below may use either.
    if (binding != binding_ || expected != identity_) {
        return std::unexpected(
            namespace_refusal("action namespace", "action directory binding does not match the admitted action"));
    }
    constexpr std::string_view replaced = "retained action directory is no longer the named action directory";
    auto reopened = catalog_.fs()->open_directory_at(catalog_, name_);
    if (!reopened) return std::unexpected(CheckedFsError::io("reopen named action directory", reopened.error()));
    // The name and the handle are checked separately because they can part: if the directory is
    // renamed away and another is made under the old name, the retained handle still has the
    // expected identity, but the reopened one does not.
    if (QVT_TRY(HostPlatform::dir_identity(*reopened)).identity != expected) {
        return std::unexpected(namespace_refusal("action namespace", replaced));
    }
    if (QVT_TRY(HostPlatform::dir_identity(directory_)).identity != expected) {
        return std::unexpected(namespace_refusal("action namespace", replaced));
    }
    return {};
}

CheckedFsResult<ObservedNamespaceObjectV1> RetainedActionNamespaceV1::observe_regular_file(
    const AsciiComponent& name, std::uint8_t record_class, std::string_view fact) const {
    return support::observe_bounded_regular_file(directory_, name.text(), fact, record_class,
                                                 support::namespace_read_texts);
}

// Publishing and retiring follow the same steps; `retire` selects only the texts used in errors.
// Source and destination are both rows of the retained directory. An error after the rename does
// not undo it, so a caller must observe the rows again rather than assume the source is still in
// place.
CheckedFsResult<DurableObjectIdentityV1> RetainedActionNamespaceV1::execute_edge(
    bool retire, const AsciiComponent& source, const AsciiComponent& destination,
    const ObservedNamespaceObjectV1& retained_source, std::uint8_t record_class) const {
    const std::string_view label = retire ? "retire action namespace slot" : "publish action namespace slot";
    const std::string_view flush_text = retire ? "flush action namespace retirement" : "flush action namespace publication";
    const filesystem::FileSystem& fs = *directory_.fs();
    // Here success is the refusal: metadata for the destination means that the slot is taken. Only
    // `NotFound` lets the move go on, since any other error leaves it unknown whether the slot is
    // free.
    if (auto occupied = directory_.entry_metadata(std::filesystem::path(destination.text())); occupied) {
        return std::unexpected(namespace_refusal(label, "namespace destination row is already occupied"));
    } else if (occupied.error().kind() != IoErrorKind::NotFound) {
        return std::unexpected(CheckedFsError::io("observe namespace destination", occupied.error()));
    }
    // `retained_source` may be older than this call, so the row is read again and must agree in
    // identity, encoded identity and bytes. A row rewritten in place keeps its identity but fails
    // on the bytes; a replacement with equal bytes fails on identity.
    const ObservedNamespaceObjectV1 now = QVT_TRY(observe_regular_file(source, record_class, label));
    if (now.identity != retained_source.identity || now.identity_fact != retained_source.identity_fact ||
        now.bytes != retained_source.bytes) {
        return std::unexpected(namespace_refusal(label, "retained namespace source changed before the edge"));
    }
    // The source may come from a run that stopped before flushing it or its entry.
    {
        auto file = directory_.open_file(source.text(), FsOpenMode::Read);
        if (!file) return std::unexpected(CheckedFsError::io("open namespace object no-follow", file.error()));
        if (auto synced = fs.sync_file(*file); !synced) {
            return std::unexpected(CheckedFsError::io("flush namespace source", synced.error()));
        }
    }
    // File content and directory entry are flushed separately, because syncing a file does not by
    // itself make its name durable. Both come before the rename, so that the new name does not
    // become durable ahead of the content it refers to.
    if (auto synced = fs.sync_directory_at(directory_); !synced) {
        return std::unexpected(CheckedFsError::io("flush namespace source row", synced.error()));
    }
    QVT_TRY(publish_verified_no_replace(
        directory_, source.text(), directory_, destination.text(),
        PublicationSource{PublicationSource::File{retained_source.identity_fact, retained_source.bytes}},
        PublicationDestination{PublicationDestination::Plain{}}, label));
    // The destination is read afresh instead of being inferred from the successful rename, and the
    // identity returned is the one seen under the new name.
    const ObservedNamespaceObjectV1 published = QVT_TRY(observe_regular_file(destination, record_class, label));
    if (published.identity_fact != retained_source.identity_fact || published.bytes != retained_source.bytes) {
        return std::unexpected(namespace_refusal(label, "published namespace row is not the retained source object"));
    }
    // The rename is a change to the directory, so it needs its own flush; success is reported only
    // once that flush has succeeded.
    if (auto synced = fs.sync_directory_at(directory_); !synced) {
        return std::unexpected(CheckedFsError::io(std::string(flush_text), synced.error()));
    }
    return published.identity;
}

}  // namespace qvt::checked::provider::namespace_mutation
