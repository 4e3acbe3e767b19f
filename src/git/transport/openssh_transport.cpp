#include "git/transport/openssh_transport.hpp"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/remote.h>
#include <git2/sys/transport.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "filesystem/unique_fd.hpp"
#include "git/libgit2.hpp"
#include "git/transport/credentials.hpp"
#include "git/transport/transport_support.hpp"
#include "git/transport/transport_timeout.hpp"

extern char** environ;

namespace qvt::git::transport_support {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in && text.size() < limit) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// A big-endian length-prefixed string of the SSH wire format, advancing `at`.
std::optional<std::string_view> ssh_string(std::string_view data, std::size_t& at) {
    if (data.size() < at + 4) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    at += 4;
    if (data.size() - at < length) {
        return std::nullopt;
    }
    const std::string_view out = data.substr(at, length);
    at += length;
    return out;
}

bool rsa_key_type(std::string_view blob) {
    std::size_t at = 0;
    const auto type = ssh_string(blob, at);
    return type && type->starts_with("ssh-rsa");
}

// The key type inside an "openssh-key-v1" file: its public key is stored in the clear, also in
// an encrypted file.
bool openssh_file_is_rsa(const std::string& text) {
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    const auto first = text.find(begin);
    const auto last = text.find(end);
    if (first == std::string::npos || last == std::string::npos || last < first) {
        return false;
    }
    std::string encoded;
    for (const char c : text.substr(first + begin.size(), last - first - begin.size())) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            encoded += c;
        }
    }
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    if (length <= 0) {
        return false;
    }
    decoded.resize(static_cast<std::size_t>(length));
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!std::string_view(decoded).starts_with(magic)) {
        return false;
    }
    std::size_t at = magic.size();
    for (int i = 0; i < 3; ++i) {  // cipher, key derivation and its options
        if (!ssh_string(decoded, at)) {
            return false;
        }
    }
    at += 4;  // the number of keys
    const auto public_key = ssh_string(decoded, at);
    return public_key && rsa_key_type(*public_key);
}

// A PKCS#8 file without a passphrase.
bool pkcs8_file_is_rsa(const std::string& text) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                        &BIO_free);
    if (!bio) {
        return false;
    }
    static constexpr auto no_passphrase = [](char*, int, int, void*) { return 0; };
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr), &EVP_PKEY_free);
    return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

// --- the configured ssh command, read as git reads it ---------------------------------------

enum class Variant { Ssh, Simple, Plink, Putty, TortoisePlink, Auto };

struct SshProgram {
    // The command text, or a program path (`GIT_SSH`).
    std::string command;
    bool through_shell = false;
    Variant variant = Variant::Ssh;
    // Whether the user configured it (else it is the plain `ssh`).
    bool configured = false;
};

std::optional<Variant> variant_named(std::string_view name) {
    if (name == "ssh") return Variant::Ssh;
    if (name == "simple") return Variant::Simple;
    if (name == "plink") return Variant::Plink;
    if (name == "putty") return Variant::Putty;
    if (name == "tortoiseplink") return Variant::TortoisePlink;
    if (name == "auto") return Variant::Auto;
    return std::nullopt;
}

// git's guess from the program's base name.
Variant variant_of_program(std::string program) {
    if (const auto slash = program.find_last_of('/'); slash != std::string::npos) {
        program = program.substr(slash + 1);
    }
    if (program.ends_with(".exe")) {
        program.resize(program.size() - 4);
    }
    if (program == "ssh") return Variant::Ssh;
    if (program == "plink") return Variant::Plink;
    if (program == "tortoiseplink") return Variant::TortoisePlink;
    if (program == "putty") return Variant::Putty;
    return Variant::Auto;
}

