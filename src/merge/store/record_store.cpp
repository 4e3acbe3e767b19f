#include "merge/store/record_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "checked/entry.hpp"
#include "git/lock_failure.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/name_bounds.hpp"
#include "merge_record/store/paths.hpp"
#include "records/durable_write.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge::store {

namespace paths = merge_record::store;
using model::ErrorCode;
using model::ModelError;

namespace {

// Every two rewrites of this process draw different temporary names; a clash with another
// process's temporary is a retry of the exclusive creation, never an overwrite.
std::atomic<std::uint64_t> store_temp_sequence{0};

ModelError store_refusal(std::string message) { return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)); }

ModelError store_unreadable(std::string message) {
    return ModelError(ErrorCode::MergeRecordUnreadable, std::move(message));
}

// As for an archived record: far above any real record, far below what would exhaust memory
// once decoded.
constexpr std::uint64_t open_record_byte_limit = merge_record::store::archived_record_byte_limit;

ModelError oversized(const std::filesystem::path& path, std::uint64_t bytes) {
    return merge_record::store::oversized_open_record(path, bytes);
}

ModelError invalid_id(std::string_view merge_id) {
    return store_refusal("invalid merge record id '" + base::bounded_operand(merge_id) + "'");
}

model::Result<std::filesystem::path> canonical_root_of(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root) {
    auto canonical = fs.canonical_path(root);
    if (!canonical) {
        return std::unexpected(filesystem::io_error(canonical.error()));
    }
    return std::move(*canonical);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string yaml_error_text(const yaml::StrictYamlError& error) {
    std::string out = "Raw(" + error.detail;
    if (error.line) {
        out += " at line " + std::to_string(*error.line);
        if (error.column) {
            out += ", column " + std::to_string(*error.column);
        }
    }
    return out + ")";
}

std::string header_text(const merge_record::MergeRecordHeader& header) {
    return "schema \"" + header.schema + "\" version " + std::to_string(header.record_schema_version);
}

// The decoder's refusal with its stage, as a developer reads it in a recovery message.
std::string decode_error_text(const merge_record::RecordDecodeError& error) {
    using E = merge_record::RecordDecodeError;
    if (const auto* raw = std::get_if<E::Raw>(&error.value)) {
        return yaml_error_text(raw->error);
    }
    if (const auto* header = std::get_if<E::Header>(&error.value)) {
        if (const auto* malformed = std::get_if<merge_record::HeaderClassificationError::Malformed>(&header->error.value)) {
            return "Header(" + malformed->reason.diagnostic() + ")";
        }
        const auto& unsupported = std::get<merge_record::HeaderClassificationError::Unsupported>(header->error.value);
        return "Header(Unsupported { " + header_text(unsupported.header) + " })";
    }
    if (const auto* body = std::get_if<E::Body>(&error.value)) {
        return "Body { " + header_text(body->header) + ", detail: \"" + body->detail + "\" }";
    }
    if (const auto* validation = std::get_if<E::Validation>(&error.value)) {
        return "Validation { " + header_text(validation->header) + ", error: \"" + validation->error.message() +
               "\" }";
    }
    const auto& unknown = std::get<E::UnknownFields>(error.value);
    return "UnknownFields { " + header_text(unknown.header) + ", error: \"" + unknown.error + "\" }";
}


struct CreatedTemporary {
    std::filesystem::path path;
    std::optional<filesystem::FsFile> file;  // open until written and flushed
};

// A fresh temporary beside the open record, created exclusively.
model::Result<CreatedTemporary> create_store_temporary(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& open_path) {
    if (!open_path.has_parent_path()) {
        return std::unexpected(store_refusal("open record path has no parent"));
    }
    const std::filesystem::path parent = open_path.parent_path();
    if (auto made = fs.create_directories(parent); !made) {
        return std::unexpected(filesystem::io_error(made.error()));
    }
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Names are taken only by temporaries a stopped process left; a directory full of them, or a
    // creation that answers "exists" for every name, ends here rather than in an endless retry.
    constexpr std::uint64_t attempts = 1000;
    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        const std::uint64_t sequence = store_temp_sequence.fetch_add(1);
        std::filesystem::path path = parent / rewrite::temporary_name(open_path, pid, sequence);
        auto file = fs.create_file(path);
        if (file) {
            return CreatedTemporary{std::move(path), std::move(*file)};
        }
        if (file.error().kind() != filesystem::IoErrorKind::AlreadyExists) {
            const std::optional<int> os_error = file.error().os_error();
            if (os_error && (*os_error == EACCES || *os_error == EPERM)) {
                if (auto access = fs.access_writable(parent); access && !access->writable) {
                    return std::unexpected(
                        ModelError(model::ErrorCode::PermissionDenied,
                                   git::unwritable_directory_text(parent.string(), *access,
                                                                  "the directory of the merge's records")));
                }
            }
            return std::unexpected(filesystem::io_error(file.error()));
        }
    }
    return std::unexpected(store_refusal("no free temporary name beside merge record '" + open_path.string() +
                                         "' after " + std::to_string(attempts) + " attempts"));
}

