/*
 * Converts the record of a commit run to YAML and back, and keeps it in one file at a fixed path
 * under the root. Writing renders the whole text and then hands it to an atomic write; reading
 * checks encoding, syntax and schema before it takes the fields, and stops at the first problem.
 * Small lookup helpers check that each key is present and has the right type. Renderer and parser
 * must agree on key names and on null as the sign of an absent value, so change them together.
 */
#include "commands/member_git/commit_journal.hpp"

#include "base/utf8.hpp"
#include "records/durable_write.hpp"
#include "yaml/document.hpp"
#include "yaml/node.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using yaml::Node;

// The renderer writes this text and the parser compares it exactly, so after a change here
// journals already on disk are refused.
constexpr std::string_view commit_journal_schema = "qvt.commit-in-progress/v0";

// An absent value becomes an explicit null, not a missing key, because the parser treats a missing
// key as an error.
Node journal_optional_node(const std::optional<std::string>& value) {
    return value ? Node::string(*value) : Node::null();
}

// The argument continues the sentence: "lacks `all`" gives "commit journal lacks `all`".
model::ModelError journal_error(std::string what) {
    return model::ModelError(ErrorCode::InvalidRequest, "commit journal " + std::move(what));
}

// Returns the first entry with this key, or nullptr. The pointer leads into the mapping, so it is
// valid only while that node lives unchanged. Callers check first that the node is a mapping.
const Node* journal_entry(const Node& mapping, std::string_view key) {
    for (const auto& [name, value] : mapping.entries) {
        if (name.is_scalar() && name.text == key) {
            return &value;
        }
    }
    return nullptr;
}

// Only absence is an error here; a key with a null value passes, and the caller decides whether
// null is allowed.
model::Result<const Node*> journal_required(const Node& mapping, std::string_view key) {
    const Node* value = journal_entry(mapping, key);
    if (value == nullptr) {
        return std::unexpected(journal_error("lacks `" + std::string(key) + "`"));
    }
    return value;
}

// Null is refused, so a key that may be null has to go through journal_optional_text.
model::Result<std::string> journal_text(const Node& mapping, std::string_view key) {
    const Node* value = QVT_TRY(journal_required(mapping, key));
    if (!value->is_scalar() || value->is_null()) {
        return std::unexpected(journal_error("`" + std::string(key) + "` is not a text"));
    }
    return value->text.str();
}

// Tests for null before calling journal_text, which would refuse it. A missing key is still an
// error, so an empty result means that null was written.
model::Result<std::optional<std::string>> journal_optional_text(const Node& mapping, std::string_view key) {
    const Node* value = QVT_TRY(journal_required(mapping, key));
    if (value->is_null()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(QVT_TRY(journal_text(mapping, key)));
}

// Anything but these two exact texts is an error; a damaged flag is never read as false.
model::Result<bool> journal_flag(const Node& mapping, std::string_view key) {
    const Node* value = QVT_TRY(journal_required(mapping, key));
    if (value->is_scalar() && (value->text == "true" || value->text == "false")) {
        return value->text == "true";
    }
    return std::unexpected(journal_error("`" + std::string(key) + "` is not a boolean"));
}

// An empty list is valid and gives an empty vector. The order of the items is kept.
model::Result<std::vector<std::string>> journal_texts(const Node& mapping, std::string_view key) {
    const Node* value = QVT_TRY(journal_required(mapping, key));
    if (!value->is_sequence()) {
        return std::unexpected(journal_error("`" + std::string(key) + "` is not a list"));
    }
    std::vector<std::string> texts;
    for (const Node& item : value->items) {
        if (!item.is_scalar()) {
            return std::unexpected(journal_error("`" + std::string(key) + "` holds a non-text"));
        }
        texts.push_back(item.text.str());
    }
    return texts;
}

}  // namespace

// Writes each top-level key on every call, with an empty list or null where there is nothing to
// record, since the parser requires them all.
model::Result<std::string> render_commit_journal(const CommitJournal& journal) {
    Node root = Node::mapping();
    root.add("schema", Node::string(std::string(commit_journal_schema)));
    root.add("message", Node::string(journal.message));
    root.add("all", Node::boolean(journal.all));
    root.add("root_selected", Node::boolean(journal.root_selected));
    root.add("commit_root", Node::boolean(journal.commit_root));
    Node selected = Node::sequence();
    for (const std::string& id : journal.selected) {
        selected.push(Node::string(id));
    }
    root.add("selected", std::move(selected));
    Node changed = Node::sequence();
    // List order is kept. A pair of "a" and no earlier value becomes a mapping with id "a" and
    // before null.
    for (const auto& [id, before] : journal.changed) {
        Node member = Node::mapping();
        member.add("id", Node::string(id));
        member.add("before", journal_optional_node(before));
        changed.push(std::move(member));
    }
    root.add("changed", std::move(changed));
    root.add("root_before", journal_optional_node(journal.root_before));
    // The root's HEAD is flattened into three root_ keys beside the identifiers; the parser puts
    // it together again from the same keys.
    if (journal.marker) {
        const CommitMarkerContext& marker = *journal.marker;
        Node identity = Node::mapping();
        identity.add("commit_id", Node::string(marker.commit_id));
        identity.add("workspace_id", Node::string(marker.workspace_id));
        identity.add("origin_url_hash", journal_optional_node(marker.origin_url_hash));
        identity.add("root_branch", journal_optional_node(marker.root_head.branch));
        identity.add("root_commit", journal_optional_node(marker.root_head.commit));
        identity.add("root_detached", Node::boolean(marker.root_head.detached));
        root.add("marker", std::move(identity));
    } else {
        root.add("marker", Node::null());
    }
    auto text = yaml::emit_document(root);
    if (!text) {
        return model::fail(ErrorCode::InternalError, "failed to write the commit journal: " + text.error());
    }
    return *text;
}

