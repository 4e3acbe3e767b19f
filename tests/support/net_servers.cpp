/*
 * Gives tests real Git servers on the loopback interface, and servers that misbehave on purpose.
 * The HTTP server, sshd and ssh-agent run as child processes: a constructor writes their files
 * into a temporary directory, spawns them and waits for a first output line or an open port, and
 * destruction ends them. The stalling server and the relay run as threads of the test itself
 * around a poll loop, which a byte in a stop pipe ends. Startup trouble is reported through EXPECT
 * and does not throw. SSH tests share the known_hosts file of the isolated home and the
 * process-wide SSH_AUTH_SOCK.
 */
#include "support/net_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "base/strings.hpp"
#include "support/git_fixture.hpp"

// POSIX leaves it to the program to declare this variable; no header has to do it.
extern char** environ;

namespace qvt::test {
namespace {

// Inherited entries whose name also occurs in `extra` are dropped before the extras are appended,
// so the child never sees both an inherited and an extra value for one name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        for (const auto& e : extra) {
            // The name is compared with its '=': "PATH=/x" gives "PATH=", which does not match
            // "PATHS=/y". Each extra entry must therefore contain an '='.
            const auto name = e.substr(0, e.find('=') + 1);
            replaced = replaced || text.starts_with(name);
        }
        if (!replaced) {
            out.push_back(text);
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Returns without waiting for the child, or -1 if it could not be started. Standard input and
// error go to /dev/null, and so does standard output unless a descriptor is given. `argv` must
// hold at least the program name.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        // The pipe is opened close-on-exec, but a descriptor made by dup2 does not inherit that
        // flag, so the child keeps the pipe as its standard output and loses the original numbers.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The spawn interface wants non-const pointers though it does not write through them. They
        // point into `argv`, as those in `env` point into `env_strings`, so both must outlive the
        // spawn call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    auto env_strings = merged_environment(extra_environment);
    std::vector<char*> env;
    for (auto& e : env_strings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    // A program name without a slash is looked up in PATH. The call returns an error number and
    // does not report through errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment = {}) {
    const pid_t pid = spawn(argv, extra_environment, -1);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means trying
    // again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and gives -1, the same as one that never
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the private key to `path` and the public one to `path` with ".pub" added. ASSERT leaves
// only this function, so a caller goes on after a failure.
void make_key(const std::filesystem::path& path, const char* type = "ed25519") {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "qvt-test", "-f", path.string()};
    // The view compares characters; == on two char pointers would compare addresses. Position 4
    // lies just behind the type, so the command reads "-t rsa -b 2048 -N" and so on.
    if (std::string_view(type) == "rsa") {
        // Big enough for every server, quicker to make than the default.
        argv.insert(argv.begin() + 4, {"-b", "2048"});
    }
    ASSERT_EQ(run_program(argv), 0)
        << "ssh-keygen failed for " << path;
}

// Arguments are the project root and, optionally, "user:password". Port 0 lets the kernel choose a
// port, which is printed and flushed as the first line after the socket listens and any TLS
// wrapping is done, so a reader of that line can connect at once. The request body is read before
// the credentials are checked: on a kept-alive HTTP/1.1 connection, unread bytes would be taken
// for the next request. `git http-backend` answers as a CGI program, so its "Status" header
// becomes the response status, with 200 when there is none.
constexpr const char* http_server_script = R"PY(
import base64, os, subprocess, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root = sys.argv[1]
auth = sys.argv[2] if len(sys.argv) > 2 else ""
unauthorized_body = os.environ.get("QVT_TEST_UNAUTHORIZED_BODY", "").encode()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, headers, payload):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def serve(self):
        data = self.body()
        if auth and self.headers.get("Authorization", "") != "Basic " + base64.b64encode(auth.encode()).decode():
            self.reply(401, [("WWW-Authenticate", 'Basic realm="qvt"')], unauthorized_body)
            return
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", REQUEST_METHOD=self.command,
                   PATH_INFO=path, QUERY_STRING=query, CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(data)), REMOTE_USER="tester", REMOTE_ADDR="127.0.0.1")
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
        out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True).stdout
        head, sep, payload = out.partition(b"\r\n\r\n")
        if not sep:
            head, sep, payload = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.reply(status, headers, payload)

    do_GET = serve
    do_POST = serve

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if os.environ.get("QVT_TEST_TLS_CERT"):
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ["QVT_TEST_TLS_CERT"], os.environ["QVT_TEST_TLS_KEY"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                           bool capture_first_line) {
    int pipe_fds[2] = {-1, -1};
    if (capture_first_line && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = spawn(argv, extra_environment, capture_first_line ? pipe_fds[1] : -1);
    // The parent must give up its write end: with it open, the pipe would not report its end when
    // the child exits, and `first_line` would wait out its full timeout.
    if (capture_first_line) {
        ::close(pipe_fds[1]);
        stdout_fd_ = pipe_fds[0];
    }
}

ChildProcess::~ChildProcess() {
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
    }
    // kill gives 0 and -1 a wider meaning, the caller's process group and every process it may
    // signal, so a child that never started must not get that far.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Up to 100 rounds of 20 ms give the child about two seconds to end by itself before it is
    // killed.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is enough here; it also collects the exit
    // status, without which a zombie would remain.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// Returns the line without its newline. Timeout, end of output, a read error and a missing pipe
// all give an empty string, and a line that was only begun is dropped.
std::string ChildProcess::first_line(int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (stdout_fd_ >= 0) {
        // The time left is worked out anew for each character, so the timeout covers the whole
        // line; a child that trickles out characters cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd entry{stdout_fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char c = 0;
        // Reading single bytes leaves everything behind the newline in the pipe for a later call.
        if (::read(stdout_fd_, &c, 1) != 1) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return {};
}

// Binding to port 0 makes the kernel choose a port and getsockname tells which. The socket is
// closed again so that a server can bind the number itself; from then on nothing reserves it.
// Returns 0 on failure.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The probe is a real connection that is closed at once, so the server sees one client that sends
// nothing. With a timeout of zero no attempt is made.
bool wait_for_port(int port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, because POSIX leaves the state of a socket unspecified
        // after a failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// Makes a chain of three: a self-signed authority, an intermediate signed by it and a server
// certificate signed by the intermediate. `authorities` receives the first alone, so a client can
// verify the server only if the intermediate is sent along.
void make_certificates(const std::filesystem::path& dir, const std::filesystem::path& authorities) {
    const auto at = [&dir](const char* name) { return (dir / name).string(); };
    // Without CA:TRUE and keyCertSign, clients would not accept the intermediate as the issuer of
    // another certificate.
    write_file(dir / "intermediate.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_file(dir / "server.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The order matters, as each signing step reads the keys and certificates that earlier steps
    // wrote.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qvt test authority",
         "-keyout", at("ca.key"), "-out", at("ca.pem")},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=qvt test intermediate", "-keyout",
         at("intermediate.key"), "-out", at("intermediate.csr")},
        {"openssl", "x509", "-req", "-in", at("intermediate.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", at("intermediate.ext"), "-out", at("intermediate.pem")},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=qvt test server", "-keyout", at("server.key"),
         "-out", at("server.csr")},
        {"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("intermediate.pem"), "-CAkey",
         at("intermediate.key"), "-CAcreateserial", "-days", "2", "-extfile", at("server.ext"), "-out",
         at("leaf.pem")},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(run_program(step), 0) << "openssl " << step[1] << " failed";
    }
    // The server sends its own certificate and the intermediate; clients know only the authority.
    write_file(dir / "server.pem", read_all(dir / "leaf.pem") + read_all(dir / "intermediate.pem"));
    std::filesystem::create_directories(authorities);
    std::filesystem::copy_file(dir / "ca.pem", authorities / "ca.pem");
    // OpenSSL finds an authority in a directory through a file name made from a hash of its
    // subject; rehash creates those links, and "ca.pem" alone would not be found.
    ASSERT_EQ(run_program({"openssl", "rehash", authorities.string()}), 0) << "openssl rehash failed";
}

}  // namespace

