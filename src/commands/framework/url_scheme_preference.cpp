/*
 * Decides which URL scheme a command uses, keeps a workspace's preference in a small YAML file,
 * and words the errors and hints that go with it. A scheme in the request wins over the recorded
 * file, and without either a default choice is returned. The choice carries its source, which the
 * recording function relies on to write only what a request asked for. Writer and reader must
 * agree on the schema text, the four keys and the plain integer style of the timestamp.
 */
#include "commands/framework/url_scheme_preference.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "records/durable_write.hpp"
#include "yaml/document.hpp"
#include "yaml/fields.hpp"
#include "yaml/reader.hpp"

namespace qvt::commands::framework {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// The file's content as read, before judgement. `scheme` stays text so that an unknown value can
// be quoted in the error.
struct UrlSchemeRecord {
    std::string schema;
    std::string scheme;
    std::string recorded_by;
    std::uint64_t recorded_at_ms = 0;
};

// Accepts only an unquoted scalar made of decimal digits, so "5" in quotes, -1, +5 and 0x10 are
// type errors.
yaml::ReadStatus read_u64(const yaml::Node& node, const std::string& path, std::uint64_t& out) {
    if (!node.is_scalar() || node.style != yaml::ScalarStyle::Plain || node.text.empty()) {
        return std::unexpected(yaml::invalid_type(path, node, "u64"));
    }
    const std::string& text = node.text.str();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(yaml::invalid_type(path, node, "u64"));
        }
    }
    // With digits alone left, the conversion can fail only on overflow: 18446744073709551615 is
    // accepted and 18446744073709551616 is refused, with `out` left unchanged.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(yaml::error_at(path, node, "invalid value: integer `" + text + "`, expected u64"));
    }
    return {};
}

// The value between double quotes, with quotes, backslashes and control characters escaped.
std::string escaped_quoted(std::string_view text) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned value matters where char is signed: a UTF-8 byte such as 0xC3 would be
        // negative there, pass the test for control characters and index `digits` out of range.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) {
                        out += digits[byte >> 4];
                    }
                    out += digits[byte & 0x0f];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

model::ModelError unreadable(const fs::path& file, std::string_view detail, std::string_view remedy) {
    return model::ModelError(ErrorCode::InvalidRequest, "workspace URL-scheme preference " + file.string() +
                                                            " is unreadable: " + std::string(detail) + "; " +
                                                            std::string(remedy));
}

// Errors are bare text, because the caller adds the file name and the remedy. Keys other than the
// four listed are skipped, so a file with additional ones still reads.
std::expected<UrlSchemeRecord, std::string> parse_record(std::string_view text) {
    auto document = yaml::parse_document(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    UrlSchemeRecord record;
    const std::array<yaml::Field, 4> fields = {
        yaml::text_field("schema", record.schema),
        yaml::text_field("scheme", record.scheme),
        yaml::text_field("recorded_by", record.recorded_by),
        yaml::Field{"recorded_at_ms", true,
                    [&record](const yaml::Node& v, const std::string& p) {
                        return read_u64(v, p, record.recorded_at_ms);
                    }},
    };
    auto status = yaml::read_struct(*document, "", "UrlSchemeRecord", fields, yaml::UnknownKeys::Skip);
    if (!status) {
        return std::unexpected(std::move(status).error().message);
    }
    return record;
}

}  // namespace

model::Result<UrlSchemeChoice> resolve_url_scheme_with_remedy(const filesystem::FileSystem& file_system,
                                                              const std::optional<fs::path>& root,
                                                              std::optional<UrlScheme> requested,
                                                              std::string_view remedy) {
    // Returns before the file is touched, so an unreadable preference cannot block a request that
    // names its scheme. That includes Manifest, which then overrides a recorded ssh or https.
    if (requested) {
        return UrlSchemeChoice{*requested, UrlSchemeSource::Request};
    }
    if (!root) {
        return UrlSchemeChoice{};
    }
    const fs::path file = *root / url_scheme_file;
    auto bytes = file_system.read(file);
    if (!bytes) {
        // A missing file is the normal state of a workspace without a preference. Any other read
        // error is reported, since falling back to the default would silently ignore a choice that
        // may be recorded.
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return UrlSchemeChoice{};
        }
        return model::fail(ErrorCode::IoError, "cannot read " + file.string() + ": " + bytes.error().text());
    }
    // The view borrows the buffer in `bytes`, which must stay alive until parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto record = parse_record(text);
    if (!record) {
        return std::unexpected(unreadable(file, record.error(), remedy));
    }
    if (record->schema != url_scheme_schema) {
        return std::unexpected(unreadable(file, "unsupported schema " + record->schema, remedy));
    }
    const std::optional<UrlScheme> scheme = git::url_scheme::parse_scheme(record->scheme);
    if (!scheme) {
        return std::unexpected(unreadable(file, "unknown scheme " + escaped_quoted(record->scheme), remedy));
    }
    // Following the manifest is expressed by having no file, as record_workspace_url_scheme
    // removes it for that choice. A file that records it is therefore refused.
    if (*scheme == UrlScheme::Manifest) {
        return std::unexpected(unreadable(file, "a recorded preference must be ssh or https", remedy));
    }
    return UrlSchemeChoice{*scheme, UrlSchemeSource::Recorded};
}

model::Result<UrlSchemeChoice> resolve_url_scheme(const filesystem::FileSystem& file_system,
                                                  const std::optional<fs::path>& root,
                                                  std::optional<UrlScheme> requested) {
    return resolve_url_scheme_with_remedy(file_system, root, requested, url_scheme_remedy);
}

