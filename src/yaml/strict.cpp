/*
 * Builds one value tree from YAML bytes and refuses anchors, aliases, merge keys, duplicate keys
 * and more than one document. Parser events go one at a time to the builder, which keeps a stack
 * of open collections: a start event pushes a frame, and an end event pops it and hands the
 * finished value to the parent through the same insert step that scalars use. The first refusal is
 * kept and reported. The root must be a mapping, which is checked after the events.
 */
#include "yaml/strict.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <unordered_set>
#include <vector>

#include "yaml/detail/events.hpp"
#include "yaml/scalar.hpp"
#include "base/utf8.hpp"

namespace qvt::yaml {
namespace {

using detail::Event;
using detail::EventType;

// A text that two keys share exactly when they are equal values (1 and 0x1, 0.0 and -0.0, every
// NaN), so that each key is checked against the others by one hash lookup: comparing it with
// every earlier key made a mapping of n keys cost n² comparisons.
void append_signature(const Value& value, std::string& out) {
    // A length goes in front of content whose size varies, so neighbours cannot run together: the
    // sequences of ab, c and of a, bc give different texts.
    const auto put_size = [&out](std::size_t size) { out += std::to_string(size) + ':'; };
    // The kind comes first, which keeps the integer 1, the float 1.0 and the string 1 apart as
    // keys.
    out += static_cast<char>('a' + static_cast<int>(value.kind));
    switch (value.kind) {
        case ValueKind::Null:
            return;
        case ValueKind::Boolean:
            out += value.boolean ? '1' : '0';
            return;
        case ValueKind::Unsigned:
            out += std::to_string(value.unsigned_value) + ';';
            return;
        case ValueKind::Signed:
            out += std::to_string(value.signed_value) + ';';
            return;
        case ValueKind::Float: {
            // -0.0 equals 0.0 but has other bits, so it is replaced before the bits are written;
            // NaN values, whose bits can differ, share one fixed word.
            const double number = value.float_value == 0.0 ? 0.0 : value.float_value;
            out += std::isnan(number) ? std::string("nan;") : std::to_string(std::bit_cast<std::uint64_t>(number)) + ';';
            return;
        }
        case ValueKind::String:
            put_size(value.string.size());
            out += value.string;
            return;
        case ValueKind::Tagged:
            put_size(value.string.size());
            out += value.string;
            put_size(value.items.size());
            for (const Value& item : value.items) {
                append_signature(item, out);
            }
            return;
        case ValueKind::Sequence:
            put_size(value.items.size());
            for (const Value& item : value.items) {
                append_signature(item, out);
            }
            return;
        case ValueKind::Mapping:
            put_size(value.entries.size());
            // Entries are written in stored order, so two mapping keys with the same pairs in
            // another order count as different.
            for (const auto& [key, item] : value.entries) {
                append_signature(key, out);
                append_signature(item, out);
            }
            return;
    }
}

class StrictTreeBuilder {
public:
    void on_event(const Event& event) {
        // Recorded for each event, even an ignored one, because parse_strict_yaml falls back on
        // this mark when no document was started.
        last_ = event.mark;
        if (error_) {
            return;
        }
        const Mark& at = event.mark;
        switch (event.type) {
            case EventType::StreamStart:
            case EventType::StreamEnd:
            case EventType::DocumentEnd:
                return;
            case EventType::DocumentStart:
                ++documents_;
                document_start_ = at;
                if (documents_ > 1) {
                    refuse(StrictYamlErrorKind::MultipleDocuments, at, "multiple YAML documents are forbidden");
                }
                return;
            case EventType::Alias:
                refuse(StrictYamlErrorKind::Alias, at, "YAML aliases are forbidden");
                return;
            case EventType::Scalar: {
                if (event.anchor) {
                    refuse(StrictYamlErrorKind::Anchor, at, "YAML anchors are forbidden");
                    return;
                }
                auto resolved = parse_scalar(event.text, event.style, event.tag);
                if (!resolved) {
                    fail(at, resolved.error());
                    return;
                }
                insert(std::move(resolved->value), resolved->merge_key, at);
                return;
            }
            case EventType::SequenceStart:
            case EventType::MappingStart:
                if (event.anchor) {
                    refuse(StrictYamlErrorKind::Anchor, at, "YAML anchors are forbidden");
                    return;
                }
                // Checked before the push, so at most detail::max_depth collections are open at
                // once; this also limits the recursion in append_signature.
                if (frames_.size() >= detail::max_depth) {
                    fail(at, "nesting too deep");
                    return;
                }
                // The frame keeps its own copy of the tag, which is applied only when the
                // collection closes.
                frames_.push_back(Frame{event.type == EventType::SequenceStart ? Value::sequence() : Value::mapping(),
                                        std::nullopt,
                                        event.tag ? std::optional<std::string>(std::string(*event.tag)) : std::nullopt,
                                        {}});
                return;
            case EventType::SequenceEnd:
            case EventType::MappingEnd:
                close(event.type == EventType::SequenceEnd, at);
                return;
        }
    }

