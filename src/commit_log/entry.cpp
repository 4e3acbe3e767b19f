/*
 * Copies a libgit2 commit into a CommitLogEntry that owns its strings, so the entry stays valid
 * after the git_commit is freed. entry drives the copy, using identity for both signatures and
 * header_encoding for the raw header.
 */
#include "commit_log/entry.hpp"

#include "commit_log/detail/git_history.hpp"

namespace qvt::commit_log {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes empty text.
std::string bytes_of(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

CommitLogIdentity identity(const git_signature& signature) {
    return CommitLogIdentity{bytes_of(signature.name), bytes_of(signature.email),
                             static_cast<std::int64_t>(signature.when.time),
                             static_cast<std::int32_t>(signature.when.offset)};
}

// Matches only at the start of a line: "encoding ISO-8859-1" gives "ISO-8859-1", while the
// indented continuation lines of a signature cannot match. The last line needs no newline.
std::optional<std::string> header_encoding(std::string_view raw_header) {
    constexpr std::string_view key = "encoding ";
    std::size_t start = 0;
    while (start < raw_header.size()) {
        const std::size_t end = raw_header.find('\n', start);
        const std::string_view line =
            raw_header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.starts_with(key)) {
            return std::string(line.substr(key.size()));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return std::nullopt;
}

CommitLogEntry entry(const CommitLogTarget& target, const git_commit& commit) {
    CommitLogEntry out;
    out.target = target;
    out.commit = git::oid_hex(*git_commit_id(&commit));
    const unsigned count = git_commit_parentcount(&commit);
    out.parents.reserve(count);
    for (unsigned index = 0; index < count; ++index) {
        const git_oid* parent = git_commit_parent_id(&commit, index);
        if (parent != nullptr) {
            out.parents.push_back(git::oid_hex(*parent));
        }
    }
    // A missing signature leaves the identity at its defaults: empty texts and time 0.
    if (const git_signature* author = git_commit_author(&commit); author != nullptr) {
        out.author = identity(*author);
    }
    if (const git_signature* committer = git_commit_committer(&commit); committer != nullptr) {
        out.committer = identity(*committer);
    }
    // The raw accessor keeps leading newlines, which git_commit_message strips.
    out.message = bytes_of(git_commit_message_raw(&commit));
    const char* raw_header = git_commit_raw_header(&commit);
    out.encoding = header_encoding(raw_header == nullptr ? std::string_view() : std::string_view(raw_header));
    return out;
}

}  // namespace qvt::commit_log
