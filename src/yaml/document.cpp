#include "yaml/document.hpp"

#include <yaml.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "yaml/detail/events.hpp"
#include "yaml/scalar.hpp"

namespace qvt::yaml {
namespace {

using detail::Event;
using detail::EventType;

// Anchors and aliases copy nodes: an anchor keeps a copy of its node, an alias inserts another
// one. Both bounds below cap what they may add in all, so a small text cannot expand into a huge
// tree. The node bound counts every copied node. The byte bound counts the scalar and tag bytes
// that aliases repeat: the text itself is shared between the copies, but every reader of the
// tree (the record readers, the JSON rewrite of the settings file) copies what it reads, so a
// 200 KB scalar aliased 20,000 times would still cost 4 GB downstream.
constexpr std::size_t max_expanded_nodes = 100'000;
// The writer never emits anchors or aliases, so only a hand-edited record holds any, to repeat a
// remote or a block of settings: a thousand repetitions of a 1 KiB block add 1 MiB, and a whole
// hand-kept manifest of a few thousand members is smaller than that. 8 MiB leaves room for far
// more while keeping the worst case, each expanded byte copied a few times by the readers, to
// tens of megabytes.
constexpr std::size_t max_expanded_bytes = std::size_t{8} << 20;

struct Extent {
    std::size_t depth = 0;  // collection levels; a scalar has none
    std::size_t nodes = 0;
    std::size_t bytes = 0;  // scalar text and tags
};

Extent extent_of(const Node& node) {
    Extent extent{0, 1, node.text.size() + node.tag.size()};
    const auto add = [&extent](const Node& child) {
        const Extent inner = extent_of(child);
        extent.depth = std::max(extent.depth, inner.depth + 1);
        extent.nodes += inner.nodes;
        extent.bytes += inner.bytes;
    };
    for (const Node& item : node.items) {
        add(item);
    }
    for (const auto& [key, value] : node.entries) {
        add(key);
        add(value);
    }
    if (!node.is_scalar() && extent.depth == 0) {
        extent.depth = 1;
    }
    return extent;
}

constexpr std::string_view out_of_memory_text = "out of memory";

std::string at(const Mark& mark) {
    return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column + 1);
}

class TreeBuilder {
public:
    // Returns false to stop the parser; `error_` or `stop_` says why.
    bool on_event(const Event& event) {
        switch (event.type) {
            case EventType::StreamStart:
            case EventType::StreamEnd:
            case EventType::DocumentEnd:
                return true;
            case EventType::DocumentStart:
                ++documents_;
                if (documents_ > 1) {
                    error_ = "deserializing from YAML containing more than one document is not supported";
                    return false;
                }
                return true;
            case EventType::Alias:
                return on_alias(event);
            case EventType::Scalar: {
                Node node;
                node.text = std::string(event.text);
                node.style = event.style;
                node.tag = event.tag ? std::string(*event.tag) : std::string();
                node.mark = event.mark;
                return insert(std::move(node), event.anchor, event.mark);
            }
            case EventType::SequenceStart:
            case EventType::MappingStart: {
                if (frames_.size() >= detail::max_depth) {
                    error_ = "recursion limit exceeded" + at(event.mark);
                    return false;
                }
                Frame frame;
                frame.node.kind = event.type == EventType::SequenceStart ? NodeKind::Sequence : NodeKind::Mapping;
                frame.node.tag = event.tag ? std::string(*event.tag) : std::string();
                frame.node.mark = event.mark;
                if (event.anchor) {
                    frame.anchor = std::string(*event.anchor);
                }
                frames_.push_back(std::move(frame));
                return true;
            }
            case EventType::SequenceEnd:
            case EventType::MappingEnd: {
                Frame frame = std::move(frames_.back());
                frames_.pop_back();
                std::optional<std::string_view> anchor;
                if (frame.anchor) {
                    anchor = *frame.anchor;
                }
                return insert(std::move(frame.node), anchor, event.mark);
            }
        }
        return true;
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] std::optional<Node>& root() { return root_; }

private:
    struct Frame {
        Node node;
        std::optional<Node> pending_key;
        std::optional<std::string> anchor;
    };
    struct Anchored {
        Node node;
        Extent extent;
    };

    bool on_alias(const Event& event) {
        const std::string name(event.anchor.value_or(""));
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            error_ = "unknown anchor" + at(event.mark);
            return false;
        }
        const Extent& extent = found->second.extent;
        if (frames_.size() + extent.depth > detail::max_depth) {
            error_ = "recursion limit exceeded" + at(event.mark);
            return false;
        }
        if (!charge(extent.nodes, extent.bytes, event.mark)) {
            return false;
        }
        return insert(found->second.node, std::nullopt, event.mark);
    }

