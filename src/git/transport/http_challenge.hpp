#pragma once

// libgit2 1.5 takes an HTTP response without a Content-Type (and not chunked) for one without a
// body, and leaves its body on a connection it keeps: the next response it reads then starts
// inside that body ("http parser error: invalid constant string"). A server's 401 or 407
// challenge often has such a body. The streams libgit2 speaks HTTP through (plain, and TLS
// above it) pass each response head through here: a challenge with a body and no Content-Type
// gets one, so that libgit2 reads the body past before it answers the challenge. Every other
// head and every body byte goes on as it came.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qvt::git::transport_support {

class ChallengeMend {
public:
    // Sees what libgit2 writes: a request's head means the next bytes read begin a response head.
    void wrote(std::string_view data);
    // One read for libgit2 through `read_more`, a read of the layer below (bytes, 0 at its end,
    // below 0 on failure, with libgit2's error set).
    [[nodiscard]] ssize_t read(const std::function<ssize_t(char*, std::size_t)>& read_more, void* data,
                               std::size_t length);

private:
    bool head_due_ = false;
    // Bytes read from below and not yet handed to libgit2.
    std::string pending_;
};

// The head with a Content-Type added when it is a 401 or 407 with a body and none; ends in
// "\r\n\r\n".
void mend_challenge_head(std::string& head);

}  // namespace qvt::git::transport_support
