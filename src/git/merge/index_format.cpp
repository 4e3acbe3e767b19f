// The index is parsed in one pass over bytes held in memory; the cursor stops at the checksum
// trailer, so no field can be read out of it.

#include "git/merge/index_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "base/sha1.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "filesystem/filesystem.hpp"

namespace qvt::git::merge::index_format {
namespace {

// Answering `std::unexpected` instead of a `Result` lets this one helper end functions whose value
// types differ.
std::unexpected<model::ModelError> index_refusal(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

// Ten 32-bit fields that come before the object name; `read_entry` keeps only the mode, at bytes
// 24 to 27.
constexpr std::size_t kFixedEntryFields = 40;
// Fixed fields, the smallest object name, flags and one path byte with its NUL, padded.
constexpr std::size_t kSmallestEntry = 62;

// Big-endian reader over borrowed bytes. The spans it hands out point into the caller's buffer, so
// they stay valid only as long as that buffer. `position_` must never pass `end_`: `remaining`
// subtracts unsigned values and would wrap to a huge count.
class IndexCursor {
public:
    IndexCursor(std::span<const std::uint8_t> bytes, std::size_t end) : bytes_(bytes), end_(end) {}

    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] std::size_t remaining() const { return end_ - position_; }
    [[nodiscard]] bool at_end() const { return position_ >= end_; }

    Result<std::span<const std::uint8_t>> take(std::size_t count) {
        // Comparing `count` with what is left, rather than adding it to the position, cannot
        // overflow on a huge stored size. A refused take leaves the position where it was.
        if (remaining() < count) {
            return index_refusal("Git index framing is truncated");
        }
        auto out = bytes_.subspan(position_, count);
        position_ += count;
        return out;
    }
    Result<std::uint16_t> u16() {
        auto b = QVT_TRY(take(2));
        return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    }
    Result<std::uint32_t> u32() {
        auto b = QVT_TRY(take(4));
        // Each byte is widened before its shift; a plain byte would be promoted to signed `int`,
        // and a high first byte would be shifted into the sign.
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
               std::uint32_t{b[3]};
    }
    // The bytes before the next `delimiter`, which is consumed.
    Result<std::span<const std::uint8_t>> until(std::uint8_t delimiter) {
        const auto rest = bytes_.subspan(position_, remaining());
        const auto found = std::find(rest.begin(), rest.end(), delimiter);
        if (found == rest.end()) {
            return index_refusal("Git index delimiter is missing");
        }
        const auto length = static_cast<std::size_t>(found - rest.begin());
        auto out = rest.subspan(0, length);
        // The extra one steps over the delimiter, so an empty field still moves the cursor
        // forward.
        position_ += length + 1;
        return out;
    }
    // The prefix length of a version 4 path: Git's offset encoding, where each continuation
    // adds one before shifting so that every value has exactly one encoding.
    Result<std::uint64_t> varint() {
        auto first = QVT_TRY(take(1));
        std::uint8_t byte = first[0];
        std::uint64_t value = byte & 0x7f;
        while ((byte & 0x80) != 0) {
            if (value == std::numeric_limits<std::uint64_t>::max()) {
                return index_refusal("version 4 index varint overflows");
            }
            // Example: bytes 0x80 0x00 start at 0, become 1 here, then 1 << 7 = 128. Without the
            // increment they would read as 0, the same as the single byte 0x00.
            value += 1;
            auto next = QVT_TRY(take(1));
            byte = next[0];
            value = (value << 7) | (byte & 0x7f);
        }
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t end_;
    std::size_t position_ = 0;
};

std::string bytes_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Accepts relative paths with no empty, "." or ".." component. "a//b" and "a/" both fail because
// each yields an empty component.
bool canonical_index_path(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        // Tested only after the component was checked, so the last one is judged like the others.
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// Octal modes of a regular file, an executable file, a symbolic link and a submodule commit. A
// directory entry, as a sparse index holds, is not among them.
bool canonical_index_mode(std::uint32_t mode) {
    return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000;
}

// Extensions that Git writes only because a setting asked for them; the refusal names it so
// that the user knows what to turn off.
std::string_view extension_setting(std::string_view signature) {
    if (signature == "UNTR") {
        return "core.untrackedCache";
    }
    if (signature == "FSMN") {
        return "core.fsmonitor";
    }
    if (signature == "link") {
        return "core.splitIndex";
    }
    if (signature == "sdir") {
        return "index.sparse";
    }
    if (signature == "EOIE") {
        return "index.recordEndOfIndexEntries or index.threads";
    }
    if (signature == "IEOT") {
        return "index.recordOffsetTable or index.threads";
    }
    // Empty means no known setting; `unsupported_extension` then leaves the hint out of its
    // message.
    return {};
}

std::unexpected<model::ModelError> unsupported_extension(std::span<const std::uint8_t> signature) {
    // The signature is four arbitrary bytes from the file, so it is made valid UTF-8 before it
    // goes into a message.
    const auto text = base::lossy_utf8_by_sequence(bytes_text(signature));
    std::string message = "Git index extension '" + text + "' is unsupported";
    if (const auto setting = extension_setting(text); !setting.empty()) {
        message += " (Git writes it when " + std::string(setting) + " is set)";
    }
    return index_refusal(std::move(message));
}

// Reads an optional sign and decimal digits into 32 bits: "-1" gives magnitude 1, then -1. An
// empty text, a lone sign or any other character is refused.
Result<std::int32_t> cache_tree_decimal(std::span<const std::uint8_t> bytes) {
    const auto text = bytes_text(bytes);
    if (!base::valid_utf8(text)) {
        return index_refusal("cache-tree count is not ASCII");
    }
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return index_refusal("cache-tree count is invalid");
    }
    std::int64_t magnitude = 0;
    for (const char c : digits) {
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text
        // is. The extra one leaves room for -2147483648, whose magnitude is one above the positive
        // maximum.
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return index_refusal("cache-tree count is invalid");
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Catches +2147483648, the one positive value that the bound in the loop lets through.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return index_refusal("cache-tree count is invalid");
    }
    return static_cast<std::int32_t>(value);
}

// The subtree count steers only the walk in `parse_cache_tree`, so it is kept beside the node and
// not in the result.
struct ParsedTreeNode {
    CacheTreeNode node;
    std::int32_t subtrees = 0;
};

// Reads one node: name up to NUL, entry count up to a space, subtree count up to a newline, then
// the object name if there is one. A null `parent` marks the root, while an empty `parent` string
// marks a child of the root.
Result<ParsedTreeNode> parse_tree_node(IndexCursor& cursor, const std::string* parent, std::size_t hash_size) {
    const auto name = bytes_text(QVT_TRY(cursor.until(0)));
    const bool root = parent == nullptr;
    // The root has no name, and any other node names exactly one directory level, since its full
    // path is built from its parent's.
    if (root ? !name.empty() : (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")) {
        return index_refusal("cache-tree node path is noncanonical");
    }
    const auto entries_text = QVT_TRY(cursor.until(' '));
    const auto entries = QVT_TRY(cache_tree_decimal(entries_text));
    if (entries < -1) {
        return index_refusal("cache-tree entry count is invalid");
    }
    const auto subtrees_text = QVT_TRY(cursor.until('\n'));
    const auto subtrees = QVT_TRY(cache_tree_decimal(subtrees_text));
    if (subtrees < 0) {
        return index_refusal("cache-tree subtree count is invalid");
    }
    // An invalidated node (-1) stores no object name; taking one here would swallow the start of
    // the next node.
    if (entries >= 0) {
        QVT_TRY(cursor.take(hash_size));
    }
    ParsedTreeNode parsed;
    // `root` is tested first, so a null `parent` is never dereferenced. Below the root, "src"
    // stays "src"; "git" under "src" becomes "src/git".
    parsed.node.path = root || parent->empty() ? name : *parent + "/" + name;
    parsed.node.entry_count = entries;
    parsed.subtrees = subtrees;
    return parsed;
}

bool trailer_matches(std::span<const std::uint8_t> content, std::span<const std::uint8_t> trailer, IndexHash hash) {
    if (hash == IndexHash::Sha256) {
        // A digest that could not be computed counts as a mismatch, so the index is refused.
        const auto digest = base::sha256(content);
        return digest && std::equal(digest->begin(), digest->end(), trailer.begin(), trailer.end());
    }
    const auto digest = base::sha1(content);
    return digest && std::equal(digest->begin(), digest->end(), trailer.begin(), trailer.end());
}

Result<RawEntry> read_entry(IndexCursor& cursor, std::uint32_t version, std::size_t hash_size,
                            const std::string& previous) {
    // Padding is counted from the entry's first byte, not from the start of the file.
    const auto start = cursor.position();
    const auto fixed = QVT_TRY(cursor.take(kFixedEntryFields));
    RawEntry entry;
    entry.mode = (std::uint32_t{fixed[24]} << 24) | (std::uint32_t{fixed[25]} << 16) |
                 (std::uint32_t{fixed[26]} << 8) | std::uint32_t{fixed[27]};
    entry.oid = base::hex_lower(QVT_TRY(cursor.take(hash_size)));
    entry.flags = QVT_TRY(cursor.u16());
    // Bit 14 announces a second 16-bit flag word, which must be consumed before the path or the
    // path would begin two bytes early.
    if ((entry.flags & 0x4000) != 0) {
        if (version == 2) {
            return index_refusal("version 2 index has extended flags");
        }
        entry.extended_flags = QVT_TRY(cursor.u16());
    }
    entry.stage = static_cast<std::uint8_t>((entry.flags >> 12) & 0x3);
    if (version == 4) {
        const auto strip = QVT_TRY(cursor.varint());
        // The strip count drops bytes from the end of the previous path: after "src/a.cpp", 5 and
        // "b.cpp" give "src/b.cpp". The first entry follows an empty path, so only 0 passes for
        // it.
        if (strip > previous.size()) {
            return index_refusal("version 4 index path prefix is invalid");
        }
        entry.path = previous.substr(0, previous.size() - static_cast<std::size_t>(strip));
        entry.path += bytes_text(QVT_TRY(cursor.until(0)));
    } else {
        entry.path = bytes_text(QVT_TRY(cursor.until(0)));
        const auto consumed = cursor.position() - start;
        // The path's NUL is already counted. With SHA-1, a 5-byte path takes 40 + 20 + 2 + 5 + 1 =
        // 68 bytes, so 4 zero bytes follow to reach 72. Version 4 entries have no padding.
        if (consumed % 8 != 0) {
            const auto padding = QVT_TRY(cursor.take(8 - consumed % 8));
            if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
                return index_refusal("Git index entry padding is not zero");
            }
        }
    }
    return entry;
}

// What an entry must be once the index is known not to be split: a split index stores entries
// that replace shared ones without their names, which only the shared index completes.
Result<void> validate_entry(const RawEntry& entry) {
    const std::size_t name_length = entry.flags & 0x0fff;
    // The length field has 12 bits and saturates: a path of 5000 bytes must carry 4095.
    if (name_length != std::min<std::size_t>(entry.path.size(), 0x0fff)) {
        return index_refusal("Git index path length flag does not match");
    }
    // Flags above 0x3fff have bit 14 or 15 set, so extended and assume-valid entries are refused
    // along with nonzero stages.
    if (!canonical_index_path(entry.path) || entry.stage != 0 || entry.flags > 0x3fff || entry.extended_flags != 0 ||
        !canonical_index_mode(entry.mode)) {
        return index_refusal("Git index contains a conflicted, flagged, or noncanonical entry");
    }
    return {};
}

// Both spans are views into the bytes given to `parse`, and are used only during that call.
struct IndexExtension {
    std::span<const std::uint8_t> signature;
    std::span<const std::uint8_t> payload;
};

}  // namespace

Result<std::vector<CacheTreeNode>> parse_cache_tree(std::span<const std::uint8_t> payload, IndexHash hash) {
    // The enumerator's value is the digest length in bytes, so this cast relies on 20 and 32
    // staying as they are.
    const auto hash_size = static_cast<std::size_t>(hash);
    IndexCursor cursor(payload, payload.size());
    std::vector<CacheTreeNode> nodes;
    auto root = QVT_TRY(parse_tree_node(cursor, nullptr, hash_size));
    // An explicit stack keeps a deeply nested payload from exhausting the call stack; the
    // frames hold each open node's path and how many of its subtrees are still to come.
    std::vector<std::pair<std::string, std::int32_t>> open{{root.node.path, root.subtrees}};
    nodes.push_back(std::move(root.node));
    while (!open.empty()) {
        // The node on top has had all its subtrees read, so the walk returns to its parent.
        if (open.back().second == 0) {
            open.pop_back();
            continue;
        }
        // Counted down before the child is pushed, because afterwards `back()` is the child's own
        // frame.
        open.back().second -= 1;
        const std::string parent = open.back().first;
        auto child = QVT_TRY(parse_tree_node(cursor, &parent, hash_size));
        // The path is copied into the frame before the next line moves the node away.
        open.emplace_back(child.node.path, child.subtrees);
        nodes.push_back(std::move(child.node));
    }
    if (!cursor.at_end()) {
        return index_refusal("cache-tree payload has trailing bytes");
    }
    return nodes;
}

Result<RawIndex> parse(std::span<const std::uint8_t> bytes, IndexHash hash) {
    const auto hash_size = static_cast<std::size_t>(hash);
    // 12 header bytes (signature, version, entry count) plus the checksum; this also makes the
    // `first` and `last` calls below valid.
    if (bytes.size() < 12 + hash_size) {
        return index_refusal("Git index is truncated");
    }
    const auto content = bytes.first(bytes.size() - hash_size);
    // Verified before any field is read, so a damaged file is reported as a checksum mismatch and
    // not as some odd framing error.
    if (!trailer_matches(content, bytes.last(hash_size), hash)) {
        return index_refusal("Git index trailer checksum does not match");
    }
    IndexCursor cursor(bytes, content.size());
    if (bytes_text(QVT_TRY(cursor.take(4))) != "DIRC") {
        return index_refusal("Git index signature is not DIRC");
    }
    RawIndex index;
    index.version = QVT_TRY(cursor.u32());
    if (index.version < 2 || index.version > 4) {
        return index_refusal("Git index version " + std::to_string(index.version) + " is unsupported");
    }
    const auto count = QVT_TRY(cursor.u32());
    // `count` is only the file's claim. The reservation is capped by the bytes left: with 620
    // left, at most 10 entries are reserved, even if the count says four billion.
    index.entries.reserve(std::min<std::size_t>(count, cursor.remaining() / kSmallestEntry));
    // The entries are framed first and judged only once the extensions are known, so that a
    // split index is refused as such rather than for the nameless entries it holds.
    std::string previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto entry = QVT_TRY(read_entry(cursor, index.version, hash_size, previous));
        // Copied before the entry is moved into the list; the next version 4 path is built on it.
        previous = entry.path;
        index.entries.push_back(std::move(entry));
    }
    std::vector<IndexExtension> extensions;
    while (!cursor.at_end()) {
        const auto signature = QVT_TRY(cursor.take(4));
        const auto size = QVT_TRY(cursor.u32());
        extensions.push_back({signature, QVT_TRY(cursor.take(size))});
    }
    for (const IndexExtension& extension : extensions) {
        if (bytes_text(extension.signature) == "link") {
            return unsupported_extension(extension.signature);
        }
    }
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        QVT_TRY(validate_entry(index.entries[i]));
        // Strict order also rules out two entries with the same path.
        if (i > 0 && !(index.entries[i - 1].path < index.entries[i].path)) {
            return index_refusal("Git index entries are not strictly ordered");
        }
    }
    bool resolve_undo_seen = false;
    for (const IndexExtension& extension : extensions) {
        const auto name = bytes_text(extension.signature);
        // A second "TREE" or "REUC" fails its condition and falls through to the refusal, like an
        // unknown signature.
        if (name == "TREE" && !index.cache_tree) {
            index.cache_tree = QVT_TRY(parse_cache_tree(extension.payload, hash));
        } else if (name == "REUC" && !resolve_undo_seen) {
            // Git keeps the resolve-undo record after a resolved conflict is committed; it
            // describes no entry of the index, so it is read past.
            resolve_undo_seen = true;
        } else {
            return unsupported_extension(extension.signature);
        }
    }
    return index;
}