    // Counts what a copy adds and refuses once either bound is passed; checked before the copy
    // is made, so a refused copy never costs its memory.
    bool charge(std::size_t nodes, std::size_t bytes, const Mark& mark) {
        expanded_nodes_ += nodes;
        expanded_bytes_ += bytes;
        if (expanded_nodes_ > max_expanded_nodes || expanded_bytes_ > max_expanded_bytes) {
            error_ = "repetition limit exceeded" + at(mark);
            return false;
        }
        return true;
    }

    bool insert(Node node, std::optional<std::string_view> anchor, const Mark& mark) {
        if (anchor) {
            // The anchor's own copy shares its text and is never read as part of the tree, but its
            // nodes count: anchors nested at every level of a long sequence copy the sequence
            // once per level, a tree the size of the text times its depth.
            const Extent extent = extent_of(node);
            if (!charge(extent.nodes, 0, mark)) {
                return false;
            }
            anchors_.insert_or_assign(std::string(*anchor), Anchored{node, extent});
        }
        if (frames_.empty()) {
            root_ = std::move(node);
            return true;
        }
        Frame& top = frames_.back();
        if (top.node.is_sequence()) {
            top.node.items.push_back(std::move(node));
        } else if (top.pending_key) {
            top.node.entries.emplace_back(std::move(*top.pending_key), std::move(node));
            top.pending_key.reset();
        } else {
            top.pending_key = std::move(node);
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::map<std::string, Anchored> anchors_;
    std::optional<Node> root_;
    std::optional<std::string> error_;
    std::size_t documents_ = 0;
    std::size_t expanded_nodes_ = 0;
    std::size_t expanded_bytes_ = 0;
};

// ---- writer ----

struct EmitterDeleter {
    void operator()(yaml_emitter_t* emitter) const {
        yaml_emitter_delete(emitter);
        delete emitter;
    }
};

struct Output {
    std::string text;
    bool out_of_memory = false;
};

// Called from inside libyaml, which no exception may cross: a failed append stops the emitter.
int append_output(void* data, unsigned char* buffer, size_t size) {
    auto* output = static_cast<Output*>(data);
    try {
        output->text.append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    } catch (const std::bad_alloc&) {
        output->out_of_memory = true;
        return 0;
    }
}

yaml_scalar_style_t libyaml_style(const Node& node) {
    switch (node.style) {
        case ScalarStyle::Text:
            if (node.text.find('\n') != std::string::npos) {
                return YAML_LITERAL_SCALAR_STYLE;
            }
            return needs_quotes(node.text) ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE;
        case ScalarStyle::Plain:
            return YAML_PLAIN_SCALAR_STYLE;
        case ScalarStyle::SingleQuoted:
            return YAML_SINGLE_QUOTED_SCALAR_STYLE;
        case ScalarStyle::DoubleQuoted:
            return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        case ScalarStyle::Literal:
            return YAML_LITERAL_SCALAR_STYLE;
        case ScalarStyle::Folded:
            return YAML_FOLDED_SCALAR_STYLE;
    }
    return YAML_ANY_SCALAR_STYLE;
}

class Writer {
public:
    Writer() : emitter_(new yaml_emitter_t{}) {}

    std::expected<std::string, std::string> write(const Node& root) {
        if (yaml_emitter_initialize(emitter_.get()) == 0) {
            return std::unexpected(std::string("cannot initialise the YAML emitter"));
        }
        yaml_emitter_set_output(emitter_.get(), &append_output, &output_);
        yaml_emitter_set_encoding(emitter_.get(), YAML_UTF8_ENCODING);
        yaml_emitter_set_unicode(emitter_.get(), 1);
        yaml_emitter_set_width(emitter_.get(), -1);
        yaml_emitter_set_indent(emitter_.get(), 2);
        yaml_emitter_set_break(emitter_.get(), YAML_LN_BREAK);

        yaml_event_t event{};
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        if (!emit(event)) {
            return std::unexpected(problem());
        }
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        if (!emit(event) || !write_node(root, 0, true)) {
            return std::unexpected(problem());
        }
        yaml_document_end_event_initialize(&event, 1);
        if (!emit(event)) {
            return std::unexpected(problem());
        }
        yaml_stream_end_event_initialize(&event);
        if (!emit(event) || yaml_emitter_flush(emitter_.get()) == 0) {
            return std::unexpected(problem());
        }
        // A block scalar that keeps its trailing line breaks makes libyaml close the stream
        // with a document end marker; the documents are single and never carry one.
        constexpr std::string_view end_marker = "...\n";
        std::string& text = output_.text;
        if (text.ends_with(end_marker) &&
            (text.size() == end_marker.size() || text[text.size() - end_marker.size() - 1] == '\n')) {
            text.resize(text.size() - end_marker.size());
        }
        return std::move(text);
    }

private:
    bool emit(yaml_event_t& event) { return yaml_emitter_emit(emitter_.get(), &event) != 0; }

    std::string problem() const {
        if (output_.out_of_memory) {
            return std::string(out_of_memory_text);
        }
        return emitter_->problem != nullptr ? std::string(emitter_->problem) : std::string("YAML emitter failed");
    }

    static yaml_char_t* chars(const std::string& text) {
        return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
    }

    // `alone` is a mapping key or the whole document.
    bool write_node(const Node& node, std::size_t depth, bool alone) {
        if (depth > detail::max_depth) {
            emitter_->problem = "nesting too deep";
            return false;
        }
        yaml_char_t* tag = node.tag.empty() ? nullptr : chars(node.tag);
        const int implicit = node.tag.empty() ? 1 : 0;
        yaml_event_t event{};
        switch (node.kind) {
            case NodeKind::Scalar: {
                // libyaml writes an empty plain scalar as a key in quotes, which reads back as a
                // text, and as the whole document as nothing, which reads back as no document.
                // Both are a null, and "null" spells it for every reader.
                static const std::string null_token = "null";
                const std::string& text =
                    alone && node.is_null() && node.text.empty() ? null_token : node.text.str();
                const int ok = yaml_scalar_event_initialize(&event, nullptr, tag, chars(text),
                                                            static_cast<int>(text.size()), implicit,
                                                            implicit, libyaml_style(node));
                return ok != 0 && emit(event);
            }
            case NodeKind::Sequence: {
                const auto style = node.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
                if (yaml_sequence_start_event_initialize(&event, nullptr, tag, implicit, style) == 0 || !emit(event)) {
                    return false;
                }
                for (const Node& item : node.items) {
                    if (!write_node(item, depth + 1, false)) {
                        return false;
                    }
                }
                yaml_sequence_end_event_initialize(&event);
                return emit(event);
            }
            case NodeKind::Mapping: {
                const auto style = node.entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
                if (yaml_mapping_start_event_initialize(&event, nullptr, tag, implicit, style) == 0 || !emit(event)) {
                    return false;
                }
                for (const auto& [key, value] : node.entries) {
                    if (!write_node(key, depth + 1, true) || !write_node(value, depth + 1, false)) {
                        return false;
                    }
                }
                yaml_mapping_end_event_initialize(&event);
                return emit(event);
            }
        }
        return false;
    }

    std::unique_ptr<yaml_emitter_t, EmitterDeleter> emitter_;
    Output output_;
};

}  // namespace

// Records arrive from other people's commits: running out of memory on one is a refusal of that
// record, not the end of the process.
std::expected<Node, std::string> parse_document(std::string_view text) try {
    TreeBuilder builder;
    const auto syntax = detail::parse_events(text, [&](const Event& event) { return builder.on_event(event); });
    if (builder.error()) {
        return std::unexpected(*builder.error());
    }
    if (syntax) {
        return std::unexpected(detail::describe(*syntax));
    }
    if (!builder.root()) {
        return std::unexpected(std::string("EOF while parsing a value"));
    }
    return std::move(*builder.root());
} catch (const std::bad_alloc&) {
    return std::unexpected(std::string(out_of_memory_text));
}

std::expected<std::string, std::string> emit_document(const Node& root) try {
    Writer writer;
    return writer.write(root);
} catch (const std::bad_alloc&) {
    return std::unexpected(std::string(out_of_memory_text));
}

// The plain scalars a YAML 1.2 core-schema or a YAML 1.1 reader resolves to something other than
// text, each recognised by one pass over the text: the emitter asks this of every text it writes,
// so a record of many members asks it hundreds of thousands of times.
namespace {
namespace implicit {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

template <typename Pred>
bool some_of(std::string_view text, Pred pred) {
    return !text.empty() && all_of(text, pred);
}

std::string_view unsigned_part(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    return text;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// [-+]?[0-9]+
bool exponent(std::string_view text) { return some_of(unsigned_part(text), is_digit); }

// ".inf" and ".nan" in their three spellings, after any sign.
bool special_float(std::string_view unsigned_text) {
    return is_one_of(unsigned_text, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"});
}

// 1.2 core: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+ | [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool core_number(std::string_view text) {
    if (text.starts_with("0o")) {
        return some_of(text.substr(2), is_octal);
    }
    if (text.starts_with("0x")) {
        return some_of(text.substr(2), is_hex);
    }
    if (is_one_of(text, {".nan", ".NaN", ".NAN"})) {
        return true;
    }
    const std::string_view body = unsigned_part(text);
    if (is_one_of(body, {".inf", ".Inf", ".INF"})) {
        return true;
    }
    // Digits with at most one dot and at least one digit, then an optional exponent.
    const std::size_t e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    if (e != std::string_view::npos && !exponent(body.substr(e + 1))) {
        return false;
    }
    return some_of(mantissa, [](char c) { return is_digit(c) || c == '.'; }) &&
           std::count(mantissa.begin(), mantissa.end(), '.') <= 1 && std::any_of(mantissa.begin(), mantissa.end(), is_digit);
}

// One or more ":" groups of base 60, each [0-5]?[0-9], after the head.
bool sexagesimal_groups(std::string_view groups) {
    if (groups.empty()) {
        return false;
    }
    while (!groups.empty()) {
        if (groups.front() != ':') {
            return false;
        }
        groups.remove_prefix(1);
        const std::size_t end = std::min(groups.find(':'), groups.size());
        const std::string_view group = groups.substr(0, end);
        const bool ok = (group.size() == 1 && is_digit(group[0])) ||
                        (group.size() == 2 && group[0] >= '0' && group[0] <= '5' && is_digit(group[1]));
        if (!ok) {
            return false;
        }
        groups.remove_prefix(end);
    }
    return true;
}

bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

// 1.1: [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+ |
// [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool yaml11_integer(std::string_view text) {
    const std::string_view body = unsigned_part(text);
    if (body.starts_with("0b")) {
        return some_of(body.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    }
    if (body.starts_with("0x")) {
        return some_of(body.substr(2), [](char c) { return is_hex(c) || c == '_'; });
    }
    if (body.starts_with("0")) {
        return body.size() == 1 || all_of(body.substr(1), [](char c) { return is_octal(c) || c == '_'; });
    }
    if (body.empty() || body.front() < '1' || body.front() > '9') {
        return false;
    }
    const std::size_t colon = std::min(body.find(':'), body.size());
    return all_of(body.substr(1, colon - 1), digit_or_underscore) &&
           (colon == body.size() || sexagesimal_groups(body.substr(colon)));
}

// 1.1: [-+]?([0-9][0-9_]*)?\.[0-9._]*([eE][-+]?[0-9]+)? | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* |
// [-+]?\.(inf|Inf|INF) | [-+]?\.(nan|NaN|NAN). The first also matches "." and runs of dots and
// underscores, which every reader takes as text: only one with a digit is a number.
bool yaml11_float(std::string_view text) {
    const std::string_view body = unsigned_part(text);
    if (special_float(body)) {
        return true;
    }
    const std::size_t dot = body.find('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view head = body.substr(0, dot);
    const std::string_view tail = body.substr(dot + 1);
    const std::size_t colon = head.find(':');
    if (colon != std::string_view::npos) {
        return some_of(head.substr(0, colon), digit_or_underscore) && is_digit(head.front()) &&
               sexagesimal_groups(head.substr(colon)) && all_of(tail, digit_or_underscore);
    }
    if (!head.empty() && !(is_digit(head.front()) && all_of(head, digit_or_underscore))) {
        return false;
    }
    const std::size_t e = tail.find_first_of("eE");
    if (e != std::string_view::npos && !exponent(tail.substr(e + 1))) {
        return false;
    }
    return all_of(tail.substr(0, e), [](char c) { return is_digit(c) || c == '.' || c == '_'; }) &&
           std::any_of(body.begin(), body.end(), is_digit);
}

// 1.1: [0-9]{4}-[0-9][0-9]?-[0-9][0-9]?, then nothing or one of "Tt \t" and the rest of the line.
bool yaml11_timestamp(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t count = 0;
        while (count < most && at < text.size() && is_digit(text[at])) {
            ++at;
            ++count;
        }
        return count >= least;
    };
    const auto dash = [&] { return at < text.size() && text[at++] == '-'; };
    if (!(digits(4, 4) && dash() && digits(1, 2) && dash() && digits(1, 2))) {
        return false;
    }
    if (at == text.size()) {
        return true;
    }
    const std::string_view rest = text.substr(at + 1);
    return std::string_view("Tt \t").find(text[at]) != std::string_view::npos &&
           rest.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace implicit
}  // namespace

bool needs_quotes(std::string_view text) {
    // YAML 1.2 core schema, and the resolution of the merge-record loader.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL" || parse_bool(text) ||
        parse_integer(text) || digits_but_not_number(text) || parse_float(text)) {
        return true;
    }
    // Numbers and timestamps start with a sign, a dot or a digit; a long text is quoted on that
    // alone.
    if (text.size() > 128) {
        return std::string_view("+-.0123456789").find(text.front()) != std::string_view::npos;
    }
    // YAML 1.1 implicit types: booleans, integers (with "_" and base 60), floats, merge, value
    // and timestamps.
    return text == "<<" || text == "=" ||
           implicit::is_one_of(text, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True",
                                      "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) ||
           implicit::core_number(text) || implicit::yaml11_integer(text) || implicit::yaml11_timestamp(text) ||
           implicit::yaml11_float(text);
}

}  // namespace qvt::yaml