// The command's first word, as git's command-line splitting reads it (quotes and backslashes).
std::string first_word(const std::string& command) {
    std::string word;
    char quote = 0;
    std::size_t i = 0;
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t' || command[i] == '\n')) {
        ++i;
    }
    for (; i < command.size(); ++i) {
        const char c = command[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
                word += command[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else if (c == ' ' || c == '\t' || c == '\n') {
            break;
        } else {
            word += c;
        }
    }
    return word;
}

std::optional<std::string> config_text(git_config* config, const char* key) {
    if (config == nullptr) {
        return std::nullopt;
    }
    OwnedBuf value;
    if (git_config_get_string_buf(value.out(), config, key) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    return std::string(value.view());
}

// The configuration of the remote's repository as git reads it (opened afresh: the handle
// libgit2 holds may be a clone's, made without the command-line levels), else the user's.
ConfigPtr configuration_of(git_remote* remote) {
    git_repository* owner = remote != nullptr ? git_remote_owner(remote) : nullptr;
    return operation_configuration(owner != nullptr ? git_repository_path(owner) : "");
}

SshProgram ssh_program(git_config* config) {
    SshProgram program;
    const char* command = std::getenv("GIT_SSH_COMMAND");
    std::optional<std::string> configured = command != nullptr ? std::optional<std::string>(command)
                                                               : config_text(config, "core.sshCommand");
    if (configured && !configured->empty()) {
        program.command = *configured;
        program.through_shell = true;
        program.variant = variant_of_program(first_word(program.command));
        program.configured = true;
    } else if (const char* path = std::getenv("GIT_SSH"); path != nullptr && *path != '\0') {
        program.command = path;
        program.variant = variant_of_program(program.command);
        program.configured = true;
    } else {
        program.command = "ssh";
    }
    const char* variant_variable = std::getenv("GIT_SSH_VARIANT");
    const std::optional<std::string> named = variant_variable != nullptr ? std::optional<std::string>(variant_variable)
                                                                         : config_text(config, "ssh.variant");
    if (named) {
        if (const auto chosen = variant_named(*named)) {
            program.variant = *chosen;
        }
    }
    return program;
}

// git runs a command with shell characters through `sh -c '<command> "$@"'`, any other one as
// the program it names.
std::vector<std::string> command_line(const SshProgram& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    constexpr std::string_view shell_characters = "|&;<>()$`\\\"' \t\n*?[#~=%";
    if (program.through_shell && program.command.find_first_of(shell_characters) != std::string::npos) {
        argv = {"/bin/sh", "-c", program.command + " \"$@\"", program.command};
    } else {
        argv = {program.command};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// --- the child process ------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    filesystem::UniqueFd input;
    filesystem::UniqueFd output;
    filesystem::UniqueFd errors;
};

// Starts `argv` in a session of its own (no terminal to prompt on) with socket ends as its
// standard streams: a write to a child that went away fails instead of raising SIGPIPE.
std::optional<Child> spawn_child(const std::vector<std::string>& argv, bool quiet) {
    std::array<std::array<int, 2>, 3> pairs{};
    std::vector<filesystem::UniqueFd> ends;
    for (auto& pair : pairs) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            return std::nullopt;
        }
        ends.emplace_back(pair[0]);
        ends.emplace_back(pair[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pairs[0][1], 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, pairs[1][1], 1);
        posix_spawn_file_actions_adddup2(&actions, pairs[2][1], 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Child child;
    const int spawned = posix_spawnp(&child.pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return std::nullopt;
    }
    child.input = std::move(ends[0]);
    child.output = std::move(ends[2]);
    child.errors = std::move(ends[4]);
    return child;
}

// Waits for the child up to `wait_ms`, then ends it (SIGTERM, then SIGKILL); its exit status,
// or -1 when it was ended or cannot be told.
int reap(pid_t pid, int wait_ms) {
    int status = 0;
    bool known = false;
    const auto ended_by = [&](Clock::time_point deadline) {
        while (true) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                known = true;
                return true;
            }
            if (done < 0 && errno != EINTR) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    if (ended_by(Clock::now() + std::chrono::milliseconds(wait_ms))) {
        return known && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::kill(pid, SIGTERM);
    if (!ended_by(Clock::now() + std::chrono::milliseconds(500))) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return -1;
}

// Runs a probe to its end (bounded), answering whether it exited with status 0.
bool probe_succeeds(const std::vector<std::string>& argv, int timeout_ms) {
    auto child = spawn_child(argv, true);
    if (!child) {
        return false;
    }
    child->input.reset();
    return reap(child->pid, timeout_ms > 0 ? timeout_ms : 10000) == 0;
}

// --- the subtransport --------------------------------------------------------------------------

struct OpenSshSubtransport;

struct OpenSshStream {
    git_smart_subtransport_stream parent;
    OpenSshSubtransport* owner;
};

struct OpenSshSubtransport {
    git_smart_subtransport parent;
    git_transport* transport = nullptr;
    git_remote* remote = nullptr;
    // libssh2's own subtransport, when this connection does not need `ssh`.
    git_smart_subtransport* inner = nullptr;
    OpenSshStream* stream = nullptr;
    std::optional<Child> child;
    std::string host_for_texts;
    std::string port_for_texts;
    std::string errors;
    std::optional<std::string> identity;
    std::optional<TransportAttempt> attempt;
    int timeout_ms = 0;
    bool finished = false;
};

int fail_with(int error_class, int code, const std::string& message) {
    git_error_set_str(error_class, message.c_str());
    return code;
}

void drain_errors(OpenSshSubtransport& t) {
    if (!t.child || !t.child->errors.valid()) {
        return;
    }
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(t.child->errors.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (t.errors.size() < 65536) {
                t.errors.append(buffer, static_cast<std::size_t>(n));
            }
            continue;
        }
        if (n == 0) {
            t.child->errors.reset();
        }
        return;
    }
}

std::string last_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        // ssh's own warnings about the known_hosts file it just used say nothing about the failure.
        if (!line.empty() && !line.starts_with("Warning: Permanently added")) {
            out += (out.empty() ? "" : "; ") + line;
        }
        start = end + 1;
    }
    return out;
}

// The failure of a child that ended early, in the words of what happened.
int child_failure(OpenSshSubtransport& t) {
    if (t.child && t.child->errors.valid()) {
        // Whatever the child still says before its end.
        const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
        while (t.child->errors.valid() && Clock::now() < deadline) {
            pollfd entry{t.child->errors.get(), POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                drain_errors(t);
            }
        }
    }
    if (t.child && t.child->pid > 0) {
        reap(t.child->pid, 2000);
        t.child->pid = -1;
    }
    t.finished = true;
    const std::string said = last_lines(t.errors);
    const std::string where = t.host_for_texts + ":" + (t.port_for_texts.empty() ? "22" : t.port_for_texts);
    if (said.find("Host key verification failed") != std::string::npos) {
        const bool changed = said.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
                             t.errors.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos;
        return fail_with(GIT_ERROR_SSH, GIT_ECERTIFICATE,
                         "host key for " + where + (changed ? " has changed" : " is not known"));
    }
    if (said.find("Permission denied") != std::string::npos) {
        if (t.attempt) {
            t.attempt->rejected();
        }
        if (t.identity) {
            return fail_with(GIT_ERROR_NONE, GIT_ERROR,
                             "the SSH server " + where + " refused the selected identity " + *t.identity + " (" +
                                 said + "); no agent fallback was attempted");
        }
        return fail_with(GIT_ERROR_NONE, GIT_ERROR,
                         "the SSH server " + where + " refused every key offered (" + said +
                             "); run `ssh-add` or check your SSH setup");
    }
    return fail_with(GIT_ERROR_SSH, GIT_ERROR, said.empty() ? "the ssh connection to " + where + " ended early" : said);
}

std::string timed_out_text(const OpenSshSubtransport& t, const char* what) {
    return std::string("transport timeout: ") + what + " " + t.host_for_texts + " took longer than " +
           std::to_string(t.timeout_ms) + " ms";
}

int timed_out(OpenSshSubtransport& t, const char* what) {
    if (t.child && t.child->pid > 0) {
        ::kill(t.child->pid, SIGTERM);
        reap(t.child->pid, 500);
        t.child->pid = -1;
    }
    t.finished = true;
    return fail_with(GIT_ERROR_NET, GIT_ERROR, timed_out_text(t, what));
}

int stream_read(git_smart_subtransport_stream* base, char* buffer, size_t size, size_t* bytes_read) {
    auto& t = *reinterpret_cast<OpenSshStream*>(base)->owner;
    *bytes_read = 0;
    if (t.finished || !t.child) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, "the ssh connection to " + t.host_for_texts + " is closed");
    }
    auto last_byte = Clock::now();
    while (true) {
        std::array<pollfd, 2> fds{{{t.child->output.get(), POLLIN, 0},
                                   {t.child->errors.valid() ? t.child->errors.get() : -1, POLLIN, 0}}};
        int wait_ms = -1;
        if (t.timeout_ms > 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte).count();
            if (waited >= t.timeout_ms) {
                return timed_out(t, "waiting for");
            }
            wait_ms = static_cast<int>(t.timeout_ms - waited);
        }
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return fail_with(GIT_ERROR_NET, GIT_ERROR, std::string("error reading from ssh: ") + std::strerror(errno));
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            drain_errors(t);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(t.child->output.get(), buffer, size, 0);
            if (n > 0) {
                *bytes_read = static_cast<size_t>(n);
                return 0;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return child_failure(t);
        }
    }
}