// The work sits in a void function because the ASSERT macros it uses cannot stand in a
// constructor.
TestCertificates::TestCertificates() { make_certificates(dir_.path(), authority_directory()); }

HttpGitServer::HttpGitServer(std::filesystem::path project_root, std::optional<std::string> user,
                             std::optional<std::string> password, const TestCertificates* certificates,
                             Unauthorized unauthorized, std::vector<std::string> environment)
    : project_root_(std::move(project_root)), tls_(certificates != nullptr) {
    isolate_git_environment();
    write_file(dir_ / "server.py", http_server_script);
    std::vector<std::string> argv = {"/usr/bin/python3", (dir_ / "server.py").string(), project_root_.string()};
    // Credentials are demanded only when both parts are given; with just one of them the server
    // accepts requests without any.
    if (user && password) {
        argv.push_back(*user + ":" + *password);
    }
    if (certificates != nullptr) {
        environment.push_back("QVT_TEST_TLS_CERT=" + certificates->certificate().string());
        environment.push_back("QVT_TEST_TLS_KEY=" + certificates->key().string());
    }
    // The script sends this text with its 401 reply, and such a reply carries no Content-Type
    // header.
    if (unauthorized == Unauthorized::BodyWithoutContentType) {
        environment.emplace_back("QVT_TEST_UNAUTHORIZED_BODY=Unauthorized\n");
    }
    process_.emplace(argv, environment, true);
    // Waits at most ten seconds for the port the script prints. If nothing arrives the port is 0,
    // the test is marked failed and the object still exists, so its destructor ends the child.
    const std::string line = process_->first_line(10000);
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the loopback HTTP server did not start";
}