Result<RawIndex> read(const filesystem::FileSystem& file_system, git_repository* repository) {
    const std::filesystem::path index_path = std::filesystem::path(git_repository_path(repository)) / "index";
    auto bytes = file_system.read(index_path);
    if (!bytes) {
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    // libgit2 1.5 opens SHA-1 repositories only.
    return parse(*bytes, IndexHash::Sha1);
}

Result<void> require_managed_tree_invalidation(const RawIndex& index, const std::vector<std::string>& managed_paths) {
    // Without a cache tree there are no stale tree names to find, and without managed paths
    // nothing was rewritten.
    if (!index.cache_tree || managed_paths.empty()) {
        return {};
    }
    for (const auto& node : *index.cache_tree) {
        const bool concerned =
            node.path.empty() || std::any_of(managed_paths.begin(), managed_paths.end(), [&](const std::string& p) {
                // The separator test keeps "src/git" from matching "src/gitk/a". A node whose path
                // equals a managed path counts too, and the root always does.
                return p == node.path || (p.size() > node.path.size() && p.starts_with(node.path) &&
                                          p[node.path.size()] == '/');
            });
        if (concerned && node.entry_count != -1) {
            return index_refusal("cache-tree root or managed ancestor was not invalidated");
        }
    }
    return {};
}

}  // namespace qvt::git::merge::index_format
