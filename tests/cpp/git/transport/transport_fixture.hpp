#pragma once

// Shared pieces of the transport tests: a backend's transport state, a bare server repository
// seeded with a small history, and file comparison with the stored blobs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "git/transport/openssh_transport.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/tls_stream.hpp"
#include "git/transport/transport_timeout.hpp"
#include "runtime/transport_settings.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::transport {

// The time the ref-log entries of a test's fetches are signed at.
inline constexpr std::int64_t signed_at_ms = 1'600'000'000'000;

// What a backend made by the host binding would hold, with the process-wide time-out frozen and
// enforced as a backend's creation does.
struct Backend {
    identity::Selection selection;
    transport_support::TransportObservations observations;
    bool credential_helper = true;

    Backend() {
        test::isolate_libgit2_configuration();
        runtime::ensure_server_timeout();
        transport_support::install_timeout_stream();
        transport_support::install_ssh_transport();
        transport_support::install_tls_stream();
    }
    [[nodiscard]] TransportContext context() const { return TransportContext{selection, observations, credential_helper}; }
    [[nodiscard]] std::vector<protocol::TransportObservation> attempts() const { return observations.snapshot(); }
};

// A work tree with two commits on "main", a tag, and files whose bytes must survive a clone
// unchanged whatever the user's line-ending settings.
inline std::string seed_history(const test::GitFixture& repo) {
    repo.commit_file("text.txt", "one\ntwo\n", "first");
    repo.write("crlf.txt", "a\r\nb\r\n");
    repo.write("dir/nested.txt", "nested\n");
    const std::string head = repo.commit_all("second");
    repo.git({"tag", "-a", "v1", "-m", "release"});
    return head;
}

// `git clone --bare` of `source` at `target`.
inline void bare_copy(const test::GitFixture& source, const std::filesystem::path& target) {
    test::git_output({"clone", "-q", "--bare", source.str(), target.string()});
}

inline std::string file_url(const std::filesystem::path& path) { return "file://" + path.string(); }

}  // namespace qvt::git::transport