    std::optional<StrictYamlError>& error() { return error_; }
    std::optional<Value>& root() { return root_; }
    std::optional<Mark> document_start() const { return document_start_; }
    std::optional<Mark> last() const { return last_; }

private:
    // One open collection. In a mapping, pending_key holds a key from its arrival until its value
    // comes, and while it is empty the next value is taken as a key. key_signatures covers this
    // mapping alone, so a nested mapping may repeat outer keys.
    struct Frame {
        Value value;
        std::optional<Value> pending_key;
        std::optional<std::string> tag;
        std::unordered_set<std::string> key_signatures;
    };

    // Overwrites an earlier error, so callers return right after it, and on_event ignores further
    // events once an error is set.
    void refuse(StrictYamlErrorKind kind, const Mark& at, std::string detail) {
        error_ = StrictYamlError{kind, at.line, at.column, std::move(detail)};
    }

    void fail(const Mark& at, std::string detail) { refuse(StrictYamlErrorKind::InvalidSyntax, at, std::move(detail)); }

    void close(bool sequence, const Mark& at) {
        if (frames_.empty() || (frames_.back().value.kind == ValueKind::Sequence) != sequence) {
            fail(at, sequence ? "unbalanced sequence" : "unbalanced mapping");
            return;
        }
        // The frame leaves the stack before its value is inserted, because insert works on the top
        // frame, which must now be the parent.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.pending_key) {
            fail(at, "mapping key has no value");
            return;
        }
        std::optional<std::string_view> tag;
        if (frame.tag) {
            tag = *frame.tag;
        }
        insert(tagged_value(std::move(frame.value), tag), false, at);
    }

    // Places a finished value by context: as the root when nothing is open, at the end of a
    // sequence, or in a mapping by turns as key and value. For the pair a: 1, the first call
    // stores a as pending_key and the second adds the entry.
    void insert(Value value, bool merge_key, const Mark& at) {
        if (frames_.empty()) {
            if (root_) {
                refuse(StrictYamlErrorKind::MultipleDocuments, at, "multiple document roots are forbidden");
                return;
            }
            root_ = std::move(value);
            return;
        }
        Frame& top = frames_.back();
        if (top.value.kind == ValueKind::Sequence) {
            top.value.items.push_back(std::move(value));
            return;
        }
        if (top.pending_key) {
            // Duplicates are found when the value arrives, not the key, so the error points at the
            // second value, or at its end if it is a collection. The signature is taken before the
            // key is moved into entries.
            std::string signature;
            append_signature(*top.pending_key, signature);
            if (!top.key_signatures.insert(std::move(signature)).second) {
                refuse(StrictYamlErrorKind::DuplicateKey, at, "duplicate mapping key");
                return;
            }
            top.value.entries.emplace_back(std::move(*top.pending_key), std::move(value));
            top.pending_key.reset();
            return;
        }
        // The flag matters only in key position; as a value or a sequence item the text is kept as
        // an ordinary string.
        if (merge_key) {
            refuse(StrictYamlErrorKind::MergeKey, at, "YAML merge keys are forbidden");
            return;
        }
        top.pending_key = std::move(value);
    }

    std::vector<Frame> frames_;
    std::optional<Value> root_;
    std::optional<StrictYamlError> error_;
    std::optional<Mark> document_start_;
    std::optional<Mark> last_;
    std::size_t documents_ = 0;
};

}  // namespace

std::expected<Value, StrictYamlError> parse_strict_yaml(std::string_view bytes) try {
    // The encoding is checked before parsing, and its error carries no line or column.
    if (auto encoding = base::utf8_error(bytes)) {
        return std::unexpected(
            StrictYamlError{StrictYamlErrorKind::InvalidEncoding, std::nullopt, std::nullopt, std::move(*encoding)});
    }
    StrictTreeBuilder builder;
    const auto syntax = detail::parse_events(bytes, [&](const Event& event) {
        builder.on_event(event);
        return !builder.error().has_value();
    });
    // Tested ahead of the syntax result, so that a refusal by the builder is reported in
    // preference to whatever parse_events returned.
    if (builder.error()) {
        return std::unexpected(std::move(*builder.error()));
    }
    if (syntax) {
        std::string detail = syntax->problem;
        if (syntax->has_context) {
            detail += ", " + syntax->context;
        }
        return std::unexpected(
            StrictYamlError{StrictYamlErrorKind::InvalidSyntax, syntax->mark.line, syntax->mark.column, std::move(detail)});
    }
    // Input without content leaves no root; it is treated as null and fails the mapping test
    // below.
    Value root = builder.root() ? std::move(*builder.root()) : Value::null();
    if (root.kind != ValueKind::Mapping) {
        StrictYamlError error{StrictYamlErrorKind::RootNotMapping, std::nullopt, std::nullopt,
                              "document root is not a mapping"};
        // The start of the document is preferred as the position, then the mark of the last event;
        // with neither, line and column stay empty.
        if (auto at = builder.document_start() ? builder.document_start() : builder.last()) {
            error.line = at->line;
            error.column = at->column;
        }
        return std::unexpected(std::move(error));
    }
    return root;
} catch (const std::bad_alloc&) {
    // A record that cannot be held in memory is refused like one that cannot be read; the
    // callers name the file and leave the parser's detail out.
    return std::unexpected(
        StrictYamlError{StrictYamlErrorKind::InvalidSyntax, std::nullopt, std::nullopt, "out of memory"});
}

}  // namespace qvt::yaml
