#pragma once

// Writing the strict value tree as YAML text: the layout of `emit_document`, every text scalar
// (key or value) quoted where a YAML 1.2 core-schema or a YAML 1.1 reader could take it for
// anything but that text, floats written so that they read back as floats, tags kept, keys of
// any kind. Text written from a value reads back through `parse_strict_yaml` as an equal value.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "yaml/node.hpp"
#include "yaml/value.hpp"

namespace qvt::yaml {

// ".nan", ".inf", "-.inf"; otherwise the shortest text that reads back as the same double, with
// a decimal point ("1.0", "-0.0", "1.5e+300").
[[nodiscard]] std::string float_text(double value);

[[nodiscard]] Node value_to_node(const Value& value);

[[nodiscard]] std::expected<std::string, std::string> emit_value(const Value& root);

// The text `emit_value` writes for a mapping, kept piece by piece with the values each piece was
// written from: every entry of the mapping and, under a plain key, every entry of the non-empty
// mapping it holds. A document rewritten over and over with a few values changed is written
// again only where they changed.
struct EmittedPieces {
    struct Piece {
        Value key;
        Value value;  // the whole value; empty for a split entry, whose children hold its entries
        std::string text;  // the entry's lines; for a split entry only its key's line
        std::vector<Piece> children;  // a split entry's entries, each with its own lines
        bool split = false;
    };
    std::vector<Piece> pieces;
};

struct EmittedDocument {
    std::string text;
    std::shared_ptr<const EmittedPieces> pieces;  // none when the root is not a non-empty mapping
};

// `emit_value(root)`, byte for byte, reusing the text of every piece of `previous` whose key and
// value are equal to the root's.
[[nodiscard]] std::expected<EmittedDocument, std::string> emit_value_reusing(Value root,
                                                                             const EmittedPieces* previous);

}  // namespace qvt::yaml
