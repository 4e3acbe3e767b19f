/*
 * Turns a relative path and an open directory into a fact about one file, working through handles
 * so that a swap on disk shows up as a mismatch. split_relative yields parent names that traverse
 * can walk to a directory handle, and a leaf name that observe_leaf_exact can read under such a
 * handle. A missing parent or a leaf that changed comes back as a value, while a metadata read
 * that fails for another reason comes back as an error. The functions keep no state between calls,
 * and the builders at the end give errors one wording.
 */
#include "checked/observation.hpp"

#include "checked/volume_ways.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::FsLegacyObjectIdentity;
using filesystem::FsMetadata;
using filesystem::FsResult;
using filesystem::IoError;
using filesystem::IoErrorKind;

namespace {

// Both the size of the stack buffer and the upper limit of a single read_at request.
constexpr std::size_t read_chunk = 8192;

}  // namespace

std::string_view standard_identity_text() {
    // The space after each escaped dash matters: a hex escape swallows every hex digit that
    // follows, and the "e" of "ext4" is one.
    return "this filesystem does not expose the persistent file handles and durable filesystem identity that crash "
           "recovery for checked merge artifacts requires; run the workspace on one that does (on Linux any "
           "filesystem answering FS_IOC_GETFSUUID \xE2\x80\x94 ext4, xfs and f2fs do, btrfs, tmpfs and network "
           "mounts do not; a local APFS or HFS+ volume on macOS; a local Windows volume proving open-by-ID support "
           "and nonzero 128-bit file IDs). Run without --filesystem-strict to proceed without crash recovery, or "
           "clear a merge already open with `qvt merge --abort`, which needs no such filesystem unless it must "
           "re-verify checked artifacts \xE2\x80\x94 a preservation bundle, a selected root's manifest and lock, or "
           "the merge's published evidence";
}

std::string escape_identity_text(const std::filesystem::path& workspace) {
    // The command is spliced in mid-sentence, hence the leading space in " with ". An empty path
    // leaves "copy the whole workspace onto a volume", which still reads correctly.
    const std::string copy = workspace.empty() ? std::string() : " with " + AbortVolume::copy_command(workspace);
    return "this filesystem does not expose the persistent file handles that reversing a merge through the checked "
           "boundary requires. One escape works from here: copy the whole workspace" + copy +
           " onto a volume that proves them "
           "(a local APFS or HFS+ volume on macOS; ext4, xfs or f2fs on Linux; a local Windows volume proving "
           "persistent file IDs) and run `qvt merge --abort` there, adding `--preserve` if that was the door that "
           "refused";
}

// An engaged but empty span is a goal of a zero-byte file, which differs from no goal at all.
CheckedArtifactFact goal_fact(std::optional<std::span<const std::uint8_t>> goal) {
    return goal ? CheckedArtifactFact::exact(*goal) : CheckedArtifactFact::missing();
}

bool is_plain_name(std::string_view piece) {
    // Only the exact names "." and ".." are refused among dotted names, so ".git" and "..." pass.
    return !piece.empty() && piece != "." && piece != ".." && piece.find('/') == std::string_view::npos &&
           piece.find('\0') == std::string_view::npos;
}

// For example "./a//b/" gives ".", "a", "b": the empty pieces between the double slash and after
// the last one are dropped. A ".." is kept, for the caller to refuse.
std::vector<std::string> relative_components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        // Without a further slash find returns npos; capping it at the size matters because npos +
        // 1 would wrap start to 0 and the loop would never end.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        // The leading "." is kept so that split_relative refuses "./a" as a noncanonical parent,
        // whereas "a/./b" passes as "a" and "b".
        if (piece == "." && first) {
            out.emplace_back(piece);
        } else if (!piece.empty() && piece != ".") {
            out.emplace_back(piece);
        }
        first = false;
        start = end + 1;
    }
    return out;
}

std::expected<SplitRelative, std::string_view> split_relative(std::string_view path) {
    // Must come before the split: relative_components drops the empty piece in front of the slash,
    // so "/a" would look the same as "a".
    if (path.starts_with('/')) {
        return std::unexpected(std::string_view("path is not workspace-relative"));
    }
    std::vector<std::string> components = relative_components(path);
    // An empty path has no components and is refused here too, which also keeps back() valid.
    if (components.empty() || !is_plain_name(components.back())) {
        return std::unexpected(std::string_view("leaf name is noncanonical"));
    }
    SplitRelative out;
    out.leaf = std::move(components.back());
    components.pop_back();
    for (auto& component : components) {
        if (!is_plain_name(component)) {
            return std::unexpected(std::string_view("parent path is noncanonical"));
        }
        out.parent.push_back(std::move(component));
    }
    return out;
}

