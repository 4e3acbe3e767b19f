#include "git/transport/upload_pack_transport.hpp"

#include <git2/sys/transport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "git/git_program.hpp"
#include "git/transport/transport_support.hpp"

namespace qvt::git::transport {
namespace {

using transport_support::CallbackPayload;

int fail(const std::string& message) {
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The directory a local URL names: a "file://" URL's path with its escapes decoded, or the path.
std::string directory_of(std::string_view url) {
    if (!url.starts_with("file://")) {
        return std::string(url);
    }
    url.remove_prefix(7);
    if (url.starts_with("localhost/")) {
        url.remove_prefix(9);
    }
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            const int high = hex_value(url[i + 1]);
            const int low = hex_value(url[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(url[i]);
    }
    return out;
}

// The advertisement `upload-pack` opens with, read as it passes: every ref name git refuses is
// noted for the operation. The advertisement ends at its first flush packet.
class AdvertisementReader {
public:
    explicit AdvertisementReader(CallbackPayload* payload) : payload_(payload) {}

    void saw(const char* data, std::size_t size) {
        if (done_) {
            return;
        }
        pending_.append(data, size);
        while (pending_.size() >= 4) {
            int length = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                const int digit = hex_value(pending_[i]);
                if (digit < 0) {
                    done_ = true;
                    return;
                }
                length = length * 16 + digit;
            }
            if (length == 0) {
                done_ = true;
                pending_.clear();
                return;
            }
            if (length < 4 || pending_.size() < static_cast<std::size_t>(length)) {
                done_ = length < 4;
                return;
            }
            note(std::string_view(pending_).substr(4, static_cast<std::size_t>(length) - 4));
            pending_.erase(0, static_cast<std::size_t>(length));
        }
    }

private:
    void note(std::string_view line) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || payload_ == nullptr) {
            return;
        }
        std::string_view name = line.substr(space + 1);
        name = name.substr(0, std::min(name.find('\0'), name.find('\n')));
        if (name == "capabilities^{}" || name.ends_with("^{}")) {
            return;
        }
        const std::string text(name);
        if (!git_takes_ref_name(text.c_str()) && std::find(payload_->skipped_refs.begin(), payload_->skipped_refs.end(),
                                                           text) == payload_->skipped_refs.end()) {
            payload_->skipped_refs.push_back(text);
        }
    }

