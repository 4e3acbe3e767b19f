#pragma once

// The one credential callback of every network operation, and the Git credential helpers it may
// ask. The order is fixed: a selected key file exactly once, else the SSH agent exactly once,
// else a user name, else (for plaintext requests) the user's credential helpers, else libgit2's
// default credential. A selected identity is never replaced by the agent or anything else.

#include <git2.h>

#include <optional>
#include <string>

namespace qvt::git::transport_support {

struct CallbackPayload;

// libgit2's `git_credential_acquire_cb`; `payload` is a `CallbackPayload`.
int acquire_credential(git_credential** out, const char* url, const char* username_from_url,
                       unsigned int allowed_types, void* payload);

struct HelperCredential {
    std::string username;
    std::string password;
};

// Asks the credential helpers of the user's default Git configuration (global, XDG and system
// files, never a repository's) through `git credential fill`, without any prompt. Nothing when
// no helper is configured or none answers.
[[nodiscard]] std::optional<HelperCredential> ask_credential_helpers(const std::string& url,
                                                                     const std::optional<std::string>& username);

}  // namespace qvt::git::transport_support
