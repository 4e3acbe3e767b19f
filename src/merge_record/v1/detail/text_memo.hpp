#pragma once

// The texts a v1 record carries (baseline manifest and lock, the accepted metadata and lock, the
// publication candidate's lock and marker) are the same bytes at every transition of a merge,
// and the validation passes read each of them, parsed or hashed, at every transition. Parsing and
// hashing are functions of the bytes alone, so each thread keeps the answers for the last few
// distinct texts it saw, found again only by comparing the whole text byte for byte: a text that
// differs in any byte is parsed and hashed afresh and can never borrow another text's answer.
// Only answers are kept, never a refusal: a text that does not parse is parsed again each time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"

namespace qvt::merge_record::v1::detail {

// The last `Capacity` distinct texts and what `parse` made of each; the oldest goes first.
// Answers are shared, so one a caller still holds outlives its eviction.
template <typename T, std::size_t Capacity>
class TextMemo {
public:
    // `parse(text)` answers an optional-like value; none is not kept and answers null.
    template <typename Parse>
    [[nodiscard]] std::shared_ptr<const T> get(std::string_view text, Parse&& parse) {
        for (const Entry& entry : entries_) {
            if (entry.text == text) {
                return entry.value;
            }
        }
        auto parsed = std::forward<Parse>(parse)(text);
        if (!parsed) {
            return nullptr;
        }
        auto value = std::make_shared<const T>(std::move(*parsed));
        if (entries_.size() == Capacity) {
            entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{std::string(text), value});
        return value;
    }

private:
    struct Entry {
        std::string text;
        std::shared_ptr<const T> value;
    };
    std::vector<Entry> entries_;
};

// Lowercase hexadecimal SHA-256 of the text; none only when no digest can be computed.
[[nodiscard]] std::optional<std::string> text_sha256(std::string_view text);

// The artifacts parsed from the exact text; null when the text does not parse.
[[nodiscard]] std::shared_ptr<const records::ManifestArtifact> parsed_manifest(std::string_view text);
[[nodiscard]] std::shared_ptr<const records::LockArtifact> parsed_lock(std::string_view text);
[[nodiscard]] std::shared_ptr<const records::MarkerArtifact> parsed_marker(std::string_view text);

}  // namespace qvt::merge_record::v1::detail
