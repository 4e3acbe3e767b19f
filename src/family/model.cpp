/*
 * Holds the rules for the texts a family is made of: member names, owner tokens and member paths,
 * plus the words its enums are written with. Names, tokens and paths are cut into characters, so
 * that they are judged by code point and a message can quote the offending bytes. A name or token
 * object is made only after all its checks pass, and a refusal carries both a kind and a message.
 * Paths are handled as text alone, without looking at the file system.
 */
#include "base/strings.hpp"
#include "family/model.hpp"

#include <array>
#include <cstdio>

#include "base/utf8.hpp"

namespace qvt::family {
namespace {

struct Char {
    char32_t code = 0;
    // A view into the text given to `characters`, which therefore has to outlive the list.
    std::string_view bytes;
};

// The text as characters; an invalid sequence stands as itself with U+FFFD, so that a refusal
// can still show it.
std::vector<Char> characters(std::string_view text) {
    std::vector<Char> out;
    std::size_t at = 0;
    while (at < text.size()) {
        base::Utf8Sequence seq = base::decode_utf8(text, at);
        // A reported length of 0 counts as one byte, or the loop would never move on.
        std::size_t len = seq.length == 0 ? 1 : seq.length;
        out.push_back({seq.status == base::Utf8Sequence::Status::Valid ? seq.code_point : U'\uFFFD',
                       text.substr(at, len)});
        at += len;
    }
    return out;
}

// Covers the controls below the space, DEL and 0x80 to 0x9F. It must be given code points: a
// single UTF-8 byte in that last range is often just part of a letter.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string escaped_control(char32_t c) {
    switch (c) {
        case 0: return "\\0";
        case U'\t': return "\\t";
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        default: {
            std::array<char, 16> buffer{};
            std::snprintf(buffer.data(), buffer.size(), "\\u{%x}", static_cast<unsigned>(c));
            return buffer.data();
        }
    }
}

// Keeps empty pieces: `a//b` gives `a`, an empty piece and `b`, and an empty text gives one empty
// piece. `normalize` skips them itself.
std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        out.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            return out;
        }
        start = slash + 1;
    }
}


}  // namespace


// The order of the checks picks the message: a leading tab is reported as surrounding whitespace,
// one in the middle as a control character. The empty check must stay first, because `front` and
// `back` need at least one character.
std::expected<MemberName, NameError> MemberName::parse(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(NameError{NameErrorKind::Empty, "a clone name must not be empty"});
    }
    std::vector<Char> chars = characters(text);
    if (is_blank(text)) {
        return std::unexpected(NameError{NameErrorKind::Blank, "a clone name must not be only whitespace"});
    }
    if (base::is_unicode_white_space(chars.front().code) || base::is_unicode_white_space(chars.back().code)) {
        return std::unexpected(NameError{NameErrorKind::SurroundingWhitespace,
                                         "a clone name must not start or end with whitespace"});
    }
    for (const Char& c : chars) {
        if (is_control(c.code)) {
            return std::unexpected(NameError{NameErrorKind::ControlCharacter,
                                             "a clone name must not contain " + escaped_control(c.code)});
        }
    }
    for (const Char& c : chars) {
        if (c.code == U':' || c.code == U'/') {
            return std::unexpected(NameError{NameErrorKind::Separator,
                                             "a clone name must not contain `" + std::string(c.bytes) + "`"});
        }
    }
    for (std::string_view reserved : {".", "..", "root", "HEAD", "origin", "FETCH_HEAD"}) {
        if (text == reserved) {
            return std::unexpected(
                NameError{NameErrorKind::Reserved, "`" + std::string(text) + "` is a reserved name"});
        }
    }
    return MemberName(std::string(text));
}

