// The YAML document reader. Every scalar read is also resolved by the core schema with the
// style and tag it was written with. A document that reads and writes must read back with the
// same shape, tags and values: the writer may quote a scalar the reader saw plain, or spell a
// value another way (an empty null key is written `null`), so styles, positions and the texts
// of scalars that read as the same value are not compared.

#include "check.hpp"

#include "yaml/document.hpp"
#include "yaml/node.hpp"
#include "yaml/scalar.hpp"

#include <optional>
#include <string_view>

namespace {

using qvt::yaml::Node;

std::optional<std::string_view> tag_of(const Node& node) {
    if (node.tag.empty()) {
        return std::nullopt;
    }
    return std::string_view(node.tag);
}

void resolve_scalars(const Node& node) {
    if (node.is_scalar()) {
        (void)qvt::yaml::parse_scalar(node.text, node.style, tag_of(node));
        return;
    }
    for (const Node& item : node.items) {
        resolve_scalars(item);
    }
    for (const auto& [key, value] : node.entries) {
        resolve_scalars(key);
        resolve_scalars(value);
    }
}

bool has_tag(const Node& node) {
    if (!node.tag.empty()) {
        return true;
    }
    for (const Node& item : node.items) {
        if (has_tag(item)) {
            return true;
        }
    }
    for (const auto& [key, value] : node.entries) {
        if (has_tag(key) || has_tag(value)) {
            return true;
        }
    }
    return false;
}

// Scalars that resolve compare by value; one that does not resolve must come back as it was.
bool same_scalar(const Node& a, const Node& b) {
    const auto first = qvt::yaml::parse_scalar(a.text, a.style, tag_of(a));
    const auto second = qvt::yaml::parse_scalar(b.text, b.style, tag_of(b));
    if (first && second) {
        return first->value == second->value && first->merge_key == second->merge_key;
    }
    return !first && !second && a.text == b.text;
}

bool same_shape(const Node& a, const Node& b) {
    if (a.kind != b.kind || a.tag != b.tag || a.items.size() != b.items.size() ||
        a.entries.size() != b.entries.size()) {
        return false;
    }
    if (a.is_scalar() && !same_scalar(a, b)) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same_shape(a.items[i], b.items[i])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!same_shape(a.entries[i].first, b.entries[i].first) ||
            !same_shape(a.entries[i].second, b.entries[i].second)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = qvt::yaml::parse_document(text);
    if (!document) {
        return 0;
    }
    resolve_scalars(*document);
    // An empty plain root (kept as a document by an anchor or a tag) is written verbatim as an
    // empty text, which holds no document; the writers never write such a root.
    if (document->is_scalar() && document->text.empty() && document->style == qvt::yaml::ScalarStyle::Plain) {
        return 0;
    }
    const auto written = qvt::yaml::emit_document(*document);
    // libyaml writes some tags it cannot scan back (a local tag holding a comma, from a %TAG
    // prefix); the writers write no tags, so only untagged documents must read back.
    if (!written || has_tag(*document)) {
        return 0;
    }
    const auto again = qvt::yaml::parse_document(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(same_shape(*document, *again));
    return 0;
}
