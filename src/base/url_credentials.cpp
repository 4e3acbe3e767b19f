#include "base/url_credentials.hpp"

#include <optional>

namespace qvt::base {
namespace {

// Where the password of the URL whose "://" starts at `scheme_end` lies: [begin, end), `begin`
// just after its ":", `end` at the "@".
struct PasswordSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
           c == '\'' || c == '`' || c == '<' || c == '>';
}

std::optional<PasswordSpan> password_after(std::string_view text, std::size_t scheme_end) {
    const std::size_t start = scheme_end + 3;
    std::size_t stop = start;
    while (stop < text.size() && !ends_authority(text[stop])) {
        ++stop;
    }
    const std::string_view authority = text.substr(start, stop - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return PasswordSpan{start + colon + 1, start + at};
}

// Calls `each(span)` for the password of every URL in `text`, left to right; answers the text
// rebuilt with each password replaced by what `each` gives, the ":" before it included.
template <typename Replace>
std::string rewritten(std::string_view text, Replace&& replace) {
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t scheme_end = text.find("://", search);
        if (scheme_end == std::string_view::npos) {
            break;
        }
        const auto span = password_after(text, scheme_end);
        if (!span) {
            search = scheme_end + 3;
            continue;
        }
        out.append(text.substr(copied, span->begin - 1 - copied));
        out.append(replace());
        copied = span->end;
        search = span->end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

bool holds_url_password(std::string_view text) {
    std::size_t search = 0;
    while (true) {
        const std::size_t scheme_end = text.find("://", search);
        if (scheme_end == std::string_view::npos) {
            return false;
        }
        if (const auto span = password_after(text, scheme_end);
            span && text.substr(span->begin, span->end - span->begin) != "***") {
            return true;
        }
        search = scheme_end + 3;
    }
}

bool has_url_password(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    return scheme_end != std::string_view::npos && password_after(url, scheme_end).has_value();
}

std::string without_url_password(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !password_after(url, scheme_end)) {
        return std::string(url);
    }
    const auto span = *password_after(url, scheme_end);
    std::string out(url.substr(0, span.begin - 1));
    out.append(url.substr(span.end));
    return out;
}

std::string anonymized_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::size_t start = scheme_end + 3;
        std::size_t stop = start;
        while (stop < url.size() && !ends_authority(url[stop])) {
            ++stop;
        }
        const std::size_t at = url.substr(start, stop - start).rfind('@');
        if (at == std::string_view::npos) {
            return std::string(url);
        }
        std::string out(url.substr(0, start));
        out.append(url.substr(start + at + 1));
        return out;
    }
    // The scp-like form "user@host:path": a "@" before the first ":" and no "/" before it.
    const std::size_t at = url.find('@');
    const std::size_t colon = url.find(':');
    const std::size_t slash = url.find('/');
    if (at == std::string_view::npos || colon == std::string_view::npos || at > colon ||
        (slash != std::string_view::npos && slash < at)) {
        return std::string(url);
    }
    return std::string(url.substr(at + 1));
}

std::string redact_url_passwords(std::string_view text) {
    return rewritten(text, [] { return std::string(":***"); });
}

}  // namespace qvt::base
