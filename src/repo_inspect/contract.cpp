/*
 * Gives the repository inspection types their text forms, together with checked construction of
 * object ids and equality of layout hazards. Most of the code turns a variant or an enum into a
 * string in one of two styles: short text for messages, or a structured dump with type names,
 * field names and quoted strings. Larger dumps are assembled from the dumps of their parts, so
 * changing one changes those that contain it. Object ids are built from raw bytes or hex only
 * after the length has been checked against the format.
 */
#include "repo_inspect/contract.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/strings.hpp"
#include "repo_inspect/detail/text.hpp"
#include "repo_inspect/paths.hpp"

namespace qvt::repo_inspect {

namespace {

using base::debug_quoted;
using detail::Overloaded;

// Quotes the path in its stored spelling, without normalizing it first.
std::string quoted_path(const std::filesystem::path& path) {
    return debug_quoted(path.native());
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return paths::same_path(a, b);
}

}  // namespace

// Whatever is not Sha1 counts as Sha256, here and in byte_length, so a third format would need
// both changed.
std::string_view debug_text(ObjectFormat format) {
    return format == ObjectFormat::Sha1 ? "Sha1" : "Sha256";
}

std::size_t byte_length(ObjectFormat format) {
    return format == ObjectFormat::Sha1 ? 20 : 32;
}

// Lengths are given in bytes, not hex digits: 64 digits offered for Sha1 read "object id length 32
// does not match Sha1 (20 bytes)".
std::string ObjectIdError::display() const {
    return std::visit(Overloaded{
                          [](const Length& length) {
                              return "object id length " + std::to_string(length.actual) + " does not match " +
                                     std::string(debug_text(length.format)) + " (" +
                                     std::to_string(length.expected) + " bytes)";
                          },
                          [](const InvalidHex& invalid) { return "invalid hex object id: " + invalid.text; },
                      },
                      value);
}

std::expected<ObjectId, ObjectIdError> ObjectId::from_bytes(ObjectFormat format, std::span<const std::uint8_t> bytes) {
    // The length must match exactly; nothing is padded or cut. The bytes are copied below, so the
    // span need not outlive the call.
    if (bytes.size() != byte_length(format)) {
        return std::unexpected(ObjectIdError{ObjectIdError::Length{format, byte_length(format), bytes.size()}});
    }
    return ObjectId(format, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<ObjectId, ObjectIdError> ObjectId::parse_hex(ObjectFormat format, std::string_view text) {
    const std::size_t expected = byte_length(format);
    // Past this test the text has exactly 40 or 64 characters, so each substr(position, 2) below
    // yields two of them and pair[1] exists.
    if (text.size() != expected * 2) {
        // An odd length reports its halved length, rounded down.
        return std::unexpected(ObjectIdError{ObjectIdError::Length{format, expected, text.size() / 2}});
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    for (std::size_t position = 0; position < text.size(); position += 2) {
        const std::string_view pair = text.substr(position, 2);
        // A pair that cuts through a multi-byte character is not valid UTF-8 and gets this
        // message, while a whole two-byte character passes here and is turned down as a digit
        // below.
        if (!base::valid_utf8(pair)) {
            return std::unexpected(ObjectIdError{ObjectIdError::InvalidHex{"non-ascii hex"}});
        }
        const std::optional<std::uint8_t> high = base::hex_digit_value(pair[0]);
        const std::optional<std::uint8_t> low = base::hex_digit_value(pair[1]);
        if (!high || !low) {
            return std::unexpected(ObjectIdError{ObjectIdError::InvalidHex{"invalid digit found in string"}});
        }
        // The first digit is the upper half: "a7" gives 10 << 4 = 160, and 160 | 7 = 167.
        bytes.push_back(static_cast<std::uint8_t>((*high << 4) | *low));
    }
    return ObjectId(format, std::move(bytes));
}

std::string ObjectId::to_hex() const {
    return base::hex_lower(bytes_);
}

// The format in front tells ids of different formats apart, as in "Sha1:" followed by 40 digits.
std::string ObjectId::debug() const {
    return std::string(debug_text(format_)) + ":" + to_hex();
}

// The root has no id and shows as a fixed word. A member whose id is "@root" would look the same
// here, but debug keeps the two cases apart.
std::string RepoKey::display() const {
    if (const Member* key = std::get_if<Member>(&value)) {
        return key->id;
    }
    return "@root";
}

std::string RepoKey::debug() const {
    if (const Member* key = std::get_if<Member>(&value)) {
        return "Member { id: " + debug_quoted(key->id) + " }";
    }
    return "Root";
}

// std::visit needs the same return type from each lambda, so Head wraps its literal in std::string
// to match the concatenations. A new alternative needs a lambda of its own here.
std::string RootSource::debug() const {
    return std::visit(
        Overloaded{
            [](const Ref& s) { return "Ref { name: " + debug_quoted(s.name) + " }"; },
            [](const Head&) { return std::string("Head"); },
            [](const Reflog& s) {
                return "Reflog { reference: " + debug_quoted(s.reference) + ", index: " + std::to_string(s.index) + " }";
            },
            [](const Stash& s) { return "Stash { index: " + std::to_string(s.index) + " }"; },
            [](const AnnotatedTag& s) { return "AnnotatedTag { name: " + debug_quoted(s.name) + " }"; },
            [](const CoordinationRecord& s) {
                return "CoordinationRecord { record: " + debug_quoted(s.record) + ", object: " + debug_quoted(s.object) +
                       " }";
            },
            [](const Other& s) { return "Other { detail: " + debug_quoted(s.detail) + " }"; },
        },
        value);
}

std::string ProtectedRoot::debug() const {
    return "ProtectedRoot { id: " + id.debug() + ", source: " + source.debug() + " }";
}

// Without a default label, compilers can warn when an enumerator is left out of the switch. The
// return after it serves only values outside the listed ones, for instance from a cast.
std::string_view debug_text(UnknownKind kind) {
    switch (kind) {
        case UnknownKind::Unreadable: return "Unreadable";
        case UnknownKind::UnsupportedIndexFlag: return "UnsupportedIndexFlag";
        case UnknownKind::UnsupportedLayout: return "UnsupportedLayout";
        case UnknownKind::UnsupportedEvidence: return "UnsupportedEvidence";
        case UnknownKind::LimitExceeded: return "LimitExceeded";
        case UnknownKind::Unimplemented: return "Unimplemented";
        case UnknownKind::Cancelled: return "Cancelled";
    }
    return "Unreadable";
}

std::string UnknownReason::debug() const {
    // An absent path prints None and a present but empty one still prints Some, so the two stay
    // distinct in the output.
    const std::string shown_path = path ? "Some(" + debug_quoted(*path) + ")" : std::string("None");
    return "UnknownReason { kind: " + std::string(debug_text(kind)) + ", path: " + shown_path +
           ", detail: " + debug_quoted(detail) + " }";
}

// The cases about one object name its id in full hex, while a store error passes its message
// through unchanged.
std::string ReadError::display() const {
    return std::visit(Overloaded{
                          [](const Missing& e) { return "object " + e.id.to_hex() + " is missing"; },
                          [](const TooLarge& e) {
                              return "object " + e.id.to_hex() + " (" + std::to_string(e.size) +
                                     " bytes) exceeds the read limit " + std::to_string(e.limit);
                          },
                          [](const Corrupt& e) { return "object " + e.id.to_hex() + " is corrupt: " + e.detail; },
                          [](const Store& e) { return e.message; },
                          [](const Unimplemented& e) { return e.operation + " is not implemented"; },
                      },
                      value);
}

std::string_view debug_text(WorkKind kind) {
    switch (kind) {
        case WorkKind::Staged: return "Staged";
        case WorkKind::Unstaged: return "Unstaged";
        case WorkKind::Untracked: return "Untracked";
        case WorkKind::Ignored: return "Ignored";
        case WorkKind::Conflict: return "Conflict";
        case WorkKind::ModeChange: return "ModeChange";
        case WorkKind::LinkChange: return "LinkChange";
        case WorkKind::Renamed: return "Renamed";
        case WorkKind::Deleted: return "Deleted";
    }
    return "Staged";
}

// The fallback is also the name of a real enumerator, so the text "Other" does not show which of
// the two it came from.
std::string_view debug_text(SuppressionFlag flag) {
    switch (flag) {
        case SuppressionFlag::AssumeUnchanged: return "AssumeUnchanged";
        case SuppressionFlag::SkipWorktree: return "SkipWorktree";
        case SuppressionFlag::Other: return "Other";
    }
    return "Other";
}

// Paths appear here as stored, while operator== compares them through paths::same_path, so this
// text serves for showing hazards and not for deciding whether two are equal.
std::string LayoutHazard::text() const {
    return std::visit(
        Overloaded{
            [](const GitFile& h) { return "GitFile { path: " + quoted_path(h.path) + " }"; },
            [](const ExternalCommonDir& h) { return "ExternalCommonDir { path: " + quoted_path(h.path) + " }"; },
            [](const Alternates& h) { return "Alternates { path: " + quoted_path(h.path) + " }"; },
            [](const EscapingMetadataLink& h) {
                return "EscapingMetadataLink { path: " + quoted_path(h.path) + ", target: " + quoted_path(h.target) +
                       " }";
            },
            [](const EscapingConfig& h) {
                return "EscapingConfig { key: " + debug_quoted(h.key) + ", value: " + debug_quoted(h.value) + " }";
            },
            [](const UnresolvableConfig& h) {
                return "UnresolvableConfig { key: " + debug_quoted(h.key) + ", detail: " + debug_quoted(h.detail) + " }";
            },
            [](const PartialClone& h) { return "PartialClone { detail: " + debug_quoted(h.detail) + " }"; },
            [](const EnvironmentOverride& h) {
                return "EnvironmentOverride { variable: " + debug_quoted(h.variable) + " }";
            },
        },
        value);
}

// The config scan merges neighbouring hazards with this operator, so a looser rule here would drop
// findings there.
bool operator==(const LayoutHazard& a, const LayoutHazard& b) {
    // Must come before the visit, since std::get<T> throws when b holds another alternative.
    if (a.value.index() != b.value.index()) {
        return false;
    }
    return std::visit(
        [&b](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(b.value);
            // This branch has to precede the next one, because a metadata link has a path too. The
            // next branch would ignore its target, and two links at one path with different
            // targets would count as equal.
            if constexpr (std::is_same_v<T, LayoutHazard::EscapingMetadataLink>) {
                return same_components(left.path, right.path) && same_components(left.target, right.target);
            } else if constexpr (requires { left.path; }) {
                return same_components(left.path, right.path);
            } else {
                return left == right;
            }
        },
        a.value);
}

// The separator goes before each item except the first, so an empty list gives "[]" and two
// hazards give "[A, B]".
std::string hazards_text(const std::vector<LayoutHazard>& hazards) {
    std::string out = "[";
    for (std::size_t i = 0; i < hazards.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += hazards[i].text();
    }
    return out + "]";
}

// Only the unsupported layout case embeds structured hazard text; the others read as plain
// messages built from a path or an operation name.
std::string LayoutError::message() const {
    return std::visit(Overloaded{
                          [](const NotRepository& e) { return detail::path_display(e.path) + " is not a repository"; },
                          [](const UnsupportedLayout& e) {
                              return detail::path_display(e.path) + " has an unsupported layout: " +
                                     hazards_text(e.hazards);
                          },
                          [](const Unreadable& e) { return detail::path_display(e.path) + ": " + e.detail; },
                          [](const Unimplemented& e) { return e.operation + " is not implemented"; },
                      },
                      value);
}

}  // namespace qvt::repo_inspect
