/*
 * Converts source kinds to and from text by position, so the enum values and both word arrays must
 * keep the same order. Lookup is exact: "local" gives Local, while "LOCAL" gives nullopt.
 */
#include "records/source_kind.hpp"

namespace qvt::records {

std::string_view source_kind_word(ArtifactSourceKind kind) {
    return artifact_source_kind_words[static_cast<std::size_t>(kind)];
}

std::string_view source_kind_display_name(ArtifactSourceKind kind) {
    static constexpr std::array<std::string_view, 5> names = {"Git", "Archive", "Package", "Local", "Generated"};
    return names[static_cast<std::size_t>(kind)];
}

std::optional<ArtifactSourceKind> source_kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < artifact_source_kind_words.size(); ++i) {
        if (artifact_source_kind_words[i] == word) {
            return static_cast<ArtifactSourceKind>(i);
        }
    }
    return std::nullopt;
}

}  // namespace qvt::records