std::expected<DisposeTarget, NameError> classify_dispose_target(std::string_view text) {
    // `root` has to be recognised first, since `MemberName::parse` refuses it as reserved and the
    // root could then never be chosen.
    if (text == "root") {
        return DisposeTarget{DisposeRoot{}};
    }
    auto name = MemberName::parse(text);
    if (!name) {
        return std::unexpected(std::move(name).error());
    }
    return DisposeTarget{std::move(*name)};
}

std::string RemoteNameCollision::message() const {
    return "`" + name + "` is already a git remote in " + repository;
}

std::optional<RemoteNameCollision> check_name_free_of_remotes(
    const MemberName& name, const std::vector<std::pair<std::string, std::string>>& remotes) {
    // The pairs hold the repository first and the remote second. The first equal remote ends the
    // search, so one collision is reported even when several repositories have that remote.
    for (const auto& [repository, remote] : remotes) {
        if (remote == name.text()) {
            return RemoteNameCollision{name.text(), repository};
        }
    }
    return std::nullopt;
}

// The string is moved from only on success; after a refusal the caller still has its text.
std::expected<OwnerToken, OwnerError> OwnerToken::parse(std::string&& text) {
    if (text.empty()) {
        return std::unexpected(OwnerError{OwnerErrorKind::Empty, "an owner token must not be empty"});
    }
    if (text.size() > max_length) {
        return std::unexpected(OwnerError{OwnerErrorKind::TooLong,
                                          "an owner token is at most " + std::to_string(max_length) +
                                              " bytes; this one is " + std::to_string(text.size())});
    }
    // An invalid byte was decoded as U+FFFD, which is outside the accepted set, so it is refused
    // here too.
    for (const Char& c : characters(text)) {
        bool ok = (c.code >= U'a' && c.code <= U'z') || (c.code >= U'A' && c.code <= U'Z') ||
                  (c.code >= U'0' && c.code <= U'9') || c.code == U'.' || c.code == U'_' || c.code == U':' ||
                  c.code == U'-';
        if (!ok) {
            return std::unexpected(OwnerError{OwnerErrorKind::BadCharacter,
                                              "an owner token accepts only `[A-Za-z0-9._:-]`; `" +
                                                  std::string(c.bytes) + "` is not one of them"});
        }
    }
    return OwnerToken(std::move(text));
}

std::expected<OwnerToken, OwnerError> OwnerToken::parse(std::string_view text) {
    // The explicit copy selects the overload above; passing the view on would call this function
    // again without end.
    return parse(std::string(text));
}

std::string PathError::message() const {
    switch (kind) {
        case PathErrorKind::Empty: return "a member path must not be empty";
        case PathErrorKind::Absolute: return "member path `" + text + "` must be root-relative, not absolute";
        case PathErrorKind::ControlCharacter: return "member path `" + text + "` contains a control character";
        case PathErrorKind::RootItself: return "member path `" + text + "` is the root itself";
        case PathErrorKind::InsideRoot: return "member path `" + text + "` (`" + normal_form + "`) is inside the root";
        case PathErrorKind::ContainsRoot:
            return "member path `" + text + "` (`" + normal_form + "`) contains the root";
        case PathErrorKind::NotNormalised:
            return "member path `" + text + "` is not normalised (`" + normal_form + "`)";
    }
    return {};
}