int stream_write(git_smart_subtransport_stream* base, const char* data, size_t length) {
    auto& t = *reinterpret_cast<OpenSshStream*>(base)->owner;
    if (t.finished || !t.child) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, "the ssh connection to " + t.host_for_texts + " is closed");
    }
    auto last_byte = Clock::now();
    while (length > 0) {
        drain_errors(t);
        pollfd entry{t.child->input.get(), POLLOUT, 0};
        int wait_ms = -1;
        if (t.timeout_ms > 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte).count();
            if (waited >= t.timeout_ms) {
                return timed_out(t, "sending to");
            }
            wait_ms = static_cast<int>(std::min<long long>(t.timeout_ms - waited, 100));
        } else {
            wait_ms = 100;
        }
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::send(t.child->input.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return child_failure(t);
        }
        data += n;
        length -= static_cast<size_t>(n);
        last_byte = Clock::now();
    }
    return 0;
}

void stream_free(git_smart_subtransport_stream* base) {
    auto* stream = reinterpret_cast<OpenSshStream*>(base);
    if (stream->owner != nullptr && stream->owner->stream == stream) {
        stream->owner->stream = nullptr;
    }
    delete stream;
}

void end_child(OpenSshSubtransport& t) {
    if (!t.child) {
        return;
    }
    t.child->input.reset();
    if (t.child->pid > 0) {
        // The remote program ends once its input does; a child that lingers is ended.
        reap(t.child->pid, t.timeout_ms > 0 ? std::min(t.timeout_ms, 5000) : 5000);
    }
    t.child.reset();
}