FsResult<TraverseOutcome> traverse(const filesystem::FileSystem& fs, const FsDirectory& start,
                                   std::span<const std::string> components) {
    // The walk replaces its current handle at each step, so it works on a duplicate and leaves the
    // caller's handle alone. With no components that duplicate is the result.
    FsDirectory current = QVT_TRY(fs.clone_directory(start));
    for (const std::string& name : components) {
        // Components need not come from split_relative, so each is checked again before it reaches
        // the filesystem; "." or ".." gives Diverged.
        if (!is_plain_name(name)) {
            return TraverseOutcome{TraverseOutcome::Kind::Diverged, std::nullopt};
        }
        auto metadata = fs.metadata_at(current, name);
        if (!metadata) {
            // Absence counts as Missing only at this first look. An entry that vanishes between
            // here and the open below gives Diverged instead.
            if (metadata.error().kind() == IoErrorKind::NotFound) {
                return TraverseOutcome{TraverseOutcome::Kind::Missing, std::nullopt};
            }
            return std::unexpected(metadata.error());
        }
        if (metadata->kind != FsKind::Directory) {
            return TraverseOutcome{TraverseOutcome::Kind::Diverged, std::nullopt};
        }
        auto next = fs.open_directory_at(current, name);
        if (!next) {
            // A refused permission says nothing about what the entry is, so it stays an error;
            // other open failures are taken as the entry having changed since its metadata was
            // read.
            if (next.error().kind() == IoErrorKind::PermissionDenied) {
                return std::unexpected(next.error());
            }
            return TraverseOutcome{TraverseOutcome::Kind::Diverged, std::nullopt};
        }
        // The name may have been pointed at another directory around the open. Descending without
        // this check could continue in a directory that is no longer at that path.
        if (!QVT_TRY(fs.directory_entry_matches(current, name, *next))) {
            return TraverseOutcome{TraverseOutcome::Kind::Diverged, std::nullopt};
        }
        current = std::move(*next);
    }
    return TraverseOutcome{TraverseOutcome::Kind::Reached, std::move(current)};
}

IoError identity_error(const IoError& error) {
    if (error.kind() == IoErrorKind::Unsupported) {
        // Only the text is replaced. The kind stays Unsupported, so callers can still branch on
        // it.
        return IoError::with_message(IoErrorKind::Unsupported, std::string(standard_identity_text()));
    }
    return error;
}

FsResult<FsLegacyObjectIdentity> filesystem_directory_identity(const FsDirectory& dir) {
    auto identity = dir.fs()->legacy_directory_identity(dir);
    if (!identity) {
        return std::unexpected(identity_error(identity.error()));
    }
    return identity;
}

FsResult<FsLegacyObjectIdentity> filesystem_file_identity(const filesystem::FsFile& file) {
    auto identity = file.fs()->legacy_file_identity(file);
    if (!identity) {
        return std::unexpected(identity_error(identity.error()));
    }
    return identity;
}

Result<FsLegacyObjectIdentity> durable_identity(const FsDirectory& dir, std::string_view label, bool escape,
                                                const std::filesystem::path& workspace) {
    auto identity = filesystem_directory_identity(dir);
    if (!identity) {
        // An identity failure of any kind becomes UnsupportedOperation here. The escape text
        // replaces the underlying error, while the other branch appends that error to its message.
        if (escape) {
            return std::unexpected(checked_error(ErrorCode::UnsupportedOperation, label, escape_identity_text(workspace)));
        }
        return std::unexpected(identity_unsupported(label, identity.error()));
    }
    return *identity;
}

namespace {

bool plain_file(const FsMetadata& metadata) { return metadata.kind == FsKind::File && !metadata.executable; }

// Carries no identity, so same_as finds two invalid observations equal whatever lies at the two
// places.
LeafObservation invalid_leaf() { return LeafObservation{std::nullopt, CheckedArtifactFact::invalid()}; }

}  // namespace

