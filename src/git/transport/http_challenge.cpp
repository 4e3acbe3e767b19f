/*
 * Adds a Content-Type to HTTP challenge heads on their way to libgit2. A request seen by `wrote`
 * arms the next `read`, which buffers input up to the blank line, passes the head through
 * `mend_challenge_head` and then serves the buffer before it reads from below again. The armed
 * flag and the buffer belong to one byte stream, so each connection needs its own object.
 */
#include "git/transport/http_challenge.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qvt::git::transport_support {
namespace {

// Whether `data` begins an HTTP request ("GET /path HTTP/1.1"); TLS records and request bodies
// (pkt-lines, packs) never do.
bool starts_http_request(std::string_view data) {
    const std::string_view line = data.substr(0, data.find("\r\n"));
    return (line.starts_with("GET ") || line.starts_with("POST ")) && line.find(" HTTP/1.") != std::string_view::npos;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

void mend_challenge_head(std::string& head) {
    const std::string status_line = head.substr(0, head.find("\r\n"));
    const auto space = status_line.find(' ');
    // "HTTP/1.1 401 Unauthorized" has its first space at 8, so the three characters from 9 give
    // "401".
    const std::string status = space == std::string::npos ? "" : status_line.substr(space + 1, 3);
    if (status != "401" && status != "407") {
        return;
    }
    // Header names are case-insensitive, and the leading line break in each search keeps a name
    // such as X-Content-Type from matching.
    const std::string fields = lowered(head);
    const bool typed = fields.find("\r\ncontent-type:") != std::string::npos;
    const bool chunked = fields.find("\r\ntransfer-encoding:") != std::string::npos;
    const auto length_at = fields.find("\r\ncontent-length:");
    if (typed || chunked || length_at == std::string::npos ||
        std::atoll(fields.c_str() + length_at + std::strlen("\r\ncontent-length:")) <= 0) {
        return;
    }
    // Goes in before the final line break, which then still closes the head as its blank line.
    head.insert(head.size() - 2, "Content-Type: application/octet-stream\r\n");
}

void ChallengeMend::wrote(std::string_view data) {
    if (starts_http_request(data)) {
        head_due_ = true;
    }
}

ssize_t ChallengeMend::read(const std::function<ssize_t(char*, std::size_t)>& read_more, void* data,
                            std::size_t length) {
    if (head_due_ && pending_.empty()) {
        head_due_ = false;
        // The whole head, however many reads it takes (bounded: a head this long is left alone).
        constexpr std::size_t head_limit = 1 << 16;
        std::size_t end = std::string::npos;
        // The size is tested before each read, so at 65,535 bytes one more read may bring the
        // buffer to 69,631.
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos && pending_.size() < head_limit) {
            char buffer[4096];
            const ssize_t n = read_more(buffer, sizeof buffer);
            if (n < 0 && pending_.empty()) {
                return n;
            }
            if (n <= 0) {
                break;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            mend_challenge_head(head);
            pending_ = head + pending_.substr(end + 4);
        }
    }
    if (!pending_.empty()) {
        // A small `length` drains the buffer over several calls: 300 bytes at 100 a call take
        // three.
        const std::size_t n = std::min(length, pending_.size());
        std::memcpy(data, pending_.data(), n);
        pending_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    return read_more(static_cast<char*>(data), length);
}

}  // namespace qvt::git::transport_support