// The options git gives each variant, and ours: no prompt, strict host keys against the
// known_hosts libgit2 reads, exactly the selected identity.
std::optional<std::vector<std::string>> ssh_arguments(const SshProgram& program, Variant variant,
                                                      const SshDestination& destination,
                                                      const std::optional<std::string>& identity,
                                                      std::string& refusal) {
    std::vector<std::string> arguments;
    if (variant == Variant::Ssh) {
        arguments = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"};
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            arguments.insert(arguments.end(), {"-o", std::string("UserKnownHostsFile=") + home + "/.ssh/known_hosts"});
        }
        if (identity) {
            arguments.insert(arguments.end(), {"-i", *identity, "-o", "IdentitiesOnly=yes"});
        }
        if (!destination.port.empty()) {
            arguments.insert(arguments.end(), {"-p", destination.port});
        }
        return arguments;
    }
    if (identity) {
        refusal = "the ssh command '" + program.command +
                  "' takes no identity file, so the selected SSH identity cannot be used; no agent fallback was "
                  "attempted";
        return std::nullopt;
    }
    if (variant == Variant::TortoisePlink) {
        arguments.emplace_back("-batch");
    }
    if (!destination.port.empty()) {
        if (variant == Variant::Simple) {
            refusal = "ssh variant 'simple' does not support setting port";
            return std::nullopt;
        }
        arguments.insert(arguments.end(), {"-P", destination.port});
    }
    return arguments;
}

