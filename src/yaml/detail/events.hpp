#pragma once

// libyaml's event parser behind a small callback interface, shared by the document readers
// and the strict merge-record loader.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/node.hpp"

namespace qvt::yaml::detail {

enum class EventType : std::uint8_t {
    StreamStart,
    StreamEnd,
    DocumentStart,
    DocumentEnd,
    Alias,
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
};

struct Event {
    EventType type = EventType::StreamStart;
    Mark mark;  // line from 1, column from 0
    std::string_view text;
    ScalarStyle style = ScalarStyle::Plain;
    std::optional<std::string_view> anchor;
    std::optional<std::string_view> tag;  // shorthand handles already expanded by libyaml
};

struct SyntaxError {
    std::string problem;
    Mark mark;
    std::string context;
    Mark context_mark;
    bool has_context = false;
};

// Runs the parser over `text` (any number of documents) and hands every event to `sink`
// until the stream ends, the parser fails or the sink returns false.
[[nodiscard]] std::optional<SyntaxError> parse_events(std::string_view text,
                                                      const std::function<bool(const Event&)>& sink);

// "{problem} at line {l} column {c}[, {context} at line {l} column {c}]", columns from 1.
[[nodiscard]] std::string describe(const SyntaxError& error);

// The bound on nesting that every reader applies: deeper input is refused, never recursed into.
inline constexpr std::size_t max_depth = 256;

}  // namespace qvt::yaml::detail