std::string HttpGitServer::url(const std::string& relative) const { return url_at("127.0.0.1", relative); }

std::string HttpGitServer::url_at(const std::string& host, const std::string& relative) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/" + relative;
}

namespace {

// `port` is set only if binding, listening and the lookup all succeed and is otherwise left alone,
// which is why the callers check the port and not the descriptor. The caller owns the descriptor.
int loopback_listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    return fd;
}

int loopback_connection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `data` (loopback peers read promptly); false when the peer is gone.
bool send_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data: of 16384 bytes it may accept 10000, and the next
        // round sends the other 6384. MSG_NOSIGNAL turns a vanished peer into an error return,
        // where SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Wakes the thread serving a listener through its stop pipe, joins it, then closes the pipe and
// the listening socket.
void stop_listener(std::thread& serving, const int (&stop)[2], int listener) {
    // A thread that was never started is not joinable and needs no waking. Where there is one, the
    // descriptors are closed only after the join, since its loop polls them until then.
    if (serving.joinable()) {
        (void)::write(stop[1], "x", 1);
        serving.join();
    }
    for (const int end : stop) {
        if (end >= 0) {
            ::close(end);
        }
    }
    ::close(listener);
}

// A peer waiting in a read gets an error, not the orderly end of data that a plain close would
// give it. The descriptor is closed afterwards.
void reset_connection(int fd) {
    // A zero linger time resets the connection instead of closing it gracefully.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

}  // namespace

StalledServer::StalledServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = loopback_listener(port_);
    EXPECT_GT(port_, 0);
    // With an empty greeting no thread is needed: the kernel completes connections into the listen
    // queue, and the client waits for an answer that nobody sends.
    if (!greeting_.empty() && ::pipe2(stop_, O_CLOEXEC) == 0) {
        acceptor_ = std::thread([this] { serve(); });
    }
}

void StalledServer::serve() {
    std::vector<int> accepted;
    while (true) {
        // The array is rebuilt with cleared results each round, so after an interrupted poll both
        // tests below are false and the loop starts over.
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                (void)::send(connection, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                // The connection is kept open after the greeting, since closing it would end the
                // stall the client is meant to experience.
                accepted.push_back(connection);
            }
        }
    }
    for (const int connection : accepted) {
        reset_connection(connection);
    }
}

StalledServer::~StalledServer() { stop_listener(acceptor_, stop_, fd_); }

