/*
 * Answers libgit2's credential requests during a network operation, and runs `git credential fill`
 * when a plaintext login may come from a configured helper. libgit2 can call the callback several
 * times for one connection, so what was already offered is kept in the `CallbackPayload` between
 * calls. A repeated key request is read as a refusal of the earlier key and ends the operation
 * with a fixed message.
 */
#include "git/transport/credentials.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "filesystem/unique_fd.hpp"
#include "git/configuration_sources.hpp"
#include "git/libgit2.hpp"
#include "git/transport/transport_support.hpp"

extern char** environ;

namespace qvt::git::transport_support {
namespace {

using protocol::TransportCredentialMethod;

constexpr const char* selected_rejected_text =
    "selected SSH identity was rejected or unavailable (encrypted file keys require exact-agent support, which "
    "is unavailable); no agent fallback was attempted";
constexpr const char* selected_not_accepted_text =
    "remote did not accept selected SSH authentication; no credential fallback was attempted";
constexpr const char* agent_failed_text =
    "SSH key authentication failed (no usable identity in the ssh-agent); run `ssh-add` or check your SSH setup";
constexpr const char* no_credentials_text = "QVT could not acquire credentials for the requested remote";

// Returns a negative code, which makes libgit2 give up; a positive one would mean that the
// callback has no credential to give and let libgit2 carry on.
int refuse(const char* message) {
    // No error class: the text alone is what the operation reports.
    git_error_set_str(GIT_ERROR_NONE, message);
    return GIT_ERROR;
}

// Looks for a named helper in the default configuration, so that no `git` process is started when
// there is none. Failing to open or read the configuration counts as having no helper.
bool helper_configured() {
    ensure_libgit2();
    git_config* raw = nullptr;
    if (git_config_open_default(&raw) < 0) {
        return false;
    }
    const ConfigPtr config(raw);
    if (!read_default_configuration_as_git(config.get())) {
        return false;
    }
    git_config_iterator* iterator_raw = nullptr;
    if (git_config_iterator_new(&iterator_raw, config.get()) < 0) {
        return false;
    }
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(iterator_raw);
    git_config_entry* entry = nullptr;
    while (next_config_entry(&entry, iterator.get(), &config_names::credential_helper) == 0) {
        // An entry with no value or an empty one names no program, so the search goes on.
        if (entry->value != nullptr && *entry->value != '\0') {
            return true;
        }
    }
    return false;
}

// The helper's environment: never a prompt or an askpass program, and no variable that would
// point `git` at some repository's configuration.
std::vector<std::string> helper_environment() {
    // The `=` belongs to each prefix, so only the exact variable name matches. The prompt and
    // askpass variables are dropped as well because they are added again below, and a second entry
    // of the same name would leave it unclear which one counts.
    static constexpr std::array<std::string_view, 9> removed = {
        "GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE=", "GIT_TERMINAL_PROMPT=",
        "GIT_ASKPASS="};
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool drop = false;
        for (const auto prefix : removed) {
            drop = drop || text.starts_with(prefix);
        }
        if (!drop) {
            out.emplace_back(text);
        }
    }
    out.emplace_back("GIT_TERMINAL_PROMPT=0");
    // Set but empty: Git then asks no askpass program at all, not even SSH_ASKPASS.
    out.emplace_back("GIT_ASKPASS=");
    return out;
}

// Runs `argv` with `input` on standard input; its standard output, or nothing when it cannot be
// started or does not exit with status 0.
std::optional<std::string> run_with_input(const std::vector<std::string>& argv, const std::string& input) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    // Close-on-exec keeps these descriptors out of the child, while the copies made by dup2 stay
    // open there. If the child inherited the writing end of its own input, it would never see that
    // input end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.data()) != 0) {
        return std::nullopt;
    }
    filesystem::UniqueFd in_read(in[0]);
    filesystem::UniqueFd in_write(in[1]);
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    filesystem::UniqueFd out_read(out[0]);
    filesystem::UniqueFd out_write(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // These arrays hold bare pointers into `argv` and `env_strings`, so both must stay alive and
    // unchanged until the spawn call returns.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    auto env_strings = helper_environment();
    std::vector<char*> env;
    for (auto& e : env_strings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up in PATH. Failure comes back as the return value, not through errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: with `out_write` still open here, the
    // read loop below would never reach end of file.
    in_read.reset();
    out_write.reset();
    if (spawned != 0) {
        return std::nullopt;
    }
    // A helper that exits without reading its input must not kill this process: standard input is
    // a socket, written with MSG_NOSIGNAL.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::send(in_write.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failed send only ends the writing. The output is still read and the child still waited
        // for, and its exit status decides the result.
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Closing the socket gives the child end of file on its standard input.
    in_write.reset();
    std::string output;
    std::array<char, 4096> buffer{};
    while (true) {
        const ssize_t n = ::read(out_read.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    int status = 0;
    // Waiting also reaps the child, so no zombie is left; a wait interrupted by a signal is
    // repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too, and any output already read is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

}  // namespace

std::optional<HelperCredential> ask_credential_helpers(const std::string& url,
                                                       const std::optional<std::string>& username) {
    if (url.find('\n') != std::string::npos || url.find('\0') != std::string::npos || !helper_configured()) {
        return std::nullopt;
    }
    std::string input = "url=" + url + "\n";
    // A user name that holds a newline is left out, and the helpers are asked without it.
    if (username && username->find('\n') == std::string::npos) {
        input += "username=" + *username + "\n";
    }
    // The blank line ends the list of attributes.
    input += "\n";
    // From "/", so no repository's own configuration adds helpers of its own.
    const auto output = run_with_input({"git", "-C", "/", "credential", "fill"}, input);
    if (!output) {
        return std::nullopt;
    }
    HelperCredential answer;
    bool has_password = false;
    std::size_t start = 0;
    // Reads the answer line by line, ignoring other attributes. For `username=ann` the newline is
    // found at 12, `substr(9)` leaves `ann`, and the next line starts at 13. Only the prefix is
    // cut, so a password may itself contain `=`. A last line without a newline is read as well.
    while (start < output->size()) {
        auto end = output->find('\n', start);
        if (end == std::string::npos) {
            end = output->size();
        }
        const std::string_view line(output->data() + start, end - start);
        if (line.starts_with("username=")) {
            answer.username = std::string(line.substr(9));
        } else if (line.starts_with("password=")) {
            answer.password = std::string(line.substr(9));
            has_password = true;
        }
        start = end + 1;
    }
    // The flag tells a missing password from an empty one: a bare `password=` line is still an
    // answer.
    if (!has_password) {
        return std::nullopt;
    }
    if (answer.username.empty() && username) {
        answer.username = *username;
    }
    return answer;
}

// On success `*out` holds a new credential that libgit2 takes over. Over SSH with no user name in
// the URL, libgit2 first asks for the name alone and then calls again for the key, so the name
// step must not count as a key offer.
int acquire_credential(git_credential** out, const char* url, const char* username_from_url,
                       unsigned int allowed_types, void* raw_payload) {
    auto& state = *static_cast<CallbackPayload*>(raw_payload);
    const std::string user = username_from_url != nullptr ? username_from_url : "git";
    const bool key_allowed = (allowed_types & GIT_CREDENTIAL_SSH_KEY) != 0;
    const bool username_allowed = (allowed_types & GIT_CREDENTIAL_USERNAME) != 0;

    // Being asked for a key again means that the previous one was not accepted. The rejection is
    // noted before the branches below refuse.
    if (key_allowed && state.key_offers != 0 && state.attempt) {
        state.attempt->rejected();
    }
    int code = 0;
    TransportCredentialMethod method = TransportCredentialMethod::Unknown;
    bool record = true;
    if (state.identity) {
        if (key_allowed) {
            if (state.key_offers > 0) {
                return refuse(selected_rejected_text);
            }
            // Counted before the credential is made, so a key file gets no second try even if
            // creating it fails.
            state.key_offers = 1;
            // The null arguments are the public key, which is derived from the private file, and
            // the passphrase.
            code = git_credential_ssh_key_new(out, user.c_str(), nullptr, state.identity->path.c_str(), nullptr);
            method = TransportCredentialMethod::File;
        } else if (username_allowed) {
            code = git_credential_username_new(out, user.c_str());
            record = false;
        } else {
            return refuse(selected_not_accepted_text);
        }
    } else if (key_allowed) {
        // The first request raises the count to 1 and goes to the agent; a second raises it to 2
        // and is refused, which stops libgit2 from asking the agent endlessly.
        state.key_offers += 1;
        if (state.key_offers != 1) {
            return refuse(agent_failed_text);
        }
        code = git_credential_ssh_key_from_agent(out, user.c_str());
        method = TransportCredentialMethod::Agent;
    } else if (username_allowed) {
        code = git_credential_username_new(out, user.c_str());
        record = false;
    } else {
        std::optional<HelperCredential> helper;
        if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0 && state.credential_helper && url != nullptr) {
            // The helpers receive only a name the URL really carried, not the `git` fallback,
            // which could keep them from finding a stored login.
            helper = ask_credential_helpers(url, username_from_url != nullptr
                                                     ? std::optional<std::string>(username_from_url)
                                                     : std::nullopt);
        }
        if (helper) {
            code = git_credential_userpass_plaintext_new(out, helper->username.c_str(), helper->password.c_str());
            method = TransportCredentialMethod::Helper;
        } else if ((allowed_types & GIT_CREDENTIAL_DEFAULT) != 0) {
            code = git_credential_default_new(out);
            method = TransportCredentialMethod::Unknown;
        } else {
            return refuse(no_credentials_text);
        }
    }
    if (code < 0) {
        return code;
    }
    // An offer is recorded only once its credential exists. A bare user name proves nothing to the
    // server, so it is not recorded as a method.
    if (record && state.attempt) {
        state.attempt->offered(method);
    }
    return 0;
}

}  // namespace qvt::git::transport_support
