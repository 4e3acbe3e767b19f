// Push planning (a refspec as written becomes concrete ids and full ref names, resolved against
// the live repository and the remote's advertisement) and the push engine. A push into a
// repository on this machine is handed to Git's own push, whose receiving side runs that
// repository's hooks as it does for a remote reached over the network; libgit2's local transport
// would write the refs itself and run none.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/hex.hpp"
#include "base/process.hpp"
#include "git/git_program.hpp"
#include "git/repository_support.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/transport/upload_pack_transport.hpp"
#include "git/url/url.hpp"
#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "git/lock_failure.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;
using protocol::TransportOperation;
using transport_support::CallbackPayload;
using transport_support::PushReport;

constexpr const char* unresolvable = "push refspec cannot resolve to concrete source objects and destination refs";

std::unexpected<model::ModelError> refused() { return model::fail(ErrorCode::InvalidRequest, unresolvable); }

bool valid_reference_name(const std::string& name) {
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid != 0;
}

using ReferenceIteratorPtr = Libgit2Ptr<git_reference_iterator, git_reference_iterator_free>;

// Every reference the iterator yields, resolved to its final direct reference.
Result<std::vector<ReferencePtr>> resolved_references(git_repository* repository, const char* glob) {
    git_reference_iterator* raw = nullptr;
    const int created = glob != nullptr ? git_reference_iterator_glob_new(&raw, repository, glob)
                                        : git_reference_iterator_new(&raw, repository);
    if (created < 0) {
        return std::unexpected(git_error());
    }
    const ReferenceIteratorPtr iterator(raw);
    std::vector<ReferencePtr> out;
    while (true) {
        git_reference* reference_raw = nullptr;
        const int code = git_reference_next(&reference_raw, iterator.get());
        if (code == GIT_ITEROVER) {
            return out;
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        const ReferencePtr reference(reference_raw);
        git_reference* resolved_raw = nullptr;
        if (git_reference_resolve(&resolved_raw, reference.get()) < 0) {
            return std::unexpected(git_error());
        }
        ReferencePtr resolved(resolved_raw);
        if (git_reference_name(resolved.get()) == nullptr) {
            return model::fail(ErrorCode::GitCommandFailed, "resolved reference has no name");
        }
        out.push_back(std::move(resolved));
    }
}

bool advertises(const std::vector<GitRemoteRef>& advertisement, const std::string& name) {
    return std::any_of(advertisement.begin(), advertisement.end(),
                       [&](const GitRemoteRef& ref) { return ref.name == name; });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && base::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Local transport writes only through a file URL or a plain directory path.
bool is_local_destination(const std::string& url) {
    if (starts_with_ignoring_ascii_case(url, "file://")) {
        return true;
    }
    for (const char* scheme : {"git://", "http://", "https://", "ssh://", "ssh+git://", "git+ssh://"}) {
        if (starts_with_ignoring_ascii_case(url, scheme)) {
            return false;
        }
    }
    if (url.find(':') != std::string::npos) {
        return false;
    }
    struct stat info {};
    return ::stat(url.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool negative_pattern_matches(std::string_view pattern, std::string_view name) {
    if (pattern == name) {
        return true;
    }
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) {
        return false;
    }
    const auto before = pattern.substr(0, star);
    const auto after = pattern.substr(star + 1);
    return name.size() >= before.size() + after.size() && name.starts_with(before) && name.ends_with(after);
}

// After a push (the remotes the core pushes through carry no refspecs), the named remote's
// remote-tracking refs are moved as a push through the named remote moves them.
Result<void> update_tracking_refs(git_repository* repository, const RemoteConfiguration& named,
                                  const PushReport& report) {
    std::vector<Libgit2Ptr<git_refspec, git_refspec_free>> refspecs;
    for (const std::string& text : named.fetch_refspecs) {
        git_refspec* raw = nullptr;
        if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
            return std::unexpected(git_error());
        }
        refspecs.emplace_back(raw);
    }
    for (const auto& accepted : report.accepted) {
        std::optional<std::string> tracking;
        bool cancelled = false;
        for (size_t i = 0; i < refspecs.size() && !tracking && !cancelled; ++i) {
            const git_refspec* refspec = refspecs[i].get();
            const std::string& text = named.fetch_refspecs[i];
            if (text.starts_with("^") && text.find(':') == std::string::npos) {
                cancelled = negative_pattern_matches(std::string_view(text).substr(1), accepted);
                continue;
            }
            if (git_refspec_src(refspec) == nullptr) {
                return model::fail(ErrorCode::GitCommandFailed, "remote refspec source cannot be read");
            }
            if (!git_refspec_src_matches(refspec, accepted.c_str())) {
                continue;
            }
            OwnedBuf transformed;
            if (git_refspec_transform(transformed.out(), refspec, accepted.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            const auto colon = text.rfind(':');
            std::string prefix;
            if (colon != std::string::npos) {
                const std::string destination = text.substr(colon + 1);
                if (destination.starts_with("refs/")) {
                    prefix.clear();
                } else if (destination.size() < 5) {
                    prefix = "refs/heads/";
                } else if (destination.starts_with("remotes/")) {
                    prefix = "refs/";
                } else {
                    prefix = "refs/heads/";
                }
            }
            tracking = prefix + std::string(transformed.view());
        }
        if (cancelled || !tracking) {
            continue;
        }
        const auto negotiated = std::find_if(report.negotiated.begin(), report.negotiated.end(),
                                             [&](const auto& entry) { return entry.first == accepted; });
        if (negotiated == report.negotiated.end()) {
            continue;
        }
        git_oid id{};
        if (git_oid_fromstr(&id, negotiated->second.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        if (git_oid_is_zero(&id)) {
            git_reference* raw = nullptr;
            const int found = git_reference_lookup(&raw, repository, tracking->c_str());
            const ReferencePtr existing(raw);
            if (found == GIT_ENOTFOUND) {
                continue;
            }
            if (found < 0 || git_reference_delete(existing.get()) < 0) {
                return std::unexpected(git_error());
            }
            continue;
        }
        git_reference* created = nullptr;
        if (git_reference_create(&created, repository, tracking->c_str(), &id, 1, "update by push") < 0) {
            return std::unexpected(git_error());
        }
        git_reference_free(created);
    }
    return {};
}

// When a process started, as the text its push ref names it by: with the process id it names one
// process for ever; a reused id comes with another start.
std::optional<std::string> process_start(pid_t pid) {
    const std::optional<unsigned long long> start = base::process_start_time(pid);
    return start ? std::optional<std::string>(std::to_string(*start)) : std::nullopt;
}

const std::string push_ref_prefix = "refs/qvt-push/";

// The name part after the prefix that this process's pushes give their temporary refs (read
// each time: a forked child is another process).
std::string own_push_ref_tag() {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "-" + process_start(pid).value_or("0");
}

// A temporary push ref outlives its push only when the push's process ended without its cleanup
// (a kill): the process its name names ("<pid>-<start>-<n>"; earlier ones "<pid>-<n>") is gone.
bool push_ref_owner_gone(std::string_view tag) {
    const auto first = tag.find('-');
    const auto second = first == std::string_view::npos ? std::string_view::npos : tag.find('-', first + 1);
    const std::string pid_text(tag.substr(0, first));
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid_text.size() > 9) {
        return false;
    }
    const auto pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid <= 0) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    if (second == std::string_view::npos) {
        // A name without a start time is never this process's own; another living process of
        // that id may still be pushing with it.
        return pid == ::getpid();
    }
    const auto start = process_start(pid);
    return start && *start != tag.substr(first + 1, second - first - 1);
}

// Removes the temporary push refs that killed pushes left in this repository.
Result<void> remove_stale_push_refs(git_repository* repository) {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repository, (push_ref_prefix + "*").c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const ReferenceIteratorPtr iterator(raw);
    std::vector<std::string> stale;
    const char* name = nullptr;
    while (true) {
        const int code = git_reference_next_name(&name, iterator.get());
        if (code == GIT_ITEROVER) {
            break;
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        const std::string_view full = name;
        if (push_ref_owner_gone(full.substr(push_ref_prefix.size()))) {
            stale.emplace_back(full);
        }
    }
    for (const auto& ref : stale) {
        if (const int code = git_reference_remove(repository, ref.c_str()); code < 0 && code != GIT_ENOTFOUND) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

// libgit2 1.5 pushes only from reference names, never from a bare object id, so each planned
// source id is pushed through a short-lived reference of its own, removed again afterwards.
class PushSourceRefs {
public:
    explicit PushSourceRefs(git_repository* repository) : repository_(repository) {}
    ~PushSourceRefs() {
        for (const auto& name : created_) {
            git_reference* raw = nullptr;
            if (git_reference_lookup(&raw, repository_, name.c_str()) == 0) {
                git_reference_delete(raw);
                git_reference_free(raw);
            }
        }
    }
    PushSourceRefs(const PushSourceRefs&) = delete;
    PushSourceRefs& operator=(const PushSourceRefs&) = delete;

    // The refspec libgit2 is given for one planned refspec.
    [[nodiscard]] Result<std::string> translate(const std::string& planned) {
        const bool force = planned.starts_with("+");
        const std::string rest = force ? planned.substr(1) : planned;
        const auto colon = rest.find(':');
        const std::string source = colon == std::string::npos ? rest : rest.substr(0, colon);
        git_oid id{};
        if (source.empty() || source.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, source.c_str()) < 0) {
            return planned;
        }
        static std::atomic<std::uint64_t> sequence{0};
        const std::string name = push_ref_prefix + own_push_ref_tag() + "-" + std::to_string(++sequence);
        git_reference* raw = nullptr;
        if (git_reference_create(&raw, repository_, name.c_str(), &id, 0, nullptr) < 0) {
            return std::unexpected(git_error());
        }
        git_reference_free(raw);
        created_.push_back(name);
        return (force ? "+" : "") + name + rest.substr(colon);
    }

private:
    git_repository* repository_;
    std::vector<std::string> created_;
};

// The directory a local destination names: a file URL's path (on this host) or a plain path, made
// absolute against the process's directory as the local test of the destination reads it.
std::optional<std::string> local_directory(const std::string& url) {
    std::string path;
    if (starts_with_ignoring_ascii_case(url, "file://")) {
        std::string_view rest = std::string_view(url).substr(7);
        if (starts_with_ignoring_ascii_case(rest, "localhost/")) {
            rest.remove_prefix(9);
        }
        if (!rest.starts_with("/")) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const auto high = rest[i] == '%' && i + 2 < rest.size() ? base::hex_digit_value(rest[i + 1]) : std::nullopt;
            const auto low = high ? base::hex_digit_value(rest[i + 2]) : std::nullopt;
            if (high && low) {
                path += static_cast<char>(*high * 16 + *low);
                i += 2;
            } else {
                path += rest[i];
            }
        }
    } else if (url.find(':') == std::string::npos && !url.empty()) {
        path = url;
    } else {
        return std::nullopt;
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return absolute.string();
}

// Whether another process works in the repository whose git directory is `git_dir`. Git's
// receiving side and the hooks it runs have that directory as their working directory while they
// hold its ref locks, so with none there a lock is left over from a push that was killed. Where
// the processes cannot be listed, every lock counts as held.
bool someone_works_in(const std::string& git_dir) {
    struct stat repository {};
    if (::stat(git_dir.c_str(), &repository) != 0) {
        return true;
    }
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) {
        return true;
    }
    const std::string own = std::to_string(::getpid());
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string_view pid = entry->d_name;
        if (pid.empty() || pid == own || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        struct stat directory {};
        const std::string link = "/proc/" + std::string(pid) + "/cwd";
        found = ::stat(link.c_str(), &directory) == 0 && directory.st_dev == repository.st_dev &&
                directory.st_ino == repository.st_ino;
    }
    ::closedir(listing);
    return found;
}

// The destination ref of a planned refspec, when it names one in full.
std::optional<std::string> destination_ref(const std::string& refspec) {
    std::string_view rest = refspec;
    if (rest.starts_with("+")) {
        rest.remove_prefix(1);
    }
    const auto colon = rest.rfind(':');
    const std::string destination(colon == std::string_view::npos ? rest : rest.substr(colon + 1));
    if (!destination.starts_with("refs/") || !valid_reference_name(destination)) {
        return std::nullopt;
    }
    return destination;
}

// The ref locks Git's receiving side takes in the repository at `directory` for these refspecs:
// each destination ref's, and HEAD's when it names one of them (for HEAD's log). Each with what a
// push of ours writes into it: the id of the pushed object, or nothing (HEAD's, a deletion's).
struct DestinationLocks {
    std::string git_dir;
    std::vector<std::pair<std::string, std::string>> locks;  // path, expected contents
};

std::optional<DestinationLocks> destination_locks(git_repository* pushing, const std::string& directory,
                                                  const std::vector<std::string>& refspecs) {
    git_repository* raw = nullptr;
    if (open_repository_as_git(&raw, directory, GIT_REPOSITORY_OPEN_NO_SEARCH) < 0) {
        git_error_clear();
        return std::nullopt;  // Git's push names what is wrong with the destination.
    }
    const RepositoryPtr destination(raw);
    DestinationLocks found;
    found.git_dir = git_repository_path(destination.get());
    const std::string common_dir = git_repository_commondir(destination.get());
    std::string head_target;
    git_reference* head_raw = nullptr;
    if (git_reference_lookup(&head_raw, destination.get(), "HEAD") == 0) {
        const ReferencePtr head(head_raw);
        const char* target = git_reference_symbolic_target(head.get());
        head_target = target != nullptr ? target : "";
    } else {
        git_error_clear();
    }
    for (const auto& refspec : refspecs) {
        const auto ref = destination_ref(refspec);
        if (!ref) {
            continue;
        }
        const std::string_view rest = std::string_view(refspec).substr(refspec.starts_with("+") ? 1 : 0);
        const std::string source(rest.substr(0, std::min(rest.rfind(':'), rest.size())));
        std::string pushed;
        git_object* object = nullptr;
        if (!source.empty() && git_revparse_single(&object, pushing, source.c_str()) == 0) {
            pushed = git_oid_tostr_s(git_object_id(object));
            git_object_free(object);
        } else {
            git_error_clear();
        }
        found.locks.emplace_back(common_dir + *ref + ".lock", pushed);
        if (*ref == head_target) {
            found.locks.emplace_back(found.git_dir + "HEAD.lock", "");
        }
    }
    return found;
}

// Before Git receives a push of ours, its ref locks in the destination are recorded in the pushing
// repository (`qvt-push-locks/<pid>-<start>-<n>`: each lock's path and what the push writes
// there), and the record goes once Git returns. A record outliving its process is a push killed
// on its way.
const std::string push_locks_directory = "qvt-push-locks";

struct LockRecord {
    std::filesystem::path file;
    struct timespec written {};
    std::vector<std::pair<std::string, std::string>> locks;
};

std::vector<LockRecord> records_of_ended_pushes(const std::filesystem::path& directory) {
    std::vector<LockRecord> records;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !push_ref_owner_gone(name)) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        LockRecord record{entry.path(), info.st_mtim, {}};
        std::vector<std::string> fields;
        for (std::size_t at = 0, end = 0; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
            fields.push_back(text.substr(at, end - at));
        }
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            record.locks.emplace_back(fields[i], fields[i + 1]);
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool not_before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Git never takes a ref lock over, so a lock a killed push of ours left in the destination would
// refuse that ref for ever. Such a lock goes when the core can tell it is that push's: a record of
// an ended push of this repository names it, it was made after the record, it holds what that push
// wrote there, and nobody is receiving in the destination. Any other lock stays, and Git's push
// refuses naming it, as Git does for every lock it does not own.
void remove_own_stale_ref_locks(const std::filesystem::path& records_directory, const DestinationLocks& destination) {
    const std::vector<LockRecord> records = records_of_ended_pushes(records_directory);
    if (records.empty()) {
        return;
    }
    std::optional<bool> in_use;
    for (const auto& [lock, expected] : destination.locks) {
        struct stat info {};
        if (::lstat(lock.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        std::ifstream in(lock, std::ios::binary);
        std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (contents.ends_with("\n")) {
            contents.pop_back();
        }
        const bool ours = std::any_of(records.begin(), records.end(), [&](const LockRecord& record) {
            return not_before(info.st_mtim, record.written) &&
                   std::any_of(record.locks.begin(), record.locks.end(),
                               [&](const auto& named) { return named.first == lock && named.second == contents; });
        });
        if (!ours) {
            continue;
        }
        if (!in_use) {
            in_use = someone_works_in(destination.git_dir);
        }
        if (*in_use) {
            return;  // Git's refusal then names the lock and what to do about it.
        }
        static_cast<void>(::unlink(lock.c_str()));
    }
    // A record whose locks are all gone has nothing left to prove.
    for (const LockRecord& record : records) {
        const bool left = std::any_of(record.locks.begin(), record.locks.end(), [](const auto& named) {
            struct stat info {};
            return ::lstat(named.first.c_str(), &info) == 0;
        });
        if (!left) {
            static_cast<void>(::unlink(record.file.c_str()));
        }
    }
}

// This push's record, removed again when the push returns.
class LockRecordOfThisPush {
public:
    LockRecordOfThisPush(const std::filesystem::path& directory, const DestinationLocks& destination) {
        static std::atomic<std::uint64_t> sequence{0};
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        file_ = directory / (own_push_ref_tag() + "-" + std::to_string(++sequence));
        std::string text;
        for (const auto& [lock, expected] : destination.locks) {
            text += lock + '\0' + expected + '\0';
        }
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ~LockRecordOfThisPush() { static_cast<void>(::unlink(file_.c_str())); }
    LockRecordOfThisPush(const LockRecordOfThisPush&) = delete;
    LockRecordOfThisPush& operator=(const LockRecordOfThisPush&) = delete;

private:
    std::filesystem::path file_;
};

// libgit2's words for a destination ref the push does not descend from, which Git refuses before
// sending anything, as libgit2 does.
constexpr const char* not_a_descendant =
    "cannot push because a reference that you are trying to update on the remote contains commits that are not "
    "present locally.";

struct ReceivedPush {
    PushReport report;
    // The first refusal by the pushing side (ref name and Git's reason: the destination's ref is not
    // an ancestor, a tag exists), which fails the push as libgit2 fails it.
    std::optional<std::pair<std::string, std::string>> refused_before_sending;
};

// What the receiving repository wrote to its side band ("remote: " lines), one line of text.
std::string receiving_side_words(const std::string& standard_error) {
    std::vector<std::string> lines;
    std::string_view rest = standard_error;
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("remote:")) {
            const auto words = base::trim(line.substr(7));
            if (!words.empty()) {
                lines.emplace_back(words);
            }
        }
    }
    return base::terminal_safe_text(base::lossy_utf8(base::join(lines, " ")));
}

// A push into a repository on this machine, received by Git's own receiving side as `git push`
// has it received: the destination's hooks run and its configuration rules. The sources are
// object ids or names of `repository`; nothing but the local transport may be used, and the
// pushing repository's own pre-push hook is not run, as for a push to any other remote.
Result<ReceivedPush> push_through_git(git_repository* repository, const std::string& path,
                                      const std::string& directory, const std::vector<std::string>& refspecs) {
    const std::filesystem::path records = std::filesystem::path(git_repository_path(repository)) / push_locks_directory;
    const std::optional<DestinationLocks> locks = destination_locks(repository, directory, refspecs);
    std::optional<LockRecordOfThisPush> recorded;
    if (locks) {
        remove_own_stale_ref_locks(records, *locks);
        recorded.emplace(records, *locks);
    }
    // The protocol rules are configuration on the command line, which Git does not hand on to the
    // receiving side: the destination's hooks run in the environment `git push` gives them.
    std::vector<std::string> arguments{"-C",
                                       path,
                                       "-c",
                                       "protocol.allow=never",
                                       "-c",
                                       "protocol.file.allow=always",
                                       "-c",
                                       "push.pushOption=",
                                       "push",
                                       "--porcelain",
                                       "--no-verify",
                                       "--no-follow-tags",
                                       "--no-signed",
                                       "--no-recurse-submodules",
                                       "--",
                                       directory};
    arguments.insert(arguments.end(), refspecs.begin(), refspecs.end());
    const auto ran = run_git(arguments);
    if (!ran) {
        return model::fail(ErrorCode::GitCommandFailed, "failed to run git push: " + ran.error());
    }
    ReceivedPush received;
    std::string_view rest = ran->standard_output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto first_tab = line.find('\t');
        const auto second_tab = first_tab == std::string_view::npos ? first_tab : line.find('\t', first_tab + 1);
        if (first_tab != 1 || second_tab == std::string_view::npos) {
            continue;  // "To <destination>", "Done"
        }
        const std::string_view pair = line.substr(2, second_tab - 2);
        const std::string_view summary = line.substr(second_tab + 1);
        const auto colon = pair.rfind(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string from(pair.substr(0, colon));
        const std::string to(pair.substr(colon + 1));
        if (line[0] == '!') {
            const auto open = summary.find('(');
            const auto close = summary.rfind(')');
            std::string_view reason = summary;
            if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
                reason = summary.substr(open + 1, close - open - 1);
            }
            std::string shown = base::terminal_safe_text(base::lossy_utf8(reason));
            if (summary.starts_with("[rejected]") && !received.refused_before_sending) {
                received.refused_before_sending.emplace(to, shown);
            }
            received.report.rejected.emplace_back(to, std::move(shown));
            continue;
        }
        received.report.accepted.push_back(to);
        if (from.empty()) {
            received.report.negotiated.emplace_back(to, std::string(GIT_OID_HEXSZ, '0'));
            continue;
        }
        git_object* object_raw = nullptr;
        if (git_revparse_single(&object_raw, repository, from.c_str()) == 0) {
            const ObjectPtr object(object_raw);
            received.report.negotiated.emplace_back(to, oid_hex(*git_object_id(object.get())));
        } else {
            git_error_clear();
        }
    }
    if (!ran->success && received.report.rejected.empty()) {
        return model::fail(ErrorCode::GitCommandFailed,
                           "git push failed: " + base::terminal_safe_text(trimmed_error_text(ran->standard_error)));
    }
    const std::string words = receiving_side_words(ran->standard_error);
    if (!words.empty()) {
        for (auto& [ref, status] : received.report.rejected) {
            status += "; the receiving repository said: " + words;
        }
    }
    return received;
}

// git pushes to every push URL of a remote (every URL when it has none); a push of the core
// publishes to one repository and proves it there, so a remote with several is refused before
// anything is sent, naming them and git's own push.
Result<void> one_push_destination(const RemoteConfiguration& configured, const std::string& path,
                                  const std::vector<std::string>& refspecs) {
    std::vector<std::string> distinct;
    for (const std::string& url : configured.push_destinations) {
        if (std::find(distinct.begin(), distinct.end(), url) == distinct.end()) {
            distinct.push_back(url);
        }
    }
    if (distinct.size() < 2) {
        return {};
    }
    std::string listed;
    for (const std::string& url : distinct) {
        listed += (listed.empty() ? "'" : ", '") + base::terminal_safe_text(base::without_url_password(url)) + "'";
    }
    const std::string key = "remote." + configured.name + (configured.push_url ? ".pushurl" : ".url");
    std::string command = "git -C " + shell_quoted(path) + " push " + shell_quoted(configured.name);
    for (const std::string& refspec : refspecs) {
        command += " " + shell_quoted(refspec);
    }
    return model::fail(ErrorCode::UnsupportedOperation,
                       "remote '" + base::terminal_safe_text(configured.name) + "' of " +
                           base::terminal_safe_text(shell_quoted(path)) + " pushes to " +
                           std::to_string(distinct.size()) + " URLs (" + listed +
                           "), as git pushes to each of them, and this push publishes to one repository; nothing "
                           "was pushed: `" + base::terminal_safe_text(command) + "` pushes to each, or keep one `" +
                           base::terminal_safe_text(key) + "` value");
}

// `named` is the configuration of the remote `remote` was made for, or nothing when it was made
// for a URL alone.
Result<GitPushResult> perform_push(const TransportContext& context, git_repository* repository, git_remote* remote,
                                   const RemoteConfiguration* named, const std::string& path,
                                   const GitPreparedPush& plan) {
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository, plan.remote, plan.url));
    if (plan.refspecs.empty()) {
        return GitPushResult{plan.remote, std::string()};
    }
    const std::string refspecs = base::join(plan.refspecs, " ");
    RemotePtr stand_in;
    git_remote* chosen = remote;
    // Set for a destination on this machine (after any URL rule libgit2 applies): Git receives there.
    std::optional<std::string> receiving_directory;
    // A relative path is read from the repository's top, as `git -C <it> push` reads it.
    if (is_local_destination(url_from_top(repository, plan.url))) {
        if (named != nullptr) {
            const std::string named_fetch = QVT_TRY(fetch_url(remote));
            if (named_fetch != plan.url) {
                stand_in = QVT_TRY(anonymous_remote(repository, plan.url));
                chosen = stand_in.get();
            }
        }
        const std::string chosen_fetch = QVT_TRY(fetch_url(chosen));
        const auto chosen_push = QVT_TRY(push_url(chosen));
        if (chosen_push && *chosen_push != chosen_fetch) {
            return model::fail(ErrorCode::UnsupportedOperation,
                               "cannot push " + refspecs + " to " + plan.url + " through remote " + plan.remote +
                                   ": a url.<base>.pushInsteadOf rule rewrites it to " + *chosen_push +
                                   ", and the local transport would read that repository but write into " +
                                   chosen_fetch + "; nothing was pushed");
        }
        receiving_directory = local_directory(url_from_top(repository, chosen_fetch));
    }
    QVT_TRY(remove_stale_push_refs(repository));
    const auto attempt = context.observations.begin(path, plan.remote, TransportOperation::Push, identity);
    PushReport report;
    if (receiving_directory) {
        auto received = QVT_TRY(push_through_git(repository, path, *receiving_directory, plan.refspecs));
        report = std::move(received.report);
        if (received.refused_before_sending) {
            const auto& [ref, status] = *received.refused_before_sending;
            return model::fail(ErrorCode::RemoteRejected,
                               status == "non-fast-forward" || status == "fetch first"
                                   ? std::string(not_a_descendant)
                                   : plan.remote + " rejected " + ref + ": " + status);
        }
        if (named != nullptr) {
            QVT_TRY(update_tracking_refs(repository, *named, report));
        }
    } else {
        CallbackPayload payload;
        payload.identity = identity;
        payload.attempt = attempt;
        payload.credential_helper = context.credential_helper;
        payload.push_report = &report;
        const git_push_options options = transport_support::remote_push_options(payload);
        PushSourceRefs sources(repository);
        std::vector<std::string> given;
        for (const auto& planned : plan.refspecs) {
            given.push_back(QVT_TRY(sources.translate(planned)));
        }
        const BorrowedStrarray specs(given);
        if (const int code = git_remote_push(chosen, specs.get(), &options); code < 0) {
            const Libgit2Failure failure = last_failure(code);
            return model::fail(code == GIT_ENONFASTFORWARD ? ErrorCode::RemoteRejected : ErrorCode::GitCommandFailed,
                               failure.message);
        }
        if (named != nullptr) {
            QVT_TRY(update_tracking_refs(repository, *named, report));
        }
    }
    attempt.succeeded();
    if (!report.rejected.empty()) {
        return model::fail(ErrorCode::RemoteRejected, plan.remote + " rejected " + report.rejected.front().first +
                                                          ": " + report.rejected.front().second);
    }
    return GitPushResult{plan.remote, refspecs};
}

}  // namespace

bool writes_under(const std::string& refspec, const std::string& prefix) {
    std::string_view rest = refspec;
    if (rest.starts_with("+")) {
        rest.remove_prefix(1);
    }
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || rest.starts_with("^")) {
        return false;
    }
    const std::string_view destination = rest.substr(colon + 1);
    if (destination.empty()) {
        return false;
    }
    if (destination.size() < 5 || !destination.starts_with("refs/")) {
        return true;
    }
    const auto star = destination.find('*');
    if (star != std::string_view::npos) {
        return destination.starts_with(prefix) || std::string_view(prefix).starts_with(destination.substr(0, star));
    }
    return destination.starts_with(prefix);
}

Result<void> check_push_destinations(const std::string& path, const std::string& remote,
                                     const std::vector<std::string>& refspecs) {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote));
    return one_push_destination(configured, path, refspecs);
}