SshGitServer::SshGitServer(SshKeys keys, const std::vector<std::string>& environment) {
    isolate_git_environment();
    // Run by an ordinary user, sshd can log in only that same user, so the URLs carry the name of
    // the account the tests run under.
    const passwd* entry = ::getpwuid(::getuid());
    user_ = entry != nullptr ? entry->pw_name : "root";
    const char* type = keys == SshKeys::RsaSha2Only ? "rsa" : "ed25519";
    make_key(dir_ / "host");
    // Three client keys of the same type are made, but authorized_keys lists the public halves of
    // only two, so the server turns down the one from `rejected_key`.
    make_key(accepted_key(), type);
    make_key(agent_key(), type);
    make_key(rejected_key(), type);
    write_file(dir_ / "authorized_keys",
               read_all(dir_ / "accepted.pub") + read_all(dir_ / "agent.pub"));
    // sshd does not print the port it listens on, so a free one is chosen beforehand and written
    // into its configuration.
    port_ = free_loopback_port();
    // StrictModes is off because sshd would otherwise check owner and mode of the key file and the
    // directories above it. For RsaSha2Only the accepted algorithms leave out "ssh-rsa", the RSA
    // signature with SHA-1. The entries of `environment` share one SetEnv line separated by
    // blanks, for example "SetEnv A=1 B=2".
    const std::string config = "Port " + std::to_string(port_) +
                               "\nListenAddress 127.0.0.1\n"
                               "HostKey " + (dir_ / "host").string() +
                               "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                               "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                               "PermitRootLogin prohibit-password\nAllowTcpForwarding no\nX11Forwarding no\n"
                               "PrintMotd no\nLogLevel ERROR\n" +
                               std::string(keys == SshKeys::RsaSha2Only
                                               ? "PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256\n"
                                               : "") +
                               (environment.empty() ? std::string() : "SetEnv " + base::join(environment, " ") + "\n");
    write_file(dir_ / "sshd_config", config);
    // sshd insists on its privilege separation directory even for a private instance.
    ::mkdir("/run/sshd", 0755);
    // "-D" keeps sshd in the foreground, so the process that was spawned is the server itself and
    // the destructor signals the right one. The absolute path is needed because sshd executes
    // itself again.
    process_.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                     std::vector<std::string>{}, false);
    EXPECT_TRUE(wait_for_port(port_, 10000)) << "sshd did not start on port " << port_;
    const std::filesystem::path ssh_dir = isolated_home() / ".ssh";
    std::filesystem::create_directories(ssh_dir);
    // Appending lets several servers in one test binary share the file. OpenSSH looks up a host on
    // a port other than 22 under the form "[host]:port".
    std::ofstream known(ssh_dir / "known_hosts", std::ios::app);
    known << "[127.0.0.1]:" << port_ << " " << read_all(dir_ / "host.pub");
}

// The slash after the port comes from the path, which must be absolute: port 2222 and "/tmp/r" end
// in ":2222/tmp/r".
std::string SshGitServer::url(const std::filesystem::path& absolute_path) const {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + absolute_path.string();
}

// Host keys are looked up by host and port, so a connection through a relay needs an entry of its
// own with the same key. Each call appends one, and the stream is closed before the caller
// receives the URL.
std::string SshGitServer::url_through(int port, const std::filesystem::path& absolute_path) const {
    std::ofstream known(isolated_home() / ".ssh" / "known_hosts", std::ios::app);
    known << "[127.0.0.1]:" << port << " " << read_all(dir_ / "host.pub");
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port) + absolute_path.string();
}

