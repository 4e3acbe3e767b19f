#include "model/attribution.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace qvt::model {
namespace {

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`. Texts reaching the
// validators come from the CBOR reader, which refuses invalid UTF-8; a stray byte is taken as
// itself so that nothing here can run past the end.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const base::Utf8Sequence sequence = base::decode_utf8(text, pos);
    if (sequence.status != base::Utf8Sequence::Status::Valid) {
        return static_cast<unsigned char>(text[pos++]);
    }
    pos += sequence.length;
    return sequence.code_point;
}

std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> points;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        points.emplace_back(start, next_code_point(text, pos));
    }
    return points;
}

template <typename Pred>
std::string_view trim_if(std::string_view text, Pred strip) {
    const auto points = code_points(text);
    std::size_t first = 0;
    while (first < points.size() && strip(points[first].second)) {
        ++first;
    }
    std::size_t last = points.size();
    while (last > first && strip(points[last - 1].second)) {
        --last;
    }
    if (first == last) {
        return {};
    }
    const std::size_t begin = points[first].first;
    const std::size_t end = last < points.size() ? points[last].first : text.size();
    return text.substr(begin, end - begin);
}

Result<void> require_not_blank(std::string_view label, std::string_view value) {
    if (trim_unicode_white_space(value).empty()) {
        return fail(ErrorCode::InvalidRequest, std::string(label) + " must not be empty");
    }
    return {};
}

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
    for (const auto& [offset, c] : code_points(value)) {
        if (c == '<' || c == '>' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return fail(ErrorCode::InvalidRequest,
                        std::string(label) + " contains characters Git signatures cannot represent");
        }
    }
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
    if (timezone_offset_minutes && (*timezone_offset_minutes < -1440 || *timezone_offset_minutes > 1440)) {
        return fail(ErrorCode::InvalidRequest, "git identity timezone offset is out of range");
    }
    return {};
}

Result<void> OperationAttribution::validate() const {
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