// Removes a temporary this call created; its own failure does not hide the error being reported.
ModelError discard_temporary(const filesystem::FileSystem& fs, const std::filesystem::path& path, ModelError error) {
    (void)fs.remove_file(path);
    return error;
}

// Whether `bytes`, read at `known`'s open path, are the very bytes `known` was read from or
// written as, its root still canonical as it was (`canonical_root`, resolved once per write by
// the caller): decoding them again could only answer `known` itself, so a caller that finds them
// skips the decode. The kept bytes are compared; a snapshot without them is proved by its digest.
// Anything else is for the full decode to judge.
bool same_bytes_under(const std::filesystem::path& canonical_root, const StoredOpenRecord& known,
                      std::span<const std::uint8_t> bytes) {
    if (canonical_root != known.canonical_root) {
        return false;
    }
    if (known.source_bytes) {
        return as_text(bytes) == *known.source_bytes;
    }
    const auto digest = base::sha256(bytes);
    return digest && *digest == known.source_sha256;
}

// The participant rows a rewrite from `from` to `next` leaves exactly as they were, when `from` is a
// snapshot this store wrote (its text is at hand piece by piece) and at least one row is left so:
// their text is `from`'s, and they are neither serialised, walked for unknown fields nor compared
// as YAML again. A row is kept only when its typed value is equal to `from`'s and no unknown field
// lies in it (none in the manifest `from` was written with, none among its extra keys): its text
// is then exactly what writing it again would give. Every other row is written afresh, whatever
// the transition declared it changed.
std::optional<yaml::KeptEntries> unchanged_rows(const StoredOpenRecord& from,
                                                const merge_record::v1::MergeOperationRecordV1& next) {
    if (!from.emitted || from.record.participants.size() != next.participants.size()) {
        return std::nullopt;
    }
    const auto& pieces = from.emitted->pieces;
    const auto written = std::ranges::find_if(pieces, [](const yaml::EmittedPieces::Piece& piece) {
        return piece.key.kind == yaml::ValueKind::String && piece.key.string == "participants";
    });
    if (written == pieces.end() || !written->split || written->children.size() != next.participants.size()) {
        return std::nullopt;
    }
    std::set<std::string_view> with_unknown;
    for (const auto& [locator, value] : from.unknown_fields.entries()) {
        const auto& container = locator.container;
        const auto* field = container.empty() ? nullptr : std::get_if<merge_record::unknown_fields::segment::Field>(&container[0]);
        if (field == nullptr || field->name != "participants") {
            continue;
        }
        const auto* key = container.size() < 2 ? nullptr : std::get_if<merge_record::unknown_fields::segment::Key>(&container[1]);
        if (key == nullptr) {
            return std::nullopt;  // not a place a row is known by: nothing is kept
        }
        with_unknown.insert(key->key);
    }
    yaml::KeptEntries kept{"participants", {}, {}};
    kept.keys.reserve(next.participants.size());
    kept.kept.reserve(next.participants.size());
    bool any = false;
    auto before = from.record.participants.begin();
    for (const auto& [key, row] : next.participants) {
        if (before->first != key) {
            return std::nullopt;
        }
        const bool same = row.extra.empty() && !with_unknown.contains(key) && before->second == row;
        any = any || same;
        kept.keys.push_back(key);
        kept.kept.push_back(same);
        ++before;
    }
    if (!any) {
        return std::nullopt;
    }
    return kept;
}

struct StoreOpenBytes {
    std::filesystem::path canonical_root;
    std::filesystem::path open_path;
    filesystem::FsBytes bytes;
};