ServerRelay::ServerRelay(int target_port, std::optional<std::size_t> server_byte_limit,
                         std::optional<std::size_t> client_bytes_per_second)
    : target_port_(target_port), limit_(server_byte_limit), client_rate_(client_bytes_per_second) {
    fd_ = loopback_listener(port_);
    EXPECT_GT(port_, 0);
    if (client_rate_) {
        // Accepted connections inherit it: a fast client soon waits on the relay's reading.
        const int small = 16384;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // Without the stop pipe the thread could not be ended, so none is started; clients then wait
    // in the listen queue.
    if (::pipe2(stop_, O_CLOEXEC) == 0) {
        relay_ = std::thread([this] { serve(); });
    }
}

// One thread serves all connections. In each round's poll list, entry 0 is the listener, entry 1
// the stop pipe, and pair i has its client at 2 + 2i and its server at 3 + 2i; for pair 1 these
// are 4 and 5.
void ServerRelay::serve() {
    struct Pair {
        int client;
        int server;
        bool open = true;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        std::size_t taken = 0;
    };
    // What a client may send now without the relay reading faster than its rate.
    const auto allowance = [this](const Pair& pair) -> std::size_t {
        if (!client_rate_) {
            return 16384;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pair.since).count();
        // The rate is an average since the pair was opened. At 1000 bytes per second, 2.5 seconds
        // earn 2500 bytes; with 2000 already taken, 500 may follow. Quiet time adds up, but one
        // round grants at most 16384 bytes.
        const auto earned = static_cast<std::size_t>(seconds * static_cast<double>(*client_rate_));
        return std::min<std::size_t>(16384, earned > pair.taken ? earned - pair.taken : 0);
    };
    std::vector<Pair> pairs;
    bool stopping = false;
    while (!stopping) {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The limit counts the bytes from the server over all connections together, so once it is
        // reached every pair is held, new ones included.
        const bool holding = limit_ && passed_.load() >= *limit_;
        for (const Pair& pair : pairs) {
            // A pair that is no longer open stays in the list and asks for no events, which keeps
            // the positions in `fds` in step with `pairs`. A client without allowance is not read,
            // so its data backs up to the sender.
            fds.push_back({pair.client, static_cast<short>(pair.open && allowance(pair) > 0 ? POLLIN : 0), 0});
            fds.push_back({pair.server, static_cast<short>(pair.open && !holding ? POLLIN : 0), 0});
        }
        // With a rate the allowance grows by time alone, which no descriptor reports, so the loop
        // wakes every 10 ms. Otherwise it can sleep until something happens.
        if (::poll(fds.data(), fds.size(), client_rate_ ? 10 : -1) < 0 && errno != EINTR) {
            break;
        }
        stopping = fds[1].revents != 0;
        // A pair accepted below has no entry in this poll's answer until the next round.
        const std::size_t polled = pairs.size();
        if ((fds[0].revents & POLLIN) != 0) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? loopback_connection(target_port_) : -1;
            if (server >= 0) {
                pairs.push_back(Pair{client, server});
            } else if (client >= 0) {
                ::close(client);
            }
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Pair& pair = pairs[i];
            char buffer[16384];
            if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && pair.open) {
                // poll reports a hang-up even when no events were asked for, so the allowance may
                // be 0 here. Receiving 0 bytes would look like the end of the stream, hence at
                // least 1.
                const std::size_t room = std::max<std::size_t>(1, allowance(pair));
                const ssize_t n = ::recv(pair.client, buffer, std::min(room, sizeof buffer), 0);
                // The end of the client's data, an error or a failed send stops the pair in both
                // directions, but its sockets stay open until the relay stops.
                pair.open = n > 0 && send_whole(pair.server, buffer, static_cast<std::size_t>(n));
                pair.taken += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            if ((fds[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && pair.open) {
                std::size_t room = sizeof buffer;
                if (limit_) {
                    // With a limit of 100000 and 95000 passed, 5000 bytes may still be read, so
                    // the limit is met exactly. The inner minimum keeps the unsigned subtraction
                    // from wrapping.
                    room = std::min(room, *limit_ - std::min(*limit_, passed_.load()));
                }
                // With no room left nothing is read and the pair stops. As its sockets remain
                // open, the client sees silence and no end of data.
                const ssize_t n = room > 0 ? ::recv(pair.server, buffer, room, 0) : 0;
                pair.open = n > 0 && send_whole(pair.client, buffer, static_cast<std::size_t>(n));
                if (n > 0) {
                    passed_ += static_cast<std::size_t>(n);
                    if (limit_ && passed_.load() >= *limit_) {
                        // The moment is stored as a bare tick count, from which `holding_since`
                        // rebuilds the time point; 0 there means that the limit has not been
                        // reached.
                        held_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
                    }
                }
            }
        }
    }
    // Resetting both sides on the way out frees peers that are still waiting for data.
    for (const Pair& pair : pairs) {
        reset_connection(pair.client);
        reset_connection(pair.server);
    }
}

std::optional<std::chrono::steady_clock::time_point> ServerRelay::holding_since() const {
    const std::chrono::steady_clock::rep at = held_at_.load();
    if (at == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

ServerRelay::~ServerRelay() { stop_listener(relay_, stop_, fd_); }

SshAgent::SshAgent() {
    socket_ = (dir_ / "agent.sock").string();
    // "-D" keeps the agent in the foreground as the direct child. Its first output line is awaited
    // as the sign that it is up, before the environment points to its socket.
    process_.emplace(std::vector<std::string>{"ssh-agent", "-D", "-a", socket_}, std::vector<std::string>{}, true);
    EXPECT_FALSE(process_->first_line(10000).empty()) << "ssh-agent did not start";
    ::setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
}

// The variable is removed, not set back to an earlier value. This body runs before the members are
// destroyed, so the agent is still alive when the variable goes away.
SshAgent::~SshAgent() { ::unsetenv("SSH_AUTH_SOCK"); }

// The socket is passed explicitly, so the key reaches this agent even if SSH_AUTH_SOCK has been
// changed since.
void SshAgent::add(const std::filesystem::path& private_key) const {
    EXPECT_EQ(run_program({"ssh-add", "-q", private_key.string()}, {"SSH_AUTH_SOCK=" + socket_}), 0)
        << "ssh-add failed for " << private_key;
}

}  // namespace qvt::test
