#include "yaml/value_writer.hpp"

#include <charconv>
#include <cmath>
#include <new>

#include "yaml/document.hpp"

namespace qvt::yaml {

std::string float_text(double value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-.inf" : ".inf";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Without a decimal point the text is an integer to every reader, and a YAML 1.1 reader
    // takes an exponent only after one.
    const auto exponent = text.find('e');
    const auto mantissa = text.substr(0, exponent);
    if (mantissa.find('.') == std::string::npos) {
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
}

Node value_to_node(const Value& value) {
    switch (value.kind) {
        case ValueKind::Null:
            return Node::null();
        case ValueKind::Boolean:
            return Node::boolean(value.boolean);
        case ValueKind::Unsigned:
            return Node::plain(std::to_string(value.unsigned_value));
        case ValueKind::Signed:
            return Node::plain(std::to_string(value.signed_value));
        case ValueKind::Float:
            return Node::plain(float_text(value.float_value));
        case ValueKind::String:
            return Node::string(value.string);
        case ValueKind::Sequence: {
            Node node = Node::sequence();
            node.items.reserve(value.items.size());
            for (const Value& item : value.items) {
                node.items.push_back(value_to_node(item));
            }
            return node;
        }
        case ValueKind::Mapping: {
            Node node = Node::mapping();
            node.entries.reserve(value.entries.size());
            for (const auto& [key, item] : value.entries) {
                node.entries.emplace_back(value_to_node(key), value_to_node(item));
            }
            return node;
        }
        case ValueKind::Tagged: {
            Node node = value.items.empty() ? Node::null() : value_to_node(value.items.front());
            node.tag = value.string;
            return node;
        }
    }
    return Node::null();
}

std::expected<std::string, std::string> emit_value(const Value& root) try {
    return emit_document(value_to_node(root));
} catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
}

}  // namespace qvt::yaml
