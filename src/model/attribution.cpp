/*
 * Checks actors and Git identities field by field and returns the first failure, with the field's
 * label in the message. All text scanning goes through next_code_point, so trimming and character
 * checks work on code points, not bytes. The validators judge the text without changing it: a
 * value with blanks at its ends passes and keeps them.
 */
#include "model/attribution.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace qvt::model {
namespace {

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`. Texts reaching the
// validators come from the CBOR reader, which refuses invalid UTF-8; a stray byte is taken as
// itself so that nothing here can run past the end.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    // The caller must pass a position inside the text. Each call advances by at least one byte,
    // which is what ends the loops below.
    const base::Utf8Sequence sequence = base::decode_utf8(text, pos);
    if (sequence.status != base::Utf8Sequence::Status::Valid) {
        return static_cast<unsigned char>(text[pos++]);
    }
    pos += sequence.length;
    return sequence.code_point;
}

// One forward pass: the text from its first kept code point to the end of its last one.
template <typename Pred>
std::string_view trim_if(std::string_view text, Pred strip) {
    std::optional<std::size_t> begin;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (!strip(next_code_point(text, pos))) {
            // The first kept code point fixes the start, while the end moves on with each later
            // one. For "  ab c " the start is 2 and the end 6, giving "ab c" with its inner blank.
            begin = begin.value_or(start);
            end = pos;
        }
    }
    // No start means everything was stripped, and an empty view is returned.
    return begin ? text.substr(*begin, end - *begin) : std::string_view{};
}

Result<void> require_not_blank(std::string_view label, std::string_view value) {
    if (trim_unicode_white_space(value).empty()) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must not be empty");
    }
    return {};
}

// An absent value passes, but one that is present and blank is refused.
Result<void> require_absent_or_not_blank(std::string_view label, const std::optional<std::string>& value) {
    return value ? require_not_blank(label, std::string_view(*value)) : Result<void>{};
}

}  // namespace

bool is_git_signature_edge_character(char32_t c) {
    return c <= 0x20 || c == '"' || c == '\'' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' ||
           c == '\\';
}

std::string_view trim_unicode_white_space(std::string_view text) { return trim_if(text, base::is_unicode_white_space); }

Result<void> validate_git_identity_field(std::string_view label, std::string_view value) {
    QVT_TRY(require_not_blank(label, value));
    for (std::size_t pos = 0; pos < value.size();) {
        const char32_t c = next_code_point(value, pos);
        // Covers the control characters below U+0020 and those from U+007F to U+009F; comparing
        // code points keeps the bytes inside a longer UTF-8 sequence from being mistaken for the
        // latter.
        if (c == '<' || c == '>' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return fail(ErrorCode::InvalidRequest,
                        std::string(label) + " contains characters Git signatures cannot represent");
        }
    }
    // Catches values made only of edge characters: ";:" is neither blank nor forbidden above, yet
    // nothing of it would be left.
    if (trim_if(value, is_git_signature_edge_character).empty()) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " does not contain a Git signature value");
    }
    return {};
}

Result<void> OperationActor::validate() const {
    QVT_TRY(require_not_blank("actor.actor_id", actor_id));
    QVT_TRY(require_absent_or_not_blank("actor.display_name", display_name));
    QVT_TRY(require_absent_or_not_blank("actor.email", email));
    return require_absent_or_not_blank("actor.authority", authority);
}

Result<void> GitObjectIdentity::validate() const {
    QVT_TRY(validate_git_identity_field("git_identity.name", name));
    QVT_TRY(validate_git_identity_field("git_identity.email", email));
    // The offset is in minutes and both ends are allowed, so 1440 (24 hours) passes and 1441 does
    // not; an absent offset is accepted.
    if (timezone_offset_minutes && (*timezone_offset_minutes < -1440 || *timezone_offset_minutes > 1440)) {
        return fail(ErrorCode::InvalidRequest, "git identity timezone offset is out of range");
    }
    return {};
}

Result<void> OperationAttribution::validate() const {
    // Absent parts are skipped, so an attribution with no fields set is valid.
    if (actor) {
        QVT_TRY(actor->validate());
    }
    if (git_author) {
        QVT_TRY(git_author->validate());
    }
    if (git_committer) {
        QVT_TRY(git_committer->validate());
    }
    return require_absent_or_not_blank("credential_ref", credential_ref);
}

}  // namespace qvt::model