int start_child(OpenSshSubtransport& t, const char* url, git_smart_service_t action, const SshProgram& program) {
    SshDestination destination;
    if (!parse_ssh_destination(url != nullptr ? url : "", destination)) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, std::string("malformed ssh URL: ") + (url != nullptr ? url : ""));
    }
    if (destination.host.starts_with("-")) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, "strange hostname '" + destination.host + "' blocked");
    }
    if (destination.port.starts_with("-")) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, "strange port '" + destination.port + "' blocked");
    }
    const auto at = destination.host.rfind('@');
    t.host_for_texts = at == std::string::npos ? destination.host : destination.host.substr(at + 1);
    if (t.host_for_texts.size() > 2 && t.host_for_texts.front() == '[' && t.host_for_texts.back() == ']') {
        t.host_for_texts = t.host_for_texts.substr(1, t.host_for_texts.size() - 2);
    }
    t.port_for_texts = destination.port;
    Variant variant = program.variant;
    if (variant == Variant::Auto) {
        // As git finds out what a command it does not know is: OpenSSH's `-G` prints the
        // configuration and exits 0.
        std::vector<std::string> probe = {"-G"};
        if (!destination.port.empty()) {
            probe.insert(probe.end(), {"-p", destination.port});
        }
        probe.push_back(destination.host);
        variant = probe_succeeds(command_line(program, probe), t.timeout_ms) ? Variant::Ssh : Variant::Simple;
    }
    std::string refusal;
    auto arguments = ssh_arguments(program, variant, destination, t.identity, refusal);
    if (!arguments) {
        return fail_with(GIT_ERROR_NONE, GIT_ERROR, refusal);
    }
    const bool upload = action == GIT_SERVICE_UPLOADPACK_LS || action == GIT_SERVICE_UPLOADPACK;
    arguments->push_back(destination.host);
    arguments->push_back(std::string(upload ? "git-upload-pack " : "git-receive-pack ") +
                         shell_quoted(destination.path));
    auto child = spawn_child(command_line(program, *arguments), false);
    if (!child) {
        return fail_with(GIT_ERROR_NET, GIT_ERROR, "cannot run the ssh command '" + program.command + "'");
    }
    t.child = std::move(child);
    t.finished = false;
    t.errors.clear();
    return 0;
}

std::optional<std::string> payload_identity(const CallbackPayload* payload) {
    if (payload == nullptr || !payload->identity) {
        return std::nullopt;
    }
    return payload->identity->path;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                        git_smart_service_t action) {
    auto& t = *reinterpret_cast<OpenSshSubtransport*>(base);
    if (t.inner != nullptr) {
        return t.inner->action(out, t.inner, url, action);
    }
    const bool continues = action == GIT_SERVICE_UPLOADPACK || action == GIT_SERVICE_RECEIVEPACK;
    if (continues && t.stream != nullptr && t.child) {
        *out = &t.stream->parent;
        return 0;
    }
    git_remote_connect_options options;
    git_remote_connect_options_init(&options, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
    const CallbackPayload* payload = nullptr;
    if (git_transport_remote_connect_options(&options, t.transport) == 0 &&
        options.callbacks.credentials == acquire_credential) {
        payload = static_cast<const CallbackPayload*>(options.callbacks.payload);
    }
    git_remote_connect_options_dispose(&options);
    t.identity = payload_identity(payload);
    t.attempt = payload != nullptr ? payload->attempt : std::nullopt;
    t.timeout_ms = connection_timeout_ms().value_or(0);

    const ConfigPtr config = configuration_of(t.remote);
    const SshProgram program = ssh_program(config.get());
    const bool through_ssh = program.configured || (t.identity ? is_rsa_key_file(*t.identity) : agent_holds_rsa_key());
    if (!through_ssh) {
        if (git_smart_subtransport_ssh(&t.inner, t.transport, nullptr) < 0) {
            t.inner = nullptr;
            return -1;
        }
        return t.inner->action(out, t.inner, url, action);
    }
    end_child(t);
    if (const int code = start_child(t, url, action, program); code < 0) {
        return code;
    }
    if (t.attempt && !program.configured) {
        t.attempt->offered(t.identity ? protocol::TransportCredentialMethod::File
                                      : protocol::TransportCredentialMethod::Agent);
    }
    auto* stream = new OpenSshStream{};
    stream->parent.subtransport = base;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.free = stream_free;
    stream->owner = &t;
    t.stream = stream;
    *out = &stream->parent;
    return 0;
}

int subtransport_close(git_smart_subtransport* base) {
    auto& t = *reinterpret_cast<OpenSshSubtransport*>(base);
    if (t.inner != nullptr) {
        return t.inner->close(t.inner);
    }
    end_child(t);
    return 0;
}

void subtransport_free(git_smart_subtransport* base) {
    auto* t = reinterpret_cast<OpenSshSubtransport*>(base);
    if (t->inner != nullptr) {
        t->inner->free(t->inner);
        t->inner = nullptr;
    }
    end_child(*t);
    if (t->stream != nullptr) {
        t->stream->owner = nullptr;
    }
    delete t;
}

int make_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
    auto* t = new OpenSshSubtransport{};
    t->parent.action = subtransport_action;
    t->parent.close = subtransport_close;
    t->parent.free = subtransport_free;
    t->transport = owner;
    t->remote = static_cast<git_remote*>(param);
    *out = &t->parent;
    return 0;
}