namespace path {

// Resolves `.`, `..` and repeated slashes, and accepts only a path that climbs out of the root and
// then names something: `../x/../b` gives `../b`, while `a/b` is inside the root, `a/..` is the
// root and `../..` contains it.
std::expected<std::string, PathError> normalize(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(PathError{PathErrorKind::Empty, {}, {}});
    }
    for (const Char& c : characters(text)) {
        if (is_control(c.code)) {
            return std::unexpected(PathError{PathErrorKind::ControlCharacter, std::string(text), {}});
        }
    }
    // Backslashes count as slashes, so `..\b` becomes `../b`. This comes before the absolute test,
    // which would otherwise miss a leading backslash.
    std::string work(text);
    for (char& c : work) {
        if (c == '\\') {
            c = '/';
        }
    }
    // A drive letter with a colon counts as absolute even without a slash after it, as in `C:x`.
    bool drive = work.size() >= 2 && ((work[0] >= 'a' && work[0] <= 'z') || (work[0] >= 'A' && work[0] <= 'Z')) &&
                 work[1] == ':';
    if (work.front() == '/' || drive) {
        return std::unexpected(PathError{PathErrorKind::Absolute, std::string(text), {}});
    }
    std::vector<std::string> stack;
    // Counts the `..` pieces kept, which always sit at the bottom of the stack, so a stack larger
    // than `ups` has a name on top for the next `..` to cancel. In `a/../../b`, `a` is pushed and
    // cancelled, the second `..` is kept, and `../b` remains.
    std::size_t ups = 0;
    for (std::string& piece : split_components(work)) {
        if (piece.empty() || piece == ".") {
            continue;
        }
        if (piece == "..") {
            if (stack.size() > ups) {
                stack.pop_back();
            } else {
                stack.push_back(std::move(piece));
                ++ups;
            }
            continue;
        }
        stack.push_back(std::move(piece));
    }
    if (stack.empty()) {
        return std::unexpected(PathError{PathErrorKind::RootItself, std::string(text), {}});
    }
    if (ups == 0) {
        return std::unexpected(PathError{PathErrorKind::InsideRoot, std::string(text), base::join(stack, "/")});
    }
    if (ups == stack.size()) {
        return std::unexpected(PathError{PathErrorKind::ContainsRoot, std::string(text), base::join(stack, "/")});
    }
    return base::join(stack, "/");
}

// Refuses rather than repairs: `../a/` normalises to `../a`, which differs, so it comes back as
// `NotNormalised` with the normal form for the message. Errors from `normalize` pass through
// unchanged.
std::expected<std::string, PathError> validate(std::string_view text) {
    auto normal = normalize(text);
    if (normal && *normal != text) {
        return std::unexpected(PathError{PathErrorKind::NotNormalised, std::string(text), *normal});
    }
    return normal;
}

// Compares whole pieces, so `../a` and `../ab` are disjoint while `../a` contains `../a/b`. Both
// paths should already be normalised: `../a/` has an extra empty piece and would count as inside
// `../a`.
PathRelation relate(std::string_view first, std::string_view second) {
    std::vector<std::string> a = split_components(first);
    std::vector<std::string> b = split_components(second);
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) {
            return PathRelation::Disjoint;
        }
    }
    if (a.size() == b.size()) {
        return PathRelation::Same;
    }
    return a.size() < b.size() ? PathRelation::Contains : PathRelation::Inside;
}

}  // namespace path

// The words for kind, state and mode are stored in the index. Changing one here without its list
// in `files.cpp` makes newly written files unreadable, and changing both does so to files already
// written.
std::string_view word(MemberKind kind) { return kind == MemberKind::Bare ? "bare" : "checkout"; }

std::string_view word(RowState state) {
    switch (state) {
        case RowState::Creating: return "creating";
        case RowState::Ready: return "ready";
        case RowState::Disposing: return "disposing";
    }
    return {};
}

std::string_view word(CloneMode mode) {
    switch (mode) {
        case CloneMode::Verbatim: return "verbatim";
        case CloneMode::Clean: return "clean";
        case CloneMode::Bare: return "bare";
    }
    return {};
}

std::string_view word(ListState state) {
    switch (state) {
        case ListState::Ready: return "Ready";
        case ListState::Incomplete: return "Incomplete";
        case ListState::InterruptedDisposal: return "InterruptedDisposal";
        case ListState::Missing: return "Missing";
        case ListState::PointerRemoved: return "PointerRemoved";
        case ListState::Mismatched: return "Mismatched";
        case ListState::Malformed: return "Malformed";
        case ListState::Unobserved: return "Unobserved";
    }
    return {};
}

}  // namespace qvt::family
