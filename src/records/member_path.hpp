#pragma once

// A member repository's path inside the workspace root, held as its normalised text.

#include <span>
#include <string>
#include <string_view>

#include "model/error.hpp"

namespace qvt::records {

class MemberPath {
public:
    // Blank text or a leading "/": "member path must be relative" (PathEscape). Empty and inner
    // "." pieces are dropped; a leading "." component: "member path must not contain '.'
    // components" (PathEscape); any "..": "member path escapes the workspace" (PathEscape); a
    // first component ".qvt" or "qvt.conf": "member path uses a reserved QVT prefix"
    // (PathReserved); a component ".git" in any letter case anywhere: "member path uses the reserved component '.git'"
    // (PathReserved); a control character (C0, DEL, C1) other than a tab anywhere: "member path
    // '{}' holds a control character" (InvalidRequest, the path shown escaped). White space at
    // either end stays part of the path. A tab stays too: earlier versions recorded such paths,
    // and every path read from the records or naming a recorded member is taken this way.
    [[nodiscard]] static model::Result<MemberPath> parse(std::string_view text);
    // A path for a member about to be made: as `parse`, and a tab refused as every other control
    // character is.
    [[nodiscard]] static model::Result<MemberPath> parse_new(std::string_view text);

    [[nodiscard]] const std::string& as_str() const { return text_; }

    friend bool operator==(const MemberPath&, const MemberPath&) = default;

private:
    explicit MemberPath(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] static model::Result<MemberPath> parse_with(std::string_view text, bool tab_kept);
    std::string text_;
};

// ".git" in any letter case: the name Git's own directory answers to on a case-folding filesystem.
[[nodiscard]] bool is_git_directory_name(std::string_view component);

// The first pair (i < j) of equal or nested paths: "member paths '{}' and '{}' collide"
// (PathCollision).
[[nodiscard]] model::Result<void> validate_member_path_set(std::span<const MemberPath> paths);

}  // namespace qvt::records
