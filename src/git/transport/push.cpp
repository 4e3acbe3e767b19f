// Push planning (a refspec as written becomes concrete ids and full ref names, resolved against
// the live repository and the remote's advertisement) and the push engine.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>

#include "git/transport/remote.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/url/url.hpp"
#include "base/strings.hpp"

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

// After a push through an anonymous remote standing in for a named one, the named remote's
// remote-tracking refs are moved as a push through the named remote would have moved them.
Result<void> update_tracking_refs(git_repository* repository, git_remote* named, const PushReport& report) {
    const size_t count = git_remote_refspec_count(named);
    for (const auto& accepted : report.accepted) {
        std::optional<std::string> tracking;
        bool cancelled = false;
        for (size_t i = 0; i < count && !tracking && !cancelled; ++i) {
            const git_refspec* refspec = git_remote_get_refspec(named, i);
            if (refspec == nullptr || git_refspec_direction(refspec) == GIT_DIRECTION_PUSH) {
                continue;
            }
            const char* text_raw = git_refspec_string(refspec);
            if (text_raw == nullptr) {
                return model::fail(ErrorCode::GitCommandFailed, "remote refspec cannot be read");
            }
            const std::string text = text_raw;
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
        const std::string name = "refs/qvt-push/" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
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

Result<GitPushResult> perform_push(const TransportContext& context, git_repository* repository, git_remote* remote,
                                   const std::string& path, const GitPreparedPush& plan) {
    const auto identity = QVT_TRY(identity::for_remote(context.selection, repository, plan.remote, plan.url));
    if (plan.refspecs.empty()) {
        return GitPushResult{plan.remote, std::string()};
    }
    const std::string refspecs = base::join(plan.refspecs, " ");
    RemotePtr stand_in;
    git_remote* chosen = remote;
    if (is_local_destination(plan.url)) {
        const char* name = git_remote_name(remote);
        if (name != nullptr) {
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
    }
    const auto attempt = context.observations.begin(path, plan.remote, TransportOperation::Push, identity);
    PushReport report;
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
    if (stand_in) {
        QVT_TRY(update_tracking_refs(repository, remote, report));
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

Result<GitPreparedPush> prepare_push(const TransportContext& context, const std::string& path,
                                     const std::string& remote_name, const std::string& refspec) {
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(find_remote(repository.get(), remote_name));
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
    git_remote* raw = nullptr;
    const int found = git_remote_lookup(&raw, repository.get(), remote_name.c_str());
    const RemotePtr remote(raw);
    if (found == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (found < 0) {
        return std::unexpected(git_error());
    }
    const std::string fetch = QVT_TRY(fetch_url(remote.get()));
    const auto push = QVT_TRY(push_url(remote.get()));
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
    git_remote* raw = nullptr;
    RemotePtr remote;
    if (git_remote_lookup(&raw, repository.get(), plan.remote.c_str()) == 0) {
        remote.reset(raw);
        const char* effective = git_remote_pushurl(remote.get());
        if (effective == nullptr) {
            effective = git_remote_url(remote.get());
        }
        if (effective == nullptr || plan.url != effective) {
            remote.reset();
        }
    }
    if (!remote) {
        remote = QVT_TRY(anonymous_remote(repository.get(), plan.url));
    }
    return perform_push(context, repository.get(), remote.get(), path, plan);
}

Result<GitPushResult> push(const TransportContext& context, const std::string& path, const std::string& remote_name,
                           const std::string& refspec) {
    const auto repository = QVT_TRY(open_repo(path));
    const auto remote = QVT_TRY(find_remote(repository.get(), remote_name));
    const auto configured_push = QVT_TRY(push_url(remote.get()));
    const std::string fetch = QVT_TRY(fetch_url(remote.get()));
    const GitPreparedPush plan{remote_name, configured_push ? *configured_push : fetch, {refspec}};
    return perform_push(context, repository.get(), remote.get(), path, plan);
}

}  // namespace qvt::git::transport