// Brackets the read between two sets of checks: metadata, entry binding and length are taken
// before the bytes and again after them. Exact is returned only if both sets agree. Dropping or
// reordering a check would let a file that changed midway be reported as Exact.
Result<LeafObservation> observe_leaf_exact(const filesystem::FileSystem& fs, const FsDirectory& dir,
                                           std::string_view leaf, ErrorCode code, std::string_view label,
                                           bool escape, const std::filesystem::path& workspace) {
    auto first = fs.metadata_at(dir, leaf);
    if (!first) {
        // Missing is reported from this point only. Once the leaf has been seen, its disappearance
        // makes the observation Invalid.
        if (first.error().kind() == IoErrorKind::NotFound) {
            return LeafObservation{std::nullopt, CheckedArtifactFact::missing()};
        }
        return std::unexpected(io_op_error(code, label, "read artifact leaf metadata", first.error()));
    }
    if (!plain_file(*first)) {
        return invalid_leaf();
    }
    auto file = fs.open_file_at(dir, leaf);
    if (!file) {
        const IoErrorKind kind = file.error().kind();
        if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) {
            return invalid_leaf();
        }
        return std::unexpected(io_op_error(code, label, "open artifact no-follow", file.error()));
    }
    auto bound = fs.file_entry_matches(dir, leaf, *file);
    if (!bound) {
        return std::unexpected(io_op_error(code, label, "read opened artifact metadata", bound.error()));
    }
    if (!*bound) {
        return invalid_leaf();
    }
    auto length = fs.file_len(*file);
    if (!length) {
        return std::unexpected(io_op_error(code, label, "read opened artifact metadata", length.error()));
    }
    FsBytes bytes;
    try {
        // The guard keeps the + 1 from wrapping to 0 at the largest length, and the cap keeps the
        // value within size_t.
        const std::uint64_t reserve = *length == std::numeric_limits<std::uint64_t>::max() ? *length : *length + 1;
        // Reserving the whole length up front keeps allocation failure inside this try; the
        // inserts below then fit the capacity.
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reserve, bytes.max_size())));
    } catch (const std::bad_alloc&) {
        return std::unexpected(checked_error(code, label, "read artifact bytes: allocation refused"));
    } catch (const std::length_error&) {
        return std::unexpected(checked_error(code, label, "read artifact bytes: allocation refused"));
    }
    std::array<std::uint8_t, read_chunk> buffer{};
    // A length of 20000 is read as 8192, 8192 and 3616 bytes. Short reads are fine, since the next
    // offset is the number of bytes held so far. An empty file skips the loop and can still be
    // Exact.
    while (bytes.size() < *length) {
        const auto missing = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, *length - bytes.size()));
        auto count = fs.read_at(*file, bytes.size(), std::span(buffer).first(missing));
        if (!count) {
            return std::unexpected(io_op_error(code, label, "read artifact bytes", count.error()));
        }
        // The file ended before its stated length; the size comparison after the loop turns this
        // into Invalid.
        if (*count == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    }
    auto second = fs.metadata_at(dir, leaf);
    if (!second) {
        if (second.error().kind() == IoErrorKind::NotFound) {
            return invalid_leaf();
        }
        return std::unexpected(io_op_error(code, label, "reread artifact leaf metadata", second.error()));
    }
    // Comparing identity as well as length catches a replacement file of the same size.
    if (!plain_file(*second) || second->identity != first->identity || second->len != first->len) {
        return invalid_leaf();
    }
    auto rebound = fs.file_entry_matches(dir, leaf, *file);
    if (!rebound) {
        return std::unexpected(io_op_error(code, label, "rebind artifact leaf", rebound.error()));
    }
    if (!*rebound) {
        return invalid_leaf();
    }
    auto relength = fs.file_len(*file);
    if (!relength) {
        return std::unexpected(io_op_error(code, label, "reread opened artifact metadata", relength.error()));
    }
    // Catches both a file resized through its open handle and a read that stopped early.
    if (*relength != *length || bytes.size() != *length) {
        return invalid_leaf();
    }
    // Taken last, so a volume without identities still reports Missing and Invalid leaves normally
    // and fails only for a leaf that would be Exact. The failure carries UnsupportedOperation, not
    // the caller's code.
    auto identity = filesystem_file_identity(*file);
    if (!identity) {
        if (escape) {
            return std::unexpected(checked_error(ErrorCode::UnsupportedOperation, label, escape_identity_text(workspace)));
        }
        return std::unexpected(identity_unsupported(label, identity.error()));
    }
    return LeafObservation{std::move(*identity), CheckedArtifactFact::exact(std::move(bytes))};
}

ModelError checked_error(ErrorCode code, std::string_view label, std::string_view detail) {
    std::string message = "checked ";
    message.append(label).append(": ").append(detail);
    return ModelError(code, std::move(message));
}

ModelError checked_io_error(ErrorCode code, std::string_view label, const IoError& error) {
    return checked_error(code, label, error.text());
}

// With label "lock" and step "read artifact bytes", the message starts "checked lock: read
// artifact bytes: ".
ModelError io_op_error(ErrorCode code, std::string_view label, std::string_view step, const IoError& error) {
    std::string detail(step);
    detail.append(": ").append(error.text());
    return checked_error(code, label, detail);
}

ModelError identity_unsupported(std::string_view label, const IoError& error) {
    return checked_error(ErrorCode::UnsupportedOperation, label,
                         "durable filesystem identity is unsupported: " + error.text());
}

// Takes no code from the caller: like identity_unsupported, it always reports
// UnsupportedOperation.
ModelError residue_unsupported(std::string_view label, std::string_view what, const IoError& error) {
    std::string detail(what);
    detail.append(" is unsupported: ").append(error.text());
    return checked_error(ErrorCode::UnsupportedOperation, label, detail);
}

}  // namespace qvt::checked
