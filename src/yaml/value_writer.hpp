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
        // A split entry's entries, each with its own lines; shared, so that a rewrite keeping an
        // entry as it was holds it without copying its value or its text.
        std::vector<std::shared_ptr<const Piece>> children;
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

// The entries of one split top-level mapping of `previous` that a caller knows to be unchanged,
// by place: the document written is the one whose entry `key` holds, in order, the children named
// by `keys`, where `kept[i]` takes the i-th child of `previous`'s entry as it was (neither its value
// nor its text is looked at again) and every other child is the next entry of the root's mapping
// at `key`, written afresh.
struct KeptEntries {
    std::string key;
    std::vector<std::string> keys;  // every child's key, in document order
    std::vector<bool> kept;         // by place, as `keys`
};

// `emit_value_reusing` of the document described, the kept children taken from `previous`. A
// description that does not fit `previous` or the root (a kept child under another key or place,
// an entry left over or missing, `key` not a split entry) is an error and nothing is written: the
// caller writes the whole document instead.
[[nodiscard]] std::expected<EmittedDocument, std::string> emit_value_keeping(Value root,
                                                                             const EmittedPieces& previous,
                                                                             const KeptEntries& kept);

}  // namespace qvt::yaml
