#pragma once

// SSH through OpenSSH's `ssh` where libssh2 cannot do what git does. libssh2 1.10 signs RSA keys
// with SHA-1 only, which current servers refuse, and it runs no user command. So an ssh URL
// (`ssh://`, `ssh+git://`, `git+ssh://` and scp-like `host:path`) goes through `ssh` when
//   - `GIT_SSH_COMMAND`, `core.sshCommand` or `GIT_SSH` names a command (run as git runs it),
//   - the selected identity is an RSA key, or
//   - no identity is selected and the ssh-agent holds an RSA key;
// every other one keeps libssh2, as before. Through `ssh` the rules stay those of the libssh2
// path: host keys checked strictly against the known_hosts libgit2 reads, no prompt, exactly
// the selected identity (the agent may sign with it, nothing replaces it), the time-out as a
// bound on silence in either direction, and refusals that say what the server said.

#include <string>
#include <vector>

namespace qvt::git::transport_support {

// Registers the ssh transport once per process; later calls do nothing.
void install_ssh_transport();

// Whether the private key file (or the public key beside it) is an RSA key.
[[nodiscard]] bool is_rsa_key_file(const std::string& path);
// Whether the ssh-agent `SSH_AUTH_SOCK` names holds an RSA key; false without an agent.
[[nodiscard]] bool agent_holds_rsa_key();

// git's single-quoting of one word for a remote shell: "'it'\''s'".
[[nodiscard]] std::string shell_quoted(const std::string& word);

// The parts of an ssh URL git hands to `ssh`: the host with its user ("user@host"), the port
// when the URL names one, and the path as the remote program gets it ("~user/x" for
// "ssh://host/~user/x", "x" for "host:x").
struct SshDestination {
    std::string host;
    std::string port;
    std::string path;
};
[[nodiscard]] bool parse_ssh_destination(const std::string& url, SshDestination& out);

}  // namespace qvt::git::transport_support