    CallbackPayload* payload_;
    std::string pending_;
    bool done_ = false;
};

struct UploadPackStream {
    git_smart_subtransport_stream parent;
    pid_t pid = -1;
    int socket = -1;
    // The child's standard error, an anonymous file read when the child ends early.
    int errors = -1;
    AdvertisementReader advertisement;
};

struct UploadPackSubtransport {
    git_smart_subtransport parent;
    CallbackPayload* payload = nullptr;
    UploadPackStream* current = nullptr;
    // Where the child runs: the fetching repository's top directory, against which git reads a
    // relative path; empty for no repository (this process's directory).
    std::string working_directory;
};

// What the subtransport is made from: `git_transport_smart` hands it to `make_subtransport`
// before it returns.
struct UploadPackSetup {
    CallbackPayload* payload = nullptr;
    std::string working_directory;
};

// What the child wrote to its standard error, trimmed; empty when it wrote nothing.
std::string child_errors(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0; fd >= 0 && text.size() < 16384;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return trimmed_error_text(text);
}

int stream_read(git_smart_subtransport_stream* base, char* buffer, size_t size, size_t* bytes_read) {
    auto* stream = reinterpret_cast<UploadPackStream*>(base);
    ssize_t n = -1;
    do {
        n = ::recv(stream->socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return fail(std::string("error reading from git upload-pack: ") + std::strerror(errno));
    }
    // An upload-pack that ended before its answer did says why on its standard error ("fatal: '…'
    // does not appear to be a git repository"); libgit2 would only say the stream ended early.
    if (n == 0) {
        if (const std::string said = child_errors(stream->errors); !said.empty()) {
            return fail("git upload-pack failed: " + said);
        }
    }
    stream->advertisement.saw(buffer, static_cast<std::size_t>(n));
    *bytes_read = static_cast<size_t>(n);
    return 0;
}

int stream_write(git_smart_subtransport_stream* base, const char* buffer, size_t length) {
    auto* stream = reinterpret_cast<UploadPackStream*>(base);
    while (length > 0) {
        const ssize_t n = ::send(stream->socket, buffer, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(std::string("error writing to git upload-pack: ") + std::strerror(errno));
        }
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Ends the child: its socket closes, which ends an upload-pack waiting for a request; one that
// does not end within a second is killed.
void stream_free(git_smart_subtransport_stream* base) {
    auto* stream = reinterpret_cast<UploadPackStream*>(base);
    // The subtransport hands out no stream libgit2 has freed.
    if (auto* owner = reinterpret_cast<UploadPackSubtransport*>(base->subtransport);
        owner != nullptr && owner->current == stream) {
        owner->current = nullptr;
    }
    if (stream->socket >= 0) {
        ::close(stream->socket);
    }
    if (stream->errors >= 0) {
        ::close(stream->errors);
    }
    if (stream->pid > 0) {
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            const pid_t done = ::waitpid(stream->pid, &status, WNOHANG);
            ended = done == stream->pid || (done < 0 && errno != EINTR);
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!ended) {
            ::kill(stream->pid, SIGKILL);
            while (::waitpid(stream->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    delete stream;
}

// `git upload-pack <directory>` run in `working_directory` (when not empty), speaking the protocol
// libgit2 speaks, its standard error kept for the failure's message. Its standard input and output
// are one end of a socket pair: a write after the child ended fails instead of raising SIGPIPE.
int start_upload_pack(UploadPackStream& stream, const std::string& directory, const std::string& working_directory) {
    const int errors = ::memfd_create("qvt-upload-pack-errors", MFD_CLOEXEC);
    if (errors < 0) {
        return fail(std::string("cannot start git upload-pack: ") + std::strerror(errno));
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(errors);
        return fail(std::string("cannot start git upload-pack: ") + std::strerror(errno));
    }
    std::vector<std::string> environment;
    for (std::string& entry : git_child_environment()) {
        if (!entry.starts_with("GIT_PROTOCOL=")) {
            environment.push_back(std::move(entry));
        }
    }
    // A directory that begins with "-" is no option of upload-pack's.
    const std::string operand = directory.starts_with("-") ? "./" + directory : directory;
    std::vector<std::string> arguments = {"git", "upload-pack", operand};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, errors, 2);
    if (!working_directory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        ::close(errors);
        return fail(std::string("cannot start git upload-pack: ") + std::strerror(spawned));
    }
    stream.pid = pid;
    stream.socket = pair[0];
    stream.errors = errors;
    return 0;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                        git_smart_service_t action) {
    auto* subtransport = reinterpret_cast<UploadPackSubtransport*>(base);
    if (action == GIT_SERVICE_UPLOADPACK && subtransport->current != nullptr) {
        *out = &subtransport->current->parent;
        return 0;
    }
    if (action != GIT_SERVICE_UPLOADPACK_LS) {
        return fail("git upload-pack serves fetches only");
    }
    auto* stream = new UploadPackStream{{}, -1, -1, -1, AdvertisementReader(subtransport->payload)};
    stream->parent.subtransport = base;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.free = stream_free;
    if (start_upload_pack(*stream, directory_of(url != nullptr ? url : ""), subtransport->working_directory) < 0) {
        delete stream;
        return -1;
    }
    subtransport->current = stream;
    *out = &stream->parent;
    return 0;
}

// libgit2 frees the streams it was handed; the subtransport only forgets its current one.
int subtransport_close(git_smart_subtransport* base) {
    reinterpret_cast<UploadPackSubtransport*>(base)->current = nullptr;
    return 0;
}

void subtransport_free(git_smart_subtransport* base) {
    delete reinterpret_cast<UploadPackSubtransport*>(base);
}

int make_subtransport(git_smart_subtransport** out, git_transport* /*owner*/, void* param) {
    const auto& setup = *static_cast<const UploadPackSetup*>(param);
    auto* subtransport = new UploadPackSubtransport{};
    subtransport->parent.action = subtransport_action;
    subtransport->parent.close = subtransport_close;
    subtransport->parent.free = subtransport_free;
    subtransport->payload = setup.payload;
    subtransport->working_directory = setup.working_directory;
    *out = &subtransport->parent;
    return 0;
}

}  // namespace

bool refused_ref_name() {
    const ::git_error* last = git_error_last();
    if (last == nullptr || last->message == nullptr) {
        return false;
    }
    const std::string_view message = last->message;
    return message.starts_with("the given reference name '") && message.ends_with("' is not valid");
}

bool git_takes_ref_name(const char* name) {
    int valid = 0;
    return git_reference_name_is_valid(&valid, name) == 0 && valid != 0;
}

void note_refused_ref_names(git_remote* remote, std::vector<std::string>& into) {
    const git_remote_head** heads = nullptr;
    std::size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = heads[i]->name;
        if (name == "HEAD" || name.ends_with("^{}") || git_takes_ref_name(heads[i]->name)) {
            continue;
        }
        if (std::find(into.begin(), into.end(), name) == into.end()) {
            into.emplace_back(name);
        }
    }
}

bool local_transport_url(const std::string& url) {
    if (url.starts_with("file://")) {
        return true;
    }
    if (url.find("://") != std::string::npos || url.empty()) {
        return false;
    }
    // "host:path" is ssh's, as git reads it: a colon before any slash.
    const std::size_t colon = url.find(':');
    return colon == std::string::npos || url.find('/') < colon;
}

std::string repository_top(git_repository* repository) {
    const char* top = git_repository_workdir(repository);
    return top != nullptr ? top : git_repository_path(repository);
}

std::string url_from_top(git_repository* repository, const std::string& url) {
    if (repository == nullptr || url.starts_with("/") || url.starts_with("file://") || !local_transport_url(url)) {
        return url;
    }
    std::string top = repository_top(repository);
    if (!top.ends_with('/')) {
        top += '/';
    }
    return top + url;
}

int file_url_transport(git_transport** out, git_remote* owner, void* param) {
    const char* url = owner != nullptr ? git_remote_url(owner) : nullptr;
    if (url != nullptr && std::string_view(url).starts_with("file://")) {
        return upload_pack_transport(out, owner, param);
    }
    return git_transport_new(out, owner, url != nullptr ? url : "");
}

int upload_pack_transport(git_transport** out, git_remote* owner, void* param) {
    UploadPackSetup setup{static_cast<CallbackPayload*>(param), {}};
    // `git -C <repository> fetch` runs in the repository's top directory (a bare one's own).
    if (git_repository* repository = owner != nullptr ? git_remote_owner(owner) : nullptr; repository != nullptr) {
        setup.working_directory = repository_top(repository);
    }
    git_smart_subtransport_definition definition{make_subtransport, 0, &setup};
    return git_transport_smart(out, owner, &definition);
}

}  // namespace qvt::git::transport