// What `read_regular` refuses before it reads: anything but a regular file, a path through a
// symbolic link, a file over the limit. One metadata call answers both the kind and the length.
model::Result<void> regular_unlinked(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (!metadata) {
        return std::unexpected(filesystem::io_error(metadata.error()));
    }
    if (metadata->kind != filesystem::FsKind::File) {
        return std::unexpected(store_unreadable("record path '" + path.string() + "' is not a regular file"));
    }
    auto canonical = fs.canonical_path(path);
    if (!canonical) {
        return std::unexpected(filesystem::io_error(canonical.error()));
    }
    if (*canonical != path) {
        return std::unexpected(store_unreadable("record path '" + path.string() + "' traverses a symbolic link"));
    }
    if (metadata->len > open_record_byte_limit) {
        return std::unexpected(oversized(path, metadata->len));
    }
    return {};
}

// A file read back against the bytes it should hold: the whole file only when it holds others.
struct ReadBack {
    bool same = false;
    filesystem::FsBytes bytes;  // when not the same: every byte read, as `read_regular` gives them
};

// The piece of a file a read back holds at once: small enough to stay in the cache while it is
// compared, large enough that a record of a thousand rows takes a handful of reads.
constexpr std::size_t read_back_chunk = 64 * 1024;

// A buffer for `read_back_chunk` bytes, left unfilled: every byte compared was read first.
std::unique_ptr<std::uint8_t[]> read_back_buffer() {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[read_back_chunk]);
}

// `read_regular` of `path`, judged against `expected` while it is read: the same refusals in the
// same order, the same answer for a file that holds exactly `expected`, but its bytes are never
// gathered in memory, only compared piece by piece in `buffer` (`read_back_chunk` bytes). From the
// first byte that differs, the file is read on to its end and answered whole.
model::Result<ReadBack> read_regular_against(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                             std::string_view expected, std::uint8_t* buffer) {
    QVT_TRY(regular_unlinked(fs, path));
    auto file = fs.open_file(path);
    if (!file) {
        return std::unexpected(filesystem::io_error(file.error()));
    }
    const auto read_into = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> model::Result<std::size_t> {
        while (true) {
            auto count = fs.read_at(*file, offset, into);
            if (count) {
                return *count;
            }
            if (count.error().kind() != filesystem::IoErrorKind::Interrupted) {
                return std::unexpected(filesystem::io_error(count.error()));
            }
        }
    };
    std::uint64_t matched = 0;
    while (true) {
        const std::size_t count = QVT_TRY(read_into(matched, std::span(buffer, read_back_chunk)));
        if (count == 0) {
            if (matched > open_record_byte_limit) {
                return std::unexpected(oversized(path, matched));
            }
            if (matched == expected.size()) {
                return ReadBack{true, {}};
            }
            const auto* begin = reinterpret_cast<const std::uint8_t*>(expected.data());
            return ReadBack{false, filesystem::FsBytes(begin, begin + matched)};
        }
        if (count > expected.size() - matched || std::memcmp(buffer, expected.data() + matched, count) != 0) {
            const auto* begin = reinterpret_cast<const std::uint8_t*>(expected.data());
            filesystem::FsBytes bytes;
            bytes.reserve(std::max<std::size_t>(matched + count, expected.size()) + 1);
            bytes.assign(begin, begin + matched);
            bytes.insert(bytes.end(), buffer, buffer + count);
            while (true) {
                if (bytes.size() == bytes.capacity()) {
                    bytes.reserve(bytes.capacity() * 2);
                }
                const std::size_t filled = bytes.size();
                bytes.resize(bytes.capacity());
                auto more = read_into(filled, std::span(bytes).subspan(filled));
                if (!more) {
                    return std::unexpected(std::move(more).error());
                }
                bytes.resize(filled + *more);
                if (*more == 0) {
                    break;
                }
            }
            if (bytes.size() > open_record_byte_limit) {
                return std::unexpected(oversized(path, bytes.size()));
            }
            return ReadBack{false, std::move(bytes)};
        }
        matched += count;
    }
}

// The bytes of the open record of `merge_id` under the canonical form of `root`.
model::Result<StoreOpenBytes> read_store_open_bytes(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    std::string_view merge_id);

}  // namespace

