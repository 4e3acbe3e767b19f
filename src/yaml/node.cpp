/*
 * Implements the shared text and the node factories of the value model. Factories start from a
 * default node, an untagged plain scalar, and change only what differs, while `add` and `push`
 * return the node itself so calls can be chained.
 */
#include "yaml/node.hpp"

#include <ostream>

namespace qvt::yaml {

SharedText::SharedText(std::string text) {
    // Empty text allocates nothing and leaves the pointer null, which `str` maps back to an empty
    // string.
    if (!text.empty()) {
        text_ = std::make_shared<const std::string>(std::move(text));
    }
}

SharedText::SharedText(std::string_view text) : SharedText(std::string(text)) {}

SharedText::SharedText(const char* text) : SharedText(std::string(text)) {}

const std::string& SharedText::str() const noexcept {
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return text_ ? *text_ : empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

Node Node::string(std::string value) {
    Node node;
    node.text = std::move(value);
    node.style = ScalarStyle::Text;
    return node;
}

Node Node::plain(std::string token) {
    Node node;
    node.text = std::move(token);
    node.style = ScalarStyle::Plain;
    return node;
}

Node Node::boolean(bool value) { return plain(value ? "true" : "false"); }

Node Node::null() { return plain("null"); }

Node Node::sequence() {
    Node node;
    node.kind = NodeKind::Sequence;
    return node;
}

Node Node::mapping() {
    Node node;
    node.kind = NodeKind::Mapping;
    return node;
}

bool Node::is_null() const {
    // The style test keeps a quoted "null" a text.
    return kind == NodeKind::Scalar && style == ScalarStyle::Plain && tag.empty() &&
           (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

Node& Node::add(std::string key, Node value) {
    // Appended without looking for an equal key, so duplicates stay in order.
    entries.emplace_back(string(std::move(key)), std::move(value));
    return *this;
}

Node& Node::push(Node value) {
    items.push_back(std::move(value));
    return *this;
}

}  // namespace qvt::yaml
