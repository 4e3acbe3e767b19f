/*
 * Runs libyaml over a text and translates each of its events into the project's own Event, which
 * is handed to a callback at once, so no list of events is built up. The loop in parse_events owns
 * one libyaml event per pass and ends at the stream's end, at a parse failure or when the callback
 * declines to go on. Failures come back as a SyntaxError, which describe turns into a message.
 */
#include "yaml/detail/events.hpp"

#include <yaml.h>

#include <memory>

namespace qvt::yaml::detail {
namespace {

// yaml_parser_delete frees only what the parser holds, so the struct itself needs its own delete
// afterwards.
struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const {
        yaml_parser_delete(parser);
        delete parser;
    }
};

// Frees the event's strings on every way out of a loop pass. Copying is disabled because two
// guards would free the same strings twice.
struct EventGuard {
    yaml_event_t event{};
    EventGuard() = default;
    EventGuard(const EventGuard&) = delete;
    EventGuard& operator=(const EventGuard&) = delete;
    ~EventGuard() { yaml_event_delete(&event); }
};

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column}; }

// Null means that no anchor or tag was written. The view borrows libyaml's string and is valid
// only as long as the event.
std::optional<std::string_view> text_or_none(const yaml_char_t* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(value));
}

ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return ScalarStyle::Folded;
        default:
            return ScalarStyle::Plain;
    }
}

std::string position(const Mark& mark) {
    return "line " + std::to_string(mark.line) + " column " + std::to_string(mark.column + 1);
}

}  // namespace

// The text, anchor and tag of an Event point into memory freed at the end of the pass, so a sink
// must copy what it wants to keep. An empty result means no syntax error, whether the stream ended
// or the sink stopped it; a caller that needs to tell these apart must record it in the sink.
std::optional<SyntaxError> parse_events(std::string_view text,
                                        const std::function<bool(const Event&)>& sink) {
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
    if (yaml_parser_initialize(parser.get()) == 0) {
        return SyntaxError{"out of memory", Mark{}, {}, Mark{}, false};
    }
    // libyaml asserts a non-null input even for no bytes, and an empty view may carry none.
    static constexpr unsigned char no_bytes[1] = {0};
    const unsigned char* input = text.empty() ? no_bytes : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(parser.get(), input, text.size());
    while (true) {
        EventGuard guard;
        if (yaml_parser_parse(parser.get(), &guard.event) == 0) {
            SyntaxError error;
            // libyaml sets no problem text when memory runs out, so the error code is checked
            // first.
            if (parser->error == YAML_MEMORY_ERROR) {
                error.problem = "out of memory";
            } else {
                error.problem = parser->problem != nullptr ? parser->problem : "invalid YAML";
            }
            error.mark = mark_of(parser->problem_mark);
            // Only some errors carry a context, such as the start of the enclosing collection;
            // `has_context` tells describe whether to print it.
            if (parser->context != nullptr) {
                error.context = parser->context;
                error.context_mark = mark_of(parser->context_mark);
                error.has_context = true;
            }
            return error;
        }
        const yaml_event_t& raw = guard.event;
        Event event;
        event.mark = mark_of(raw.start_mark);
        switch (raw.type) {
            case YAML_STREAM_START_EVENT:
                event.type = EventType::StreamStart;
                break;
            case YAML_STREAM_END_EVENT:
                event.type = EventType::StreamEnd;
                break;
            case YAML_DOCUMENT_START_EVENT:
                event.type = EventType::DocumentStart;
                break;
            case YAML_DOCUMENT_END_EVENT:
                event.type = EventType::DocumentEnd;
                break;
            case YAML_ALIAS_EVENT:
                event.type = EventType::Alias;
                event.anchor = text_or_none(raw.data.alias.anchor);
                break;
            case YAML_SCALAR_EVENT:
                event.type = EventType::Scalar;
                // Uses the given length instead of looking for a terminator, since a double-quoted
                // scalar may contain a NUL byte through an escape.
                event.text = std::string_view(reinterpret_cast<const char*>(raw.data.scalar.value),
                                              raw.data.scalar.length);
                event.style = style_of(raw.data.scalar.style);
                event.anchor = text_or_none(raw.data.scalar.anchor);
                event.tag = text_or_none(raw.data.scalar.tag);
                break;
            case YAML_SEQUENCE_START_EVENT:
                event.type = EventType::SequenceStart;
                event.anchor = text_or_none(raw.data.sequence_start.anchor);
                event.tag = text_or_none(raw.data.sequence_start.tag);
                break;
            case YAML_SEQUENCE_END_EVENT:
                event.type = EventType::SequenceEnd;
                break;
            case YAML_MAPPING_START_EVENT:
                event.type = EventType::MappingStart;
                event.anchor = text_or_none(raw.data.mapping_start.anchor);
                event.tag = text_or_none(raw.data.mapping_start.tag);
                break;
            case YAML_MAPPING_END_EVENT:
                event.type = EventType::MappingEnd;
                break;
            // libyaml reports success with no event when it has nothing more to give; returning
            // here keeps the loop from spinning.
            case YAML_NO_EVENT:
                return SyntaxError{"unexpected end of the event stream", event.mark, {}, Mark{}, false};
        }
        // The sink runs first, so it also sees StreamEnd.
        if (!sink(event) || event.type == EventType::StreamEnd) {
            return std::nullopt;
        }
    }
}

std::string describe(const SyntaxError& error) {
    std::string text = error.problem + " at " + position(error.mark);
    if (error.has_context) {
        text += ", " + error.context + " at " + position(error.context_mark);
    }
    return text;
}

}  // namespace qvt::yaml::detail