namespace rewrite {

model::Result<filesystem::FsBytes> read_regular(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    QVT_TRY(regular_unlinked(fs, path));
    auto bytes = fs.read(path);
    if (!bytes) {
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    if (bytes->size() > open_record_byte_limit) {  // grew after its size was asked
        return std::unexpected(oversized(path, bytes->size()));
    }
    return std::move(*bytes);
}

model::Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto kind = fs.kind(path);
    if (kind) {
        return true;
    }
    if (kind.error().kind() == filesystem::IoErrorKind::NotFound) {
        return false;
    }
    return std::unexpected(filesystem::io_error(kind.error()));
}

std::string temporary_name(const std::filesystem::path& open_path, std::uint32_t pid, std::uint64_t sequence) {
    const std::string ending =
        ".yaml" + paths::temporary_stamp(pid, sequence) + std::string(paths::rewrite_temporary_ending);
    std::string stem = open_path.stem().string();
    // A record an earlier build opened under an identifier too long for its temporaries (a start
    // now refuses such an identifier) is still rewritten, so that a command can end it: its
    // temporary carries as much of the record's name as fits. The stamp alone keeps it unique.
    const std::size_t room = paths::file_name_byte_limit - ending.size();
    if (stem.size() > room) {
        stem.resize(room);
    }
    return stem + ending;
}

}  // namespace rewrite

namespace {

model::Result<StoreOpenBytes> read_store_open_bytes(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    std::string_view merge_id) {
    if (!paths::is_valid_merge_id(merge_id)) {
        return std::unexpected(invalid_id(merge_id));
    }
    StoreOpenBytes read;
    read.canonical_root = QVT_TRY(canonical_root_of(fs, root));
    read.open_path = paths::open_path(read.canonical_root, merge_id);
    read.bytes = QVT_TRY(rewrite::read_regular(fs, read.open_path));
    return read;
}

}  // namespace

namespace {

// `from_open_bytes_in` with the root already resolved to `canonical_root`.
model::Result<StoredOpenRecord> from_open_bytes_under(std::filesystem::path canonical_root,
                                                      const std::filesystem::path& open_path,
                                                      std::span<const std::uint8_t> bytes) {
    if (!open_path.has_parent_path() || open_path.parent_path() != paths::merge_directory(canonical_root)) {
        return std::unexpected(store_unreadable("v1 record is not at its canonical open location"));
    }
    auto decoded = merge_record::decode_production_v1(as_text(bytes));
    if (!decoded) {
        return std::unexpected(store_unreadable("v1 decode failed: " + decode_error_text(decoded.error())));
    }
    if (open_path.stem().string() != decoded->record.merge_id) {
        return std::unexpected(store_unreadable("v1 record id does not match its file name"));
    }
    const auto digest = base::sha256(bytes);
    if (!digest) {
        return std::unexpected(ModelError(ErrorCode::InternalError, "SHA-256 of the merge record failed"));
    }
    StoredOpenRecord snapshot;
    snapshot.record = std::move(decoded->record);
    snapshot.canonical_root = std::move(canonical_root);
    snapshot.open_path = open_path;
    snapshot.unknown_fields = std::move(decoded->unknown_fields);
    snapshot.source_sha256 = *digest;
    snapshot.source_bytes = std::make_shared<const std::string>(as_text(bytes));
    return snapshot;
}

}  // namespace

namespace {

// `open_path` read again under `canonical_root` (both resolved by the caller) to prove it still holds
// `known`: nothing when it holds the very bytes `known` was read from or written as, at the same
// path under the same canonical root (decoding them again could only answer `known` itself), else
// the snapshot decoded from what it holds, for the caller to judge. The kept bytes are compared as
// the file is read, in `buffer`; a snapshot without them is proved by its digest.
model::Result<std::optional<StoredOpenRecord>> read_again(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& canonical_root,
                                                          const std::filesystem::path& open_path,
                                                          const StoredOpenRecord& known, std::uint8_t* buffer) {
    const bool same_place = open_path == known.open_path && canonical_root == known.canonical_root;
    if (same_place && known.source_bytes) {
        ReadBack current = QVT_TRY(read_regular_against(fs, open_path, *known.source_bytes, buffer));
        if (current.same) {
            return std::nullopt;
        }
        return QVT_TRY(from_open_bytes_under(canonical_root, open_path, current.bytes));
    }
    const filesystem::FsBytes bytes = QVT_TRY(rewrite::read_regular(fs, open_path));
    if (same_place && same_bytes_under(canonical_root, known, bytes)) {
        return std::nullopt;
    }
    return QVT_TRY(from_open_bytes_under(canonical_root, open_path, bytes));
}

}  // namespace