model::Result<UrlSchemeChoice> resolve_push_url_scheme(const filesystem::FileSystem& file_system,
                                                       const std::optional<fs::path>& root,
                                                       std::optional<UrlScheme> requested) {
    return resolve_url_scheme_with_remedy(file_system, root, requested, push_url_scheme_remedy);
}

// Within this function `fs` is the parameter, yet `fs::path` still finds the namespace alias,
// because a name before `::` is looked up without regard to variables.
model::Result<void> record_workspace_url_scheme(const filesystem::FileSystem& fs, const fs::path& root,
                                                UrlSchemeChoice choice, std::string_view recorded_by,
                                                operation::RequestClock now_ms) {
    // A choice that came from the file or from the default is not written back, so an existing
    // record keeps its author and time.
    if (choice.source != UrlSchemeSource::Request) {
        return {};
    }
    const fs::path file = root / url_scheme_file;
    if (choice.scheme == UrlScheme::Manifest) {
        auto removed = fs.remove_file(file);
        // A file that is already absent counts as removed, which makes repeating the request
        // harmless.
        if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
            return model::fail(ErrorCode::IoError, "cannot remove " + file.string() + ": " + removed.error().text());
        }
        return {};
    }
    // A clock before the epoch is recorded as 0. Cast directly, -1 would become
    // 18446744073709551615.
    const std::uint64_t millis = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms(), 0));

    yaml::Node document = yaml::Node::mapping();
    document.add("schema", yaml::Node::string(std::string(url_scheme_schema)));
    document.add("scheme", yaml::Node::string(std::string(git::url_scheme::scheme_name(choice.scheme))));
    document.add("recorded_by", yaml::Node::string(std::string(recorded_by)));
    // Has to be a plain scalar, since read_u64 refuses a quoted one.
    document.add("recorded_at_ms", yaml::Node::plain(std::to_string(millis)));
    auto text = yaml::emit_document(document);
    if (!text) {
        return model::fail(ErrorCode::InternalError, "cannot encode URL-scheme preference: " + text.error());
    }
    // Checked before the write, so text that cannot be encoded properly leaves an existing file
    // untouched.
    if (!base::valid_utf8(*text)) {
        return model::fail(ErrorCode::InternalError, "cannot encode URL-scheme preference: output is not UTF-8");
    }
    return records::write_atomic_in(fs, file, std::string(url_scheme_header) + *text);
}

model::Result<git::url_scheme::UrlResolution> resolve_root_url(std::string_view url, UrlScheme scheme) {
    auto derived = git::url_scheme::derive(url, scheme);
    if (auto* refusal = std::get_if<git::url_scheme::UrlSchemeRefusal>(&derived)) {
        // No member is passed, which makes the error speak of the workspace root.
        return std::unexpected(url_scheme_refusal_error(*refusal, std::nullopt, std::nullopt));
    }
    return std::get<git::url_scheme::UrlResolution>(std::move(derived));
}

model::ModelError url_scheme_refusal_error(const git::url_scheme::UrlSchemeRefusal& refusal,
                                           const std::optional<std::string>& member_id,
                                           const std::optional<std::string>& member_path) {
    // The member id alone decides the wording. A member without a path shows empty parentheses in
    // the message, while the error's path field stays absent.
    if (member_id) {
        const std::string path = member_path.value_or("");
        return model::ModelError(ErrorCode::UrlSchemeUnavailable,
                                 "member '" + *member_id + "' (" + path + "): " + refusal.display())
            .with_member_fields(member_id, member_path);
    }
    return model::ModelError(ErrorCode::UrlSchemeUnavailable, "workspace root: " + refusal.display());
}

// `source` has to come from the caller, because the resolution knows the scheme but not who chose
// it.
protocol::MemberUrlResolution protocol_url_resolution(const git::url_scheme::UrlResolution& resolution,
                                                      UrlSchemeSource source) {
    protocol::MemberUrlResolution out;
    out.manifest_url = resolution.given_url;
    out.effective_url = resolution.url;
    out.scheme = resolution.scheme;
    out.scheme_source = source;
    out.rewritten = resolution.changed;
    out.known_host = resolution.on_known_host;
    return out;
}

// Returns the message unchanged unless retrying over https makes sense: https is not yet in force,
// the URL is in one of the two ssh forms, and its host is a known one.
std::string append_url_scheme_hint(std::string message, std::string_view url, UrlScheme in_force) {
    if (in_force == UrlScheme::Https) {
        return message;
    }
    const std::optional<git::url_scheme::Parsed> parsed = git::url_scheme::parse_git_url(url);
    if (!parsed || (parsed->form.kind != git::url_scheme::FormKind::ScpLike &&
                    parsed->form.kind != git::url_scheme::FormKind::SshUrl)) {
        return message;
    }
    const std::optional<git::url_scheme::KnownHost> host = git::url_scheme::known_host(url);
    if (!host) {
        return message;
    }
    // The hints depend on literal fragments of the error text. If that wording changes, the hint
    // disappears without an error, so the fragments must be kept in step with the messages. A
    // missing identity is tested first, and at most one hint is added.
    if (message.find("no usable identity in the ssh-agent") != std::string::npos) {
        return message + "; for public repositories, retry with --url-scheme https or set QVT_URL_SCHEME=https";
    }
    // A host never seen gets the way to record its key; a changed key gets no such advice.
    const bool unknown_host_key = message.find("invalid or unknown remote ssh hostkey") != std::string::npos ||
                                  (message.find("host key for ") != std::string::npos &&
                                   message.find(" is not known") != std::string::npos);
    if (unknown_host_key) {
        return message + "; run ssh -T git@" + std::string(host->host) +
               " once to record the host key, or retry with --url-scheme https";
    }
    return message;
}

}  // namespace qvt::commands::framework
