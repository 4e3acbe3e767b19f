#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvt::records {

// Where a member's content comes from. The position is the value read from an already parsed
// value; YAML holds the word.
enum class ArtifactSourceKind : std::uint8_t { Git = 0, Archive = 1, Package = 2, Local = 3, Generated = 4 };

inline constexpr std::array<std::string_view, 5> artifact_source_kind_words = {"git", "archive", "package", "local",
                                                                               "generated"};

[[nodiscard]] std::string_view source_kind_word(ArtifactSourceKind kind);
// "Git", "Archive", "Package", "Local", "Generated".
[[nodiscard]] std::string_view source_kind_display_name(ArtifactSourceKind kind);
[[nodiscard]] std::optional<ArtifactSourceKind> source_kind_from_word(std::string_view word);

}  // namespace qvt::records