Result<GitPreparedPush> prepare_push(const TransportContext& context, const std::string& path,
                                     const std::string& remote_name, const std::string& refspec) {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote_name));
    QVT_TRY(one_push_destination(configured, path, {refspec}));
    const auto remote = QVT_TRY(remote_for_configuration(repository.get(), configured));
    const auto configured_push = QVT_TRY(push_url(remote.get()));
    const std::string target = configured_push ? *configured_push : QVT_TRY(fetch_url(remote.get()));
    QVT_TRY(identity::for_remote(context.selection, repository.get(), remote_name, target));

    std::string rest = refspec;
    std::string force;
    if (rest.starts_with("+")) {
        force = "+";
        rest.erase(0, 1);
    }
    const auto colon = rest.find(':');
    const std::string source = colon == std::string::npos ? rest : rest.substr(0, colon);
    const std::string destination = colon == std::string::npos ? rest : rest.substr(colon + 1);
    if (destination.find(':') != std::string::npos) {
        return refused();
    }
    const auto advertisement = [&]() { return ls_remote_url(context, path, target, remote_name, path); };

    std::vector<std::string> planned;
    if (rest == ":") {
        const auto advertised = QVT_TRY(advertisement());
        const auto references = QVT_TRY(resolved_references(repository.get(), "refs/heads/*"));
        for (const auto& reference : references) {
            const std::string name = git_reference_name(reference.get());
            if (!advertises(advertised, name)) {
                continue;
            }
            const git_oid* target_id = git_reference_target(reference.get());
            if (target_id == nullptr) {
                return refused();
            }
            planned.push_back(force + oid_hex(*target_id) + ":" + name);
        }
    } else if (source.find('*') != std::string::npos || destination.find('*') != std::string::npos) {
        for (const auto& side : {source, destination}) {
            if (std::count(side.begin(), side.end(), '*') != 1 || side.size() < 5 || !side.starts_with("refs/")) {
                return refused();
            }
        }
        const auto star = source.find('*');
        const std::string prefix = source.substr(0, star);
        const std::string suffix = source.substr(star + 1);
        const auto references = QVT_TRY(resolved_references(repository.get(), nullptr));
        for (const auto& reference : references) {
            const std::string name = git_reference_name(reference.get());
            if (!name.starts_with(prefix)) {
                continue;
            }
            const std::string remainder = name.substr(prefix.size());
            if (!remainder.ends_with(suffix)) {
                continue;
            }
            const std::string middle = remainder.substr(0, remainder.size() - suffix.size());
            std::string mapped = destination;
            mapped.replace(mapped.find('*'), 1, middle);
            const git_oid* target_id = git_reference_target(reference.get());
            if (!valid_reference_name(mapped) || target_id == nullptr) {
                return refused();
            }
            planned.push_back(force + oid_hex(*target_id) + ":" + mapped);
        }
    } else {
        std::string source_text;
        ReferencePtr source_reference;
        if (!source.empty()) {
            git_object* object_raw = nullptr;
            git_reference* reference_raw = nullptr;
            if (git_revparse_ext(&object_raw, &reference_raw, repository.get(), source.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            const ObjectPtr object(object_raw);
            source_reference.reset(reference_raw);
            source_text = oid_hex(*git_object_id(object.get()));
        }
        std::string final_destination;
        if (destination.size() >= 5 && destination.starts_with("refs/")) {
            final_destination = destination;
        } else {
            const auto advertised = QVT_TRY(advertisement());
            std::vector<std::string> matches;
            for (const auto& candidate : {"refs/heads/" + destination, "refs/tags/" + destination}) {
                if (advertises(advertised, candidate)) {
                    matches.push_back(candidate);
                }
            }
            if (matches.size() > 1) {
                return refused();
            }
            if (matches.size() == 1) {
                final_destination = matches.front();
            } else {
                const std::string reference_name =
                    source_reference ? git_reference_name(source_reference.get()) : std::string();
                if (reference_name.size() > 10 && reference_name.starts_with("refs/heads/")) {
                    final_destination = "refs/heads/" + destination;
                } else if (reference_name.size() >= 10 && reference_name.starts_with("refs/tags/")) {
                    final_destination = "refs/tags/" + destination;
                } else {
                    return refused();
                }
            }
        }
        if (!valid_reference_name(final_destination)) {
            return refused();
        }
        planned.push_back(force + source_text + ":" + final_destination);
    }
    std::stable_sort(planned.begin(), planned.end());
    return GitPreparedPush{remote_name, target, std::move(planned)};
}

Result<std::optional<std::string>> last_known_ref(const std::string& path, const std::string& remote_name,
                                                  const std::string& destination) {
    if (!destination.starts_with("refs/heads/")) {
        return std::optional<std::string>();
    }
    const auto repository = QVT_TRY(open_repo(path));
    const auto configured = QVT_TRY(configured_remote(repository.get(), remote_name));
    if (!configured) {
        return std::optional<std::string>();
    }
    const std::string& fetch = configured->url;
    const auto& push = configured->push_url;
    if (push && !url_scheme::same_repository(fetch, *push) && !url_scheme::same_repository(*push, fetch)) {
        return std::optional<std::string>();
    }
    const std::string prefix = "refs/remotes/" + remote_name + "/";
    const std::string standard = "+refs/heads/*:" + prefix + "*";
    const std::string own_key = "remote." + remote_name + ".fetch";

    git_config* config_raw = nullptr;
    if (git_repository_config_snapshot(&config_raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(config_raw);
    git_config_iterator* iterator_raw = nullptr;
    if (git_config_iterator_new(&iterator_raw, config.get()) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(iterator_raw);
    bool standard_present = false;
    git_config_entry* entry = nullptr;
    while (true) {
        const int code = next_config_entry(&entry, iterator.get(), &config_names::remote_fetch);
        if (code == GIT_ITEROVER) {
            break;
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        if (entry->value == nullptr || entry->name == nullptr || !base::valid_utf8(entry->name) ||
            !base::valid_utf8(entry->value)) {
            return std::optional<std::string>();
        }
        const std::string name = entry->name;
        const std::string value = entry->value;
        if (name == own_key && value == standard) {
            standard_present = true;
        } else if (writes_under(value, prefix)) {
            return std::optional<std::string>();
        }
    }
    if (!standard_present) {
        return std::optional<std::string>();
    }
    const std::string tracking = prefix + destination.substr(std::string_view("refs/heads/").size());
    git_reference* reference_raw = nullptr;
    const int looked_up = git_reference_lookup(&reference_raw, repository.get(), tracking.c_str());
    const ReferencePtr reference(reference_raw);
    if (looked_up == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (looked_up < 0) {
        return std::unexpected(git_error());
    }
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(oid_hex(*target));
}

Result<GitPushResult> push_prepared(const TransportContext& context, const std::string& path,
                                    const GitPreparedPush& plan) {
    const auto repository = QVT_TRY(open_repo(path));
    // Through the named remote while it still pushes to the planned URL, else to that URL alone.
    auto configured = configured_remote(repository.get(), plan.remote);
    if (!configured) {
        git_error_clear();
        configured = std::optional<RemoteConfiguration>();
    }
    if (*configured) {
        const RemoteConfiguration& named = **configured;
        const std::string& effective = named.push_url ? *named.push_url : named.url;
        if (!effective.empty() && effective == plan.url) {
            QVT_TRY(one_push_destination(named, path, plan.refspecs));
            const auto remote = QVT_TRY(remote_for_configuration(repository.get(), named));
            return perform_push(context, repository.get(), remote.get(), &named, path, plan);
        }
    }
    const auto remote = QVT_TRY(anonymous_remote(repository.get(), plan.url));
    return perform_push(context, repository.get(), remote.get(), nullptr, path, plan);
}

Result<GitPushResult> push(const TransportContext& context, const std::string& path, const std::string& remote_name,
                           const std::string& refspec) {
    const auto repository = QVT_TRY(open_repo(path));
    const RemoteConfiguration configured = QVT_TRY(configured_remote_or_missing(repository.get(), remote_name));
    QVT_TRY(one_push_destination(configured, path, {refspec}));
    const auto remote = QVT_TRY(remote_for_configuration(repository.get(), configured));
    const auto configured_push = QVT_TRY(push_url(remote.get()));
    const std::string fetch = QVT_TRY(fetch_url(remote.get()));
    const GitPreparedPush plan{remote_name, configured_push ? *configured_push : fetch, {refspec}};
    return perform_push(context, repository.get(), remote.get(), &configured, path, plan);
}

}  // namespace qvt::git::transport