int make_transport(git_transport** out, git_remote* owner, void* /*param*/) {
    git_smart_subtransport_definition definition{make_subtransport, 0, owner};
    return git_transport_smart(out, owner, &definition);
}

}  // namespace

bool is_rsa_key_file(const std::string& path) {
    const std::string public_key = read_text(path + ".pub", 16384);
    if (!public_key.empty()) {
        return public_key.starts_with("ssh-rsa ") || public_key.starts_with("ssh-rsa-cert-");
    }
    const std::string text = read_text(path, 1 << 20);
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos) {
        return true;
    }
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
        return openssh_file_is_rsa(text);
    }
    return text.find("-----BEGIN PRIVATE KEY-----") != std::string::npos && pkcs8_file_is_rsa(text);
}

bool agent_holds_rsa_key() {
    const char* socket_path = std::getenv("SSH_AUTH_SOCK");
    if (socket_path == nullptr || *socket_path == '\0' || std::strlen(socket_path) >= sizeof(sockaddr_un::sun_path)) {
        return false;
    }
    const filesystem::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // SSH2_AGENTC_REQUEST_IDENTITIES; the answer is SSH2_AGENT_IDENTITIES_ANSWER.
    constexpr std::array<char, 5> request = {0, 0, 0, 1, 11};
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (answer.size() >= 4) {
            std::size_t at = 0;
            if (const auto body = ssh_string(answer, at)) {
                if (body->empty() || body->front() != 12 || body->size() < 5) {
                    return false;
                }
                std::size_t cursor = 5;
                const std::string_view keys = *body;
                while (cursor < keys.size()) {
                    const auto blob = ssh_string(keys, cursor);
                    const auto comment = blob ? ssh_string(keys, cursor) : std::nullopt;
                    if (!comment) {
                        return false;
                    }
                    if (rsa_key_type(*blob)) {
                        return true;
                    }
                }
                return false;
            }
        }
        pollfd entry{fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'' || c == '!') {
            out += "'\\";
            out += c;
            out += "'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool parse_ssh_destination(const std::string& given, SshDestination& out) {
    out = SshDestination{};
    std::string url = given;
    for (const std::string_view scheme : {"ssh://", "ssh+git://", "git+ssh://"}) {
        if (url.size() > scheme.size() && url.compare(0, scheme.size(), scheme) == 0) {
            // git decodes a URL's escapes before it splits it.
            std::string decoded;
            for (std::size_t i = scheme.size(); i < url.size(); ++i) {
                if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
                    decoded += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += url[i];
                }
            }
            const auto slash = decoded.find('/', decoded.find(']') == std::string::npos ? 0 : decoded.find(']'));
            if (slash == std::string::npos || slash == 0) {
                return false;
            }
            std::string authority = decoded.substr(0, slash);
            out.path = decoded.substr(slash);
            if (out.path.size() > 1 && out.path[1] == '~') {
                out.path.erase(0, 1);
            }
            const auto at = authority.rfind('@');
            const std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
            std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
            const auto bracket = host.find(']');
            const auto colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
            if (colon != std::string::npos) {
                out.port = host.substr(colon + 1);
                host.resize(colon);
            }
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                host = host.substr(1, host.size() - 2);
            }
            out.host = user + host;
            return !host.empty() && !out.path.empty();
        }
    }
    // scp-like: "[user@]host:path"; a bracketed host may hold colons.
    std::size_t colon = std::string::npos;
    if (const auto open = url.find('['); open != std::string::npos && (open == 0 || url[open - 1] == '@')) {
        const auto close = url.find(']', open);
        colon = close == std::string::npos ? std::string::npos : url.find(':', close);
        if (colon != std::string::npos) {
            out.host = url.substr(0, open) + url.substr(open + 1, close - open - 1);
        }
    } else {
        colon = url.find(':');
        if (colon != std::string::npos) {
            out.host = url.substr(0, colon);
        }
    }
    if (colon == std::string::npos || out.host.empty()) {
        return false;
    }
    out.path = url.substr(colon + 1);
    return !out.path.empty();
}

void install_ssh_transport() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensure_libgit2();
        for (const char* scheme : {"ssh", "ssh+git", "git+ssh"}) {
            git_transport_register(scheme, make_transport, nullptr);
        }
    });
}

}  // namespace qvt::git::transport_support