model::Result<CommitJournal> parse_commit_journal(std::string_view text) {
    // Checked before the YAML parser runs, so bad bytes are reported as an encoding problem and
    // not as a syntax error.
    if (auto bad = base::utf8_error(text)) {
        return std::unexpected(journal_error("is not UTF-8: " + *bad));
    }
    auto parsed = yaml::parse_document(text);
    if (!parsed) {
        return std::unexpected(journal_error("is not YAML: " + parsed.error()));
    }
    // The node pointers taken below lead into the parsed document, which lives until the function
    // returns; the journal gets its own copies of the texts.
    const Node& root = *parsed;
    if (!root.is_mapping()) {
        return std::unexpected(journal_error("is not a mapping"));
    }
    // Checked before the other fields, so a journal with another schema is reported as such and
    // not as lacking some key.
    if (QVT_TRY(journal_text(root, "schema")) != commit_journal_schema) {
        return std::unexpected(journal_error("has an unknown schema"));
    }
    CommitJournal journal;
    journal.message = QVT_TRY(journal_text(root, "message"));
    journal.all = QVT_TRY(journal_flag(root, "all"));
    journal.root_selected = QVT_TRY(journal_flag(root, "root_selected"));
    journal.commit_root = QVT_TRY(journal_flag(root, "commit_root"));
    journal.selected = QVT_TRY(journal_texts(root, "selected"));
    const Node* changed = QVT_TRY(journal_required(root, "changed"));
    if (!changed->is_sequence()) {
        return std::unexpected(journal_error("`changed` is not a list"));
    }
    for (const Node& member : changed->items) {
        if (!member.is_mapping()) {
            return std::unexpected(journal_error("`changed` holds a non-mapping"));
        }
        journal.changed.emplace_back(QVT_TRY(journal_text(member, "id")), QVT_TRY(journal_optional_text(member, "before")));
    }
    journal.root_before = QVT_TRY(journal_optional_text(root, "root_before"));
    const Node* marker = QVT_TRY(journal_required(root, "marker"));
    // A mapping fills the identity and null leaves the marker empty; other nodes are refused. The
    // identity is stored only after all six of its keys have been read.
    if (marker->is_mapping()) {
        CommitMarkerContext identity;
        identity.commit_id = QVT_TRY(journal_text(*marker, "commit_id"));
        identity.workspace_id = QVT_TRY(journal_text(*marker, "workspace_id"));
        identity.origin_url_hash = QVT_TRY(journal_optional_text(*marker, "origin_url_hash"));
        identity.root_head.branch = QVT_TRY(journal_optional_text(*marker, "root_branch"));
        identity.root_head.commit = QVT_TRY(journal_optional_text(*marker, "root_commit"));
        identity.root_head.detached = QVT_TRY(journal_flag(*marker, "root_detached"));
        journal.marker = std::move(identity);
    } else if (!marker->is_null()) {
        return std::unexpected(journal_error("`marker` is neither a mapping nor null"));
    }
    return journal;
}

// The text is rendered while the arguments are evaluated, so a rendering failure returns before
// the write begins and an earlier journal stays as it was.
model::Result<void> write_commit_journal_in(const filesystem::FileSystem& fs_service, const fs::path& root,
                                            const CommitJournal& journal) {
    return records::write_atomic_in(fs_service, root / commit_journal_relative_path,
                                    QVT_TRY(render_commit_journal(journal)));
}

// There are three outcomes: an empty optional when no file exists, the journal when it parses, and
// an error otherwise.
model::Result<std::optional<CommitJournal>> read_commit_journal_in(const filesystem::FileSystem& fs_service,
                                                                   const fs::path& root) {
    const fs::path path = root / commit_journal_relative_path;
    auto bytes = fs_service.read(path);
    if (!bytes) {
        // Only a missing file means that there is no journal. Other read failures are passed on,
        // or a journal that cannot be opened would look like no interrupted commit.
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<CommitJournal>();
        }
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    // Views the bytes without copying them; they stay alive in this scope for the whole parse.
    auto journal = parse_commit_journal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!journal) {
        // Keeps the parser's error code and adds the file's path and the way out, which the parser
        // cannot give because it sees only the text.
        return std::unexpected(model::ModelError(
            journal.error().code(), journal.error().message() + " (" + path.string() +
                                        "); an interrupted commit left it: remove it to commit again"));
    }
    return std::optional<CommitJournal>(std::move(*journal));
}

// Uses the same relative path as the reader and writer. Once the file is gone,
// read_commit_journal_in returns an empty optional until the next write.
model::Result<void> remove_commit_journal_in(const filesystem::FileSystem& fs_service, const fs::path& root) {
    return records::remove_durably_in(fs_service, root / commit_journal_relative_path);
}

}  // namespace qvt::commands::member_git
