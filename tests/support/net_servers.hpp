#pragma once

// Git servers on 127.0.0.1 for transport tests, started and stopped by the tests themselves:
// `git http-backend` behind a small loopback web server (optionally behind Basic
// authentication), an `sshd` with a generated host key, a seeded known_hosts and key
// authentication, an `ssh-agent`, a server that accepts connections and never answers, and a
// relay in front of a server that can make it stop in the middle of what it sends.
// Nothing listens beyond the loopback interface; every wait is bounded.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qvt::test {

// A child process stopped (SIGTERM, then SIGKILL) and reaped when the object goes away.
class ChildProcess {
public:
    // `extra_environment` entries ("NAME=value") replace inherited ones. When `capture_first_line`
    // is set, the child's standard output is a pipe whose first line `first_line` answers.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                 bool capture_first_line);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The first line the child printed, waiting at most `timeout_ms`; empty when none came.
    [[nodiscard]] std::string first_line(int timeout_ms);

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
};

// A port on 127.0.0.1 nobody listens on at the moment of the call.
[[nodiscard]] int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port within `timeout_ms`.
[[nodiscard]] bool wait_for_port(int port, int timeout_ms);

// A certificate authority made for a test, an intermediate authority it signed, and a server
// certificate the intermediate signed, whose names are the IP address 127.0.0.1 and the host name
// "localhost" (no common name); the server's file holds its certificate and the intermediate.
// Made with `openssl`.
class TestCertificates {
public:
    TestCertificates();

    [[nodiscard]] std::filesystem::path authority() const { return dir_ / "ca.pem"; }
    // A directory holding the authority under its subject hash, as OpenSSL's `-CApath` reads one.
    [[nodiscard]] std::filesystem::path authority_directory() const { return dir_ / "authorities"; }
    [[nodiscard]] std::filesystem::path certificate() const { return dir_ / "server.pem"; }
    [[nodiscard]] std::filesystem::path key() const { return dir_ / "server.key"; }

private:
    TempDir dir_;
};

// How the HTTP server answers a request without valid Basic authentication.
enum class Unauthorized {
    // 401 with an empty body.
    EmptyBody,
    // 401 with a short text body and its Content-Length, but no Content-Type, on a connection
    // kept open.
    BodyWithoutContentType,
};

// Serves every repository below `project_root` over smart HTTP; pushes are allowed. With
// `user` and `password`, every request must carry them as Basic authentication. With
// `certificates`, over TLS with their server certificate. `environment` entries ("NAME=value")
// reach the server's git programs (a server-side configuration, say).
class HttpGitServer {
public:
    explicit HttpGitServer(std::filesystem::path project_root, std::optional<std::string> user = std::nullopt,
                           std::optional<std::string> password = std::nullopt,
                           const TestCertificates* certificates = nullptr,
                           Unauthorized unauthorized = Unauthorized::EmptyBody,
                           std::vector<std::string> environment = {});

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:{port}/{relative}" ("https://…" over TLS).
    [[nodiscard]] std::string url(const std::string& relative) const;
    // The same with another host name for the loopback address.
    [[nodiscard]] std::string url_at(const std::string& host, const std::string& relative) const;

private:
    TempDir dir_;
    std::filesystem::path project_root_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
    bool tls_ = false;
};

// Listens on 127.0.0.1 and never answers. Without a greeting it never accepts: connections
// complete in the backlog. With one, it accepts each connection, sends the greeting (an SSH
// banner, say) and then says nothing more. Destroying it resets every connection, which also
// ends a client that was never cut off.
class StalledServer {
public:
    explicit StalledServer(std::string greeting = {});
    ~StalledServer();
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    std::string greeting_;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
};

// The client keys an sshd of the tests accepts, and how it takes their signatures.
enum class SshKeys {
    Ed25519,
    // RSA keys, accepted only with SHA-2 signatures, as current OpenSSH servers take them.
    RsaSha2Only,
};

// An sshd on 127.0.0.1 that accepts the keys `accepted_key` and `agent_key` (but not
// `rejected_key`) for the current user, whose host key is seeded into the isolated HOME's
// known_hosts. Repositories are named by absolute path. `environment` entries ("NAME=value", no
// white space) reach the server's git programs (a server-side configuration, say).
class SshGitServer {
public:
    explicit SshGitServer(SshKeys keys = SshKeys::Ed25519, const std::vector<std::string>& environment = {});

    [[nodiscard]] int port() const { return port_; }
    // "ssh://{user}@127.0.0.1:{port}{absolute_path}".
    [[nodiscard]] std::string url(const std::filesystem::path& absolute_path) const;
    // The same through another loopback port (a relay in front of this server), whose host key
    // is seeded into known_hosts as well.
    [[nodiscard]] std::string url_through(int port, const std::filesystem::path& absolute_path) const;
    [[nodiscard]] std::filesystem::path accepted_key() const { return dir_ / "accepted"; }
    [[nodiscard]] std::filesystem::path agent_key() const { return dir_ / "agent"; }
    [[nodiscard]] std::filesystem::path rejected_key() const { return dir_ / "rejected"; }

private:
    TempDir dir_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
    std::string user_;
};

// Forwards every connection it accepts on 127.0.0.1 to 127.0.0.1:`target_port`, counting the
// bytes the server sends. With a limit it passes on only that many of them (all connections
// together) and holds the rest back, leaving every connection open: a server that stops in the
// middle of what it sends. With a client rate it takes in what each client sends at no more
// than that many bytes a second, into a small receive buffer: a server that reads a large
// upload slowly. Destroying it resets every connection.
class ServerRelay {
public:
    explicit ServerRelay(int target_port, std::optional<std::size_t> server_byte_limit = std::nullopt,
                         std::optional<std::size_t> client_bytes_per_second = std::nullopt);
    ~ServerRelay();
    ServerRelay(const ServerRelay&) = delete;
    ServerRelay& operator=(const ServerRelay&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // The server's bytes passed on to clients so far.
    [[nodiscard]] std::size_t server_bytes() const { return passed_.load(); }
    // When the limit was reached and the relay began to hold the server's bytes back.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> holding_since() const;

private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    int target_port_ = 0;
    std::optional<std::size_t> limit_;
    std::optional<std::size_t> client_rate_;
    std::atomic<std::size_t> passed_{0};
    std::atomic<std::chrono::steady_clock::rep> held_at_{0};
    int stop_[2] = {-1, -1};
    std::thread relay_;
};

// An ssh-agent for the life of the object; SSH_AUTH_SOCK points at it meanwhile (and is unset
// afterwards).
class SshAgent {
public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    void add(const std::filesystem::path& private_key) const;

private:
    TempDir dir_;
    std::optional<ChildProcess> process_;
    std::string socket_;
};

}  // namespace qvt::test
