/*
 * Turns text into a value tree in two steps: the YAML parser builds a node tree, and a recursive
 * walk converts it bottom-up. The first failure, from the parser or from a scalar, ends the walk
 * and is returned as it stands, with no partial tree.
 */
#include "json/json.hpp"

#include <optional>

#include "yaml/document.hpp"
#include "yaml/scalar.hpp"

namespace qvt::json {

namespace {

std::expected<yaml::Value, std::string> to_value(const yaml::Node& node) {
    // An empty tag counts as none. A scalar needs its tag while its text is being resolved; a
    // sequence or mapping is wrapped in it only after its children are converted.
    std::optional<std::string_view> tag;
    if (!node.tag.empty()) {
        tag = node.tag;
    }
    switch (node.kind) {
        case yaml::NodeKind::Scalar: {
            auto resolved = yaml::parse_scalar(node.text, node.style, tag);
            if (!resolved) {
                return std::unexpected(std::move(resolved).error());
            }
            return std::move(resolved->value);
        }
        case yaml::NodeKind::Sequence: {
            yaml::Value sequence = yaml::Value::sequence();
            for (const yaml::Node& item : node.items) {
                auto value = to_value(item);
                if (!value) {
                    return value;
                }
                sequence.items.push_back(std::move(*value));
            }
            return yaml::tagged_value(std::move(sequence), tag);
        }
        case yaml::NodeKind::Mapping: {
            yaml::Value mapping = yaml::Value::mapping();
            for (const auto& [key_node, value_node] : node.entries) {
                auto key = to_value(key_node);
                if (!key) {
                    return key;
                }
                auto value = to_value(value_node);
                if (!value) {
                    return value;
                }
                // Pairs are appended in document order without comparing keys, and a key may be
                // any kind of value.
                mapping.entries.emplace_back(std::move(*key), std::move(*value));
            }
            return yaml::tagged_value(std::move(mapping), tag);
        }
    }
    return std::unexpected(std::string("unknown YAML node"));
}

}  // namespace

std::expected<yaml::Value, std::string> read_value(std::string_view text) {
    auto node = yaml::parse_document(text);
    if (!node) {
        return std::unexpected(std::move(node).error());
    }
    return to_value(*node);
}

}  // namespace qvt::json
