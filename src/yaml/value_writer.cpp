/*
 * Writes value trees as YAML text, either whole or entry by entry with lines reused from an
 * earlier document. The whole path converts the tree to nodes and emits them once. The piecewise
 * path, `emit_pieces`, matches each root entry with its earlier piece and has `emit_entry` or
 * `emit_entry_keeping` produce a new one; a split piece holds its key's line and one child piece
 * per nested entry. The text is the pieces joined in order, so each must hold just the lines its
 * entry has in the full document. The pieces are returned beside the text, to be passed in as
 * `previous` for the next write.
 */
#include "yaml/value_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <utility>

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
    // Without an exponent `find` gives `npos`, and the mantissa is the whole text.
    const auto mantissa = text.substr(0, exponent);
    if (mantissa.find('.') == std::string::npos) {
        // The point goes in ahead of the exponent: "2" becomes "2.0" and "1e+30" becomes
        // "1.0e+30".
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
            // A tag is no node of its own: the wrapped value becomes the node and the tag is set
            // on it. With nothing wrapped, the tag sits on a null.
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

namespace {

using Piece = EmittedPieces::Piece;

// A key whose line is "<key>:" in every emitter state: short, ASCII letters and "_" only, no
// reader's special word. Only under such a key are the entries of a mapping written one by one.
bool plain_key(const Value& key) {
    // A key such as `rows_v2` fails on its digit; `emit_entry` then writes its mapping whole,
    // while `emit_entry_keeping` refuses it.
    return key.kind == ValueKind::String && !key.string.empty() && key.string.size() < 64 &&
           std::all_of(key.string.begin(), key.string.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }) &&
           !needs_quotes(key.string);
}

// The lines of one entry of a mapping at the document's top level.
std::expected<std::string, std::string> entry_text(const Value& key, const Value& value) {
    // A document of this one entry stands in for its place among the others, which works because a
    // top-level entry's lines do not depend on its neighbours.
    Value one = Value::mapping();
    one.entries.emplace_back(key, value);
    return emit_value(one);
}

// The lines of the entry `child` of the mapping under `head`'s key, one level in: the document
// holding only that entry, without its first line.
std::expected<std::string, std::string> child_text(const std::string& head, const Value& key, const Value& child_key,
                                                   const Value& child) {
    Value inner = Value::mapping();
    inner.entries.emplace_back(child_key, child);
    auto text = entry_text(key, inner);
    if (!text) {
        return text;
    }
    // For the key `rows` the head is "rows:\n", and what follows it is the child's own lines. If
    // the text began otherwise, cutting off the head's length would remove part of the child.
    if (!text->starts_with(head)) {
        return std::unexpected(std::string("a nested entry was not written under its key's line"));
    }
    return text->substr(head.size());
}

const Piece* previous_piece(const std::vector<Piece>* previous, std::size_t index, const Value& key) {
    if (previous == nullptr) {
        return nullptr;
    }
    // An entry that kept its place is found here without a search.
    if (index < previous->size() && (*previous)[index].key == key) {
        return &(*previous)[index];
    }
    // An entry added or removed further up shifts the later ones. If `b` was at 1 and `x` now
    // stands before it, `b` is at 2 and is found by its key here.
    for (const Piece& piece : *previous) {
        if (piece.key == key) {
            return &piece;
        }
    }
    return nullptr;
}

// `before`'s lines when it holds the same child at the same place; the children of a mapping are
// matched by place alone, as a rewritten record keeps its rows in order.
std::expected<std::string, std::string> child_lines(const std::string& head, const Value& key, const Value& child_key,
                                                    const Value& child, const Piece* before) {
    // A mismatch costs a fresh write and nothing else: after a child is inserted at the front, the
    // later ones no longer line up and are written again.
    if (before != nullptr && before->key == child_key && before->value == child) {
        return before->text;
    }
    return child_text(head, key, child_key, child);
}

std::expected<Piece, std::string> emit_whole(Value key, Value value, const Piece* before) {
    // A split piece must not be reused here: its `text` is only the key's line and its `value` is
    // left null, so an entry that has since become null would match it.
    if (before != nullptr && !before->split && before->value == value) {
        return Piece{std::move(key), std::move(value), before->text, {}, false};
    }
    auto text = entry_text(key, value);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    return Piece{std::move(key), std::move(value), std::move(*text), {}, false};
}

std::expected<Piece, std::string> emit_entry(Value key, Value value, const Piece* before) {
    // An empty mapping is written on its key's line and has no child lines to split off.
    if (!plain_key(key) || value.kind != ValueKind::Mapping || value.entries.empty()) {
        return emit_whole(std::move(key), std::move(value), before);
    }
    // The piece's text doubles as the head cut from each child's document. Its key is filled in
    // last, because the child writes and the fallback still need `key`.
    Piece piece{Value{}, Value{}, key.string + ":\n", {}, true};
    // The children of an earlier piece can be matched only if it was split; one written whole has
    // none.
    const auto* children = before != nullptr && before->split ? &before->children : nullptr;
    std::vector<std::string> lines;
    lines.reserve(value.entries.size());
    for (std::size_t i = 0; i < value.entries.size(); ++i) {
        const auto& [child_key, child] = value.entries[i];
        const Piece* child_before = children != nullptr && i < children->size() ? (*children)[i].get() : nullptr;
        auto text = child_lines(piece.text, key, child_key, child, child_before);
        if (!text) {
            // Written whole, the entry fails (or not) as `emit_value` would.
            return emit_whole(std::move(key), std::move(value), nullptr);
        }
        lines.push_back(std::move(*text));
    }
    piece.children.reserve(value.entries.size());
    // The children are moved out only after all their lines exist. Moving them in the first loop
    // would hand an emptied `value` to `emit_whole` when a later child fails.
    for (std::size_t i = 0; i < value.entries.size(); ++i) {
        auto& [child_key, child] = value.entries[i];
        piece.children.push_back(
            std::make_shared<const Piece>(Piece{std::move(child_key), std::move(child), std::move(lines[i]), {}, false}));
    }
    piece.key = std::move(key);
    return piece;
}

bool is_text_key(const Value& key, std::string_view text) {
    return key.kind == ValueKind::String && key.string == text;
}

// The split entry `kept.key` with its kept children taken from `before` and the others, `value`'s
// entries in order, written afresh.
std::expected<Piece, std::string> emit_entry_keeping(Value key, Value value, const Piece* before,
                                                     const KeptEntries& kept) {
    const auto unfit = [](std::string_view why) {
        return std::unexpected(std::string("the kept entries do not fit: ") + std::string(why));
    };
    if (!plain_key(key) || value.kind != ValueKind::Mapping || before == nullptr || !before->split) {
        return unfit("not a split entry");
    }
    // The names, the flags and the earlier children must be equally many, since one index runs
    // over all three below.
    if (kept.keys.size() != kept.kept.size() || before->children.size() != kept.keys.size()) {
        return unfit("another number of entries");
    }
    Piece piece{Value{}, Value{}, key.string + ":\n", {}, true};
    piece.children.reserve(kept.keys.size());
    // Counts the entries taken from `value`, which holds only those to be written. For the names
    // a, b, c with a and c kept, `value` holds just b, and `next` ends at 1.
    std::size_t next = 0;
    for (std::size_t i = 0; i < kept.keys.size(); ++i) {
        if (kept.kept[i]) {
            const std::shared_ptr<const Piece>& child = before->children[i];
            if (!is_text_key(child->key, kept.keys[i])) {
                return unfit("a kept entry is at another place");
            }
            // The earlier child is shared by pointer, so keeping it copies no text.
            piece.children.push_back(child);
            continue;
        }
        if (next == value.entries.size() || !is_text_key(value.entries[next].first, kept.keys[i])) {
            return unfit("a written entry is missing or at another place");
        }
        auto& [child_key, child] = value.entries[next++];
        auto text = child_text(piece.text, key, child_key, child);
        if (!text) {
            // There is no falling back to `emit_whole` here: `value` lacks the kept children, and
            // writing it whole would drop them.
            return std::unexpected(std::move(text).error());
        }
        piece.children.push_back(
            std::make_shared<const Piece>(Piece{std::move(child_key), std::move(child), std::move(*text), {}, false}));
    }
    if (next != value.entries.size()) {
        return unfit("an entry is left over");
    }
    if (piece.children.empty()) {
        return unfit("no entries");  // an empty mapping is written on its key's line
    }
    piece.key = std::move(key);
    return piece;
}

std::expected<EmittedDocument, std::string> emit_pieces(Value root, const EmittedPieces* previous,
                                                        const KeptEntries* kept) {
    // Such a root has no entries to divide, so it is written whole and returned without pieces. A
    // request to keep entries is refused, as there is nothing to keep them under.
    if (root.kind != ValueKind::Mapping || root.entries.empty()) {
        if (kept != nullptr) {
            return std::unexpected(std::string("the kept entries do not fit: not a mapping"));
        }
        auto text = emit_value(root);
        if (!text) {
            return std::unexpected(std::move(text).error());
        }
        return EmittedDocument{std::move(*text), nullptr};
    }
    auto pieces = std::make_shared<EmittedPieces>();
    pieces->pieces.reserve(root.entries.size());
    const std::vector<Piece>* before = previous != nullptr ? &previous->pieces : nullptr;
    std::size_t size = 0;
    bool kept_written = false;
    for (std::size_t i = 0; i < root.entries.size(); ++i) {
        auto& [key, value] = root.entries[i];
        // The match and the `keeping` test both read `key`, so they come before it is moved into
        // the writer.
        const Piece* match = previous_piece(before, i, key);
        const bool keeping = kept != nullptr && is_text_key(key, kept->key);
        auto piece = keeping ? emit_entry_keeping(std::move(key), std::move(value), match, *kept)
                             : emit_entry(std::move(key), std::move(value), match);
        if (!piece) {
            return std::unexpected(std::move(piece).error());
        }
        kept_written = kept_written || keeping;
        size += piece->text.size();
        for (const auto& child : piece->children) {
            size += child->text.size();
        }
        pieces->pieces.push_back(std::move(*piece));
    }
    // Without this test, a root lacking the named entry would be written without the kept children
    // and still count as a success.
    if (kept != nullptr && !kept_written) {
        return std::unexpected(std::string("the kept entries do not fit: their entry is missing"));
    }
    std::string text;
    // The size was summed over pieces and children in the loop, so the joined text is allocated
    // once.
    text.reserve(size);
    for (const Piece& piece : pieces->pieces) {
        text += piece.text;
        // A piece written whole has no children, so its own text is all it adds.
        for (const auto& child : piece.children) {
            text += child->text;
        }
    }
    return EmittedDocument{std::move(text), std::move(pieces)};
}

}  // namespace

// Without `previous` every entry is written afresh. Earlier pieces are only read, so they can
// serve further writes.
std::expected<EmittedDocument, std::string> emit_value_reusing(Value root, const EmittedPieces* previous) try {
    return emit_pieces(std::move(root), previous, nullptr);
} catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
}

// The entry named by `kept` must have been split in `previous`, with as many children as `kept`
// lists; otherwise the call returns an error instead of writing it whole.
std::expected<EmittedDocument, std::string> emit_value_keeping(Value root, const EmittedPieces& previous,
                                                               const KeptEntries& kept) try {
    return emit_pieces(std::move(root), &previous, &kept);
} catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
}

}  // namespace qvt::yaml