model::Result<StoredOpenRecord> from_open_bytes_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                   const std::filesystem::path& open_path,
                                                   std::span<const std::uint8_t> bytes) {
    return from_open_bytes_under(QVT_TRY(canonical_root_of(fs, root)), open_path, bytes);
}

model::Result<StoredOpenRecord> CheckedV1Store::create_open(const OpenRecordWriteLease& lease,
                                                            const std::filesystem::path& root,
                                                            const merge_record::v1::MergeOperationRecordV1& record) const {
    if (!paths::is_valid_merge_id(record.merge_id)) {
        return std::unexpected(invalid_id(record.merge_id));
    }
    const std::filesystem::path canonical_root = QVT_TRY(canonical_root_of(*fs_, root));
    const std::filesystem::path open_path = paths::open_path(canonical_root, record.merge_id);
    if (QVT_TRY(rewrite::path_exists(*fs_, open_path))) {
        return std::unexpected(store_refusal("merge record '" + record.merge_id + "' already exists"));
    }
    auto text = merge_record::v1::render_record(record);
    if (!text) {
        return std::unexpected(ModelError(ErrorCode::InternalError, std::move(text).error()));
    }
    // The bytes are judged by the reader every later command uses before they are written: a
    // record that reader refuses would block the workspace until someone deletes it by hand.
    if (auto readable = from_open_bytes_under(canonical_root, open_path, as_bytes(*text)); !readable) {
        return std::unexpected(ModelError(ErrorCode::InternalError, "merge record '" + record.merge_id +
                                                                        "' was not written: it would not read back: " +
                                                                        readable.error().message()));
    } else if (!(readable->record == record)) {
        return std::unexpected(ModelError(ErrorCode::InternalError, "merge record '" + record.merge_id +
                                                                        "' was not written: it would read back as "
                                                                        "another record"));
    }
    const std::string relative = std::string(paths::merge_directory_name) + "/" + record.merge_id + ".yaml";
    QVT_TRY(checked::create_merge_store_record(*fs_, canonical_root, relative, as_bytes(*text), decision_));
    const filesystem::FsBytes bytes = QVT_TRY(rewrite::read_regular(*fs_, open_path));
    StoredOpenRecord snapshot = QVT_TRY(from_open_bytes_in(*fs_, canonical_root, open_path, bytes));
    if (!(snapshot.record == record)) {
        return std::unexpected(store_refusal("checked v1 published record differs from the created record"));
    }
    if (!lease.covers(snapshot)) {
        return std::unexpected(store_refusal("checked v1 creation is outside its lease"));
    }
    return snapshot;
}

model::Result<StoredOpenRecord> CheckedV1Store::load_open(const std::filesystem::path& root,
                                                          std::string_view merge_id) const {
    const StoreOpenBytes read = QVT_TRY(read_store_open_bytes(*fs_, root, merge_id));
    return from_open_bytes_in(*fs_, read.canonical_root, read.open_path, read.bytes);
}

model::Result<void> CheckedV1Store::reload_unchanged(StoredOpenRecord& snapshot) const {
    const std::string_view merge_id = snapshot.record.merge_id;
    if (!paths::is_valid_merge_id(merge_id)) {
        return std::unexpected(invalid_id(merge_id));
    }
    const std::filesystem::path canonical_root = QVT_TRY(canonical_root_of(*fs_, snapshot.canonical_root));
    const std::filesystem::path open_path = paths::open_path(canonical_root, merge_id);
    auto fresh = QVT_TRY(read_again(*fs_, canonical_root, open_path, snapshot, read_back_buffer().get()));
    if (!fresh) {
        return {};
    }
    if (!fresh->same_source_as(snapshot)) {
        return std::unexpected(store_refusal("checked v1 source bytes changed across physical execution"));
    }
    snapshot = std::move(*fresh);
    return {};
}

model::Result<StoredOpenRecord> CheckedV1Store::commit(const OpenRecordWriteLease& lease, const StoredOpenRecord& from,
                                                       PreparedOpenRewrite rewrite) const {
    if (!lease.covers(from) || rewrite.source_sha256 != from.source_sha256 || !rewrite.footprint) {
        return std::unexpected(store_refusal("checked v1 rewrite does not match its lease or source digest"));
    }
    const filesystem::FileSystem& fs = *fs_;
    // The root is resolved once for the whole write; the source, the temporary and the published
    // bytes are all judged under that one resolution.
    const std::filesystem::path canonical_root = QVT_TRY(canonical_root_of(fs, from.canonical_root));
    // One buffer serves the three read-backs below.
    const auto buffer = read_back_buffer();
    if (auto current = QVT_TRY(read_again(fs, canonical_root, from.open_path, from, buffer.get()));
        current && !current->same_source_as(from)) {
        return std::unexpected(store_refusal("checked v1 source bytes changed before commit"));
    }
    QVT_TRY(rewrite.footprint->verify_known_diff(from, rewrite.next));
    // Only the pieces whose values differ from the snapshot's are written again; the text is the
    // whole document's all the same. The rows kept as they were are left out of the tree the
    // unknown fields are put back into, which holds none of theirs.
    std::optional<yaml::EmittedDocument> emitted;
    std::optional<merge_record::unknown_fields::UnknownFieldManifest> manifest;
    if (const std::optional<yaml::KeptEntries> kept = unchanged_rows(from, rewrite.next)) {
        yaml::Value value = rewrite.next.serialize_without(kept->kept);
        manifest = QVT_TRY(rewrite.footprint->overlay_unknown(from, value));
        if (auto keeping = yaml::emit_value_keeping(std::move(value), *from.emitted, *kept)) {
            emitted = std::move(*keeping);
        }
    }
    if (!emitted) {
        yaml::Value value = rewrite.next.serialize();
        manifest = QVT_TRY(rewrite.footprint->overlay_unknown(from, value));
        auto whole = yaml::emit_value_reusing(std::move(value), from.emitted.get());
        if (!whole) {
            return std::unexpected(ModelError(ErrorCode::InternalError, std::move(whole).error()));
        }
        emitted = std::move(*whole);
    }
    // What was written is known exactly: every read-back below is a comparison with it, and the
    // snapshot the caller goes on from is made from it, with its one digest.
    StoredOpenRecord written;
    written.canonical_root = canonical_root;
    written.open_path = from.open_path;
    written.unknown_fields = std::move(*manifest);
    const auto digest = base::sha256(as_bytes(emitted->text));
    if (!digest) {
        return std::unexpected(ModelError(ErrorCode::InternalError, "SHA-256 of the merge record failed"));
    }
    written.source_sha256 = *digest;
    written.source_bytes = std::make_shared<const std::string>(std::move(emitted->text));
    written.emitted = std::move(emitted->pieces);
    const std::string& text = *written.source_bytes;

    // What a rewrite killed before its rename left beside the records goes with the next one; best
    // effort, as it stands in the way of nothing.
    static_cast<void>(records::durable_write::remove_stale_temporaries(
        fs, from.open_path.parent_path(), [](std::string_view entry) -> std::optional<base::ProcessMark> {
            const std::optional<std::uint32_t> writer = paths::rewrite_temporary_writer(entry);
            return writer ? std::optional(base::ProcessMark{static_cast<long>(*writer), std::nullopt}) : std::nullopt;
        }));
    CreatedTemporary temporary = QVT_TRY(create_store_temporary(fs, from.open_path));
    {
        auto written_bytes = fs.write_all(*temporary.file, as_bytes(text));
        if (written_bytes) {
            written_bytes = fs.sync_file(*temporary.file);
        }
        temporary.file.reset();  // closed before it is read back or renamed
        if (!written_bytes) {
            return std::unexpected(discard_temporary(fs, temporary.path, filesystem::io_error(written_bytes.error())));
        }
    }
    auto candidate = read_regular_against(fs, temporary.path, text, buffer.get());
    if (!candidate) {
        return std::unexpected(discard_temporary(fs, temporary.path, std::move(candidate).error()));
    }
    if (!candidate->same) {
        return std::unexpected(
            discard_temporary(fs, temporary.path, store_refusal("checked v1 temporary bytes changed after serialization")));
    }

    if (auto renamed = fs.rename(temporary.path, from.open_path, false); !renamed) {
        return std::unexpected(discard_temporary(fs, temporary.path, filesystem::io_error(renamed.error())));
    }
    if (auto synced = fs.sync_directory(from.open_path.parent_path()); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    if (!QVT_TRY(read_regular_against(fs, from.open_path, text, buffer.get())).same) {
        return std::unexpected(store_refusal("checked v1 published bytes differ from the synced temporary"));
    }
    written.record = std::move(rewrite.next);
    return written;
}

}  // namespace qvt::merge::store
