// Named remotes read from the configuration, and the libgit2 remotes made from them.
//
// libgit2 1.5 rewrites a remote's URLs by matching every configuration entry against the
// `url.*.insteadof` and `url.*.pushinsteadof` patterns, and keeps the PCRE2 match data of each
// entry that does not match (see `next_config_entry`): `git_remote_lookup`, `git_remote_list`,
// `git_remote_create` and `git_remote_create_anonymous` held some 20 KB per entry of the
// configuration after every call. Here the settings are read by name, the rules are applied by
// the core, and the remote is made with libgit2's rewriting turned off.

#include <git2.h>

#include <algorithm>

#include "git/configuration_sources.hpp"
#include "git/configured_remote.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// A fixed copy, so that several reads for one answer agree even if the configuration changes
// between them. Null means failure, with libgit2's error still set for the caller to turn into a
// result.
ConfigPtr configuration_snapshot(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return nullptr;
    }
    return ConfigPtr(raw);
}

// Every value of `key` in the configuration's order; each checked as a refspec of its direction
// when `refspec` says one.
Result<std::vector<std::string>> config_values(git_config* config, const std::string& key,
                                               std::optional<bool> refspec) {
    git_config_iterator* raw = nullptr;
    const int opened = git_config_multivar_iterator_new(&raw, config, key.c_str(), nullptr);
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(raw);
    // A key that is set nowhere gives an empty list, not an error.
    if (opened == GIT_ENOTFOUND) {
        git_error_clear();
        return std::vector<std::string>();
    }
    if (opened < 0) {
        return std::unexpected(git_error());
    }
    std::vector<std::string> values;
    git_config_entry* entry = nullptr;
    int code = 0;
    while ((code = git_config_next(&entry, iterator.get())) == 0) {
        // A bare key has no text, so it counts as an empty value and keeps its place in the list.
        const char* text = entry->value == nullptr ? "" : entry->value;
        if (refspec) {
            git_refspec* parsed = nullptr;
            // Parsed only to have libgit2 judge it, 1 for fetch and 0 for push; what is returned
            // is the text. One bad refspec fails the whole list.
            if (git_refspec_parse(&parsed, text, *refspec ? 1 : 0) < 0) {
                return std::unexpected(git_error());
            }
            git_refspec_free(parsed);
        }
        values.emplace_back(text);
    }
    // The loop stops at the end and at a failure alike; only this code tells a complete list from
    // a broken-off one.
    if (code != GIT_ITEROVER) {
        return std::unexpected(git_error());
    }
    return values;
}

// `remote.<name>.prune`, else `fetch.prune`, else off.
Result<bool> prune_setting(git_config* config, const std::string& name) {
    // The first key that is set decides, even when it says no: `remote.x.prune` false wins over
    // `fetch.prune` true. A value that is not a boolean is an error and does not fall through to
    // the next key.
    for (const std::string& key : {"remote." + name + ".prune", std::string("fetch.prune")}) {
        int value = 0;
        const int code = git_config_get_bool(&value, config, key.c_str());
        if (code == 0) {
            return value != 0;
        }
        if (code != GIT_ENOTFOUND) {
            return std::unexpected(git_error());
        }
        git_error_clear();
    }
    return false;
}

// Wraps `url_rewritten` for callers that return results. None means no rule matched, which lets
// them choose between another rule and the URL as it stands.
Result<std::optional<std::string>> rewritten(git_config* config, const std::string& url,
                                             bool (*rule)(const ConfigName& name)) {
    std::optional<std::string> out;
    if (url_rewritten(out, config, url, rule) < 0) {
        return std::unexpected(git_error());
    }
    return out;
}

}  // namespace

namespace config_names {

// Compared in lower case, the form in which libgit2 hands out section and key. The subsection is
// the replacement text, so an entry without one is no rule.
bool url_pushinsteadof(const ConfigName& name) {
    return name.section == "url" && name.subsection && name.key == "pushinsteadof";
}

// Either key makes a remote, matching `configured_remote`, which finds one that has only a push
// URL.
bool remote_url(const ConfigName& name) {
    return name.section == "remote" && name.subsection && (name.key == "url" || name.key == "pushurl");
}

}  // namespace config_names

// Finds the rule whose value is the longest prefix of `url` and puts its subsection in place of
// that prefix. The result is a libgit2 code, 0 also when nothing matched; `out` then stays empty.
// `rule` must accept only names with a subsection, because it is dereferenced unchecked.
int url_rewritten(std::optional<std::string>& out, git_config* config, std::string_view url,
                  bool (*rule)(const ConfigName& name)) {
    out.reset();
    git_config_iterator* raw = nullptr;
    if (const int code = git_config_iterator_new(&raw, config); code < 0) {
        return code;
    }
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(raw);
    std::size_t matched = 0;
    git_config_entry* entry = nullptr;
    int code = 0;
    while ((code = next_config_entry(&entry, iterator.get(), rule)) == 0) {
        const std::string_view value = entry->value == nullptr ? std::string_view() : entry->value;
        // With `<=` the earlier of two equally long matches stands, and an empty value never
        // matches, since `matched` starts at 0.
        if (value.size() <= matched || !url.starts_with(value)) {
            continue;
        }
        matched = value.size();
        // With `s:` as the value and `long/` as the subsection, `s:repo` becomes `long/repo`. A
        // longer match found later replaces this result and does not build on it.
        out.emplace(*split_config_name(entry->name).subsection).append(url.substr(value.size()));
    }
    return code == GIT_ITEROVER ? 0 : code;
}

// `out` is filled even on failure, with the original URL or a match found before the error, so the
// code has to be checked before it is used.
int fetch_url_rewritten(std::string& out, git_config* config, std::string_view url) {
    std::optional<std::string> rewritten;
    const int code = url_rewritten(rewritten, config, url, &config_names::url_insteadof);
    out = rewritten ? std::move(*rewritten) : std::string(url);
    return code;
}

Result<std::optional<RemoteConfiguration>> configured_remote(git_repository* repository, const std::string& name) {
    int valid = 0;
    if (git_remote_name_is_valid(&valid, name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    if (valid == 0) {
        // The validity check itself succeeded, so libgit2 has no error to report; one is set by
        // hand for `git_error()` to pick up.
        git_error_set_str(GIT_ERROR_CONFIG, ("'" + name + "' is not a valid remote name.").c_str());
        return std::unexpected(git_error());
    }
    const ConfigPtr config = configuration_snapshot(repository);
    if (!config) {
        return std::unexpected(git_error());
    }
    const std::string prefix = "remote." + name + ".";
    const auto urls = QVT_TRY(config_values(config.get(), prefix + "url", std::nullopt));
    const auto push_urls = QVT_TRY(config_values(config.get(), prefix + "pushurl", std::nullopt));
    // Only a URL of either kind makes a remote: a section with nothing but refspecs or `prune`
    // counts as not configured.
    if (urls.empty() && push_urls.empty()) {
        return std::optional<RemoteConfiguration>();
    }
    // As git reads a remote: its first URL under `insteadOf` is fetched from; a push goes to each
    // push URL under `insteadOf`, else to each URL under a `pushInsteadOf` rule that matches it or
    // else under `insteadOf`.
    const auto fetched = [&](const std::string& url) -> Result<std::string> {
        return QVT_TRY(rewritten(config.get(), url, &config_names::url_insteadof)).value_or(url);
    };
    RemoteConfiguration found;
    found.name = name;
    // An empty first URL leaves `found.url` empty even when later ones are filled;
    // `remote_for_configuration` and `refuse_without_fetch_url` act on that.
    if (!urls.empty() && !urls.front().empty()) {
        found.url = QVT_TRY(fetched(urls.front()));
        // Stays unset when no `pushInsteadOf` rule matches, so that the remote made from this
        // pushes to its fetch URL.
        found.push_url = QVT_TRY(rewritten(config.get(), urls.front(), &config_names::url_pushinsteadof));
    }
    // An explicit push URL replaces whatever the line above derived, and goes through `insteadOf`
    // alone.
    if (!push_urls.empty() && !push_urls.front().empty()) {
        found.push_url = QVT_TRY(fetched(push_urls.front()));
    }
    // Push URLs replace the plain ones as a set: with URLs A and B there are two destinations, but
    // one push URL C added to them leaves C alone.
    for (const std::string& url : push_urls.empty() ? urls : push_urls) {
        if (url.empty()) {
            continue;
        }
        // `pushInsteadOf` is tried only for plain URLs; for explicit push URLs the empty result
        // sends them on to `insteadOf`.
        auto destination = push_urls.empty()
                               ? QVT_TRY(rewritten(config.get(), url, &config_names::url_pushinsteadof))
                               : std::optional<std::string>();
        found.push_destinations.push_back(destination ? std::move(*destination) : QVT_TRY(fetched(url)));
    }
    found.fetch_refspecs = QVT_TRY(config_values(config.get(), prefix + "fetch", true));
    // The list is dropped: the call is there for its check, so that a malformed push refspec fails
    // the lookup.
    QVT_TRY(config_values(config.get(), prefix + "push", false));
    const auto tagopt = QVT_TRY(config_text(config.get(), prefix + "tagopt"));
    // An unset `tagopt` equals neither text, so it leaves `tags` at its default, as does any other
    // value.
    if (tagopt == "--no-tags") {
        found.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    } else if (tagopt == "--tags") {
        found.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
    }
    found.prune = QVT_TRY(prune_setting(config.get(), name));
    return std::optional<RemoteConfiguration>(std::move(found));
}

// For callers that cannot go on without the remote: absence becomes `MissingRemote`, while read
// errors pass through unchanged.
Result<RemoteConfiguration> configured_remote_or_missing(git_repository* repository, const std::string& name) {
    auto found = QVT_TRY(configured_remote(repository, name));
    if (!found) {
        return fail(ErrorCode::MissingRemote, "missing remote '" + name + "'");
    }
    return std::move(*found);
}

Result<RemotePtr> remote_with_urls(git_repository* repository, const std::string& url,
                                   const std::optional<std::string>& push_url) {
    git_remote_create_options options = GIT_REMOTE_CREATE_OPTIONS_INIT;
    options.repository = repository;
    // The URLs arrive already rewritten, so a second pass could apply a rule to another rule's
    // result. Without the second flag libgit2 would add a default fetch refspec that the
    // configuration does not have.
    options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    git_remote* raw = nullptr;
    if (git_remote_create_with_opts(&raw, url.c_str(), &options) < 0) {
        return std::unexpected(git_error());
    }
    RemotePtr remote(raw);
    // Set on this object only; nothing is written to the configuration. `remote` already owns the
    // pointer, so a failure here releases it.
    if (push_url && git_remote_set_instance_pushurl(remote.get(), push_url->c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return remote;
}

Result<RemotePtr> remote_for_configuration(git_repository* repository, const RemoteConfiguration& configured) {
    if (configured.url.empty() && configured.push_url) {
        // A remote with a push URL alone. libgit2 makes a remote without a URL only by its own
        // lookup, whose URL rules keep their match data (over a megabyte a push): the push URL
        // stands for both here, and a fetch or a read of the remote is refused before it connects
        // (`refuse_without_fetch_url`), as libgit2 refuses one.
        return remote_with_urls(repository, *configured.push_url, configured.push_url);
    }
    if (configured.url.empty()) {
        // An empty `url` and no push URL: libgit2's own lookup gives the remote that neither
        // direction can reach.
        git_remote* raw = nullptr;
        if (git_remote_lookup(&raw, repository, configured.name.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        return RemotePtr(raw);
    }
    return remote_with_urls(repository, configured.url, configured.push_url);
}

// True means refused, with the error already set for the caller to return. Callers must ask before
// fetching or reading, because the remote made for such a configuration carries its push URL in
// the fetch position and would connect to it.
bool refuse_without_fetch_url(const RemoteConfiguration& configured) {
    if (!configured.url.empty()) {
        return false;
    }
    git_error_set_str(GIT_ERROR_INVALID, ("malformed remote '" + configured.name + "' - missing fetch URL").c_str());
    return true;
}

Result<RemotePtr> find_remote(git_repository* repository, const std::string& name) {
    return remote_for_configuration(repository, QVT_TRY(configured_remote_or_missing(repository, name)));
}

// Applies the rules to a URL given directly, with no named remote behind it. If no push rule
// matches, `push` is none and both directions use the fetch URL.
Result<RemotePtr> remote_for_url(git_repository* repository, const std::string& url) {
    const ConfigPtr config = configuration_snapshot(repository);
    if (!config) {
        return std::unexpected(git_error());
    }
    const std::string fetch = QVT_TRY(rewritten(config.get(), url, &config_names::url_insteadof)).value_or(url);
    const auto push = QVT_TRY(rewritten(config.get(), url, &config_names::url_pushinsteadof));
    return remote_with_urls(repository, fetch, push);
}

Result<std::optional<std::string>> upstream_fetched_by(git_repository* repository, const RemoteConfiguration& configured,
                                                       const std::string& refspec) {
    git_reference* raw_head = nullptr;
    const int looked_up = git_reference_lookup(&raw_head, repository, "HEAD");
    const ReferencePtr head(raw_head);
    // A detached HEAD names no branch, so it has no upstream. The type is asked only after a
    // successful lookup, as `head` is null otherwise.
    if (looked_up < 0 || git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
        git_error_clear();
        return std::optional<std::string>();
    }
    const std::string branch = git_reference_symbolic_target(head.get());
    if (!branch.starts_with("refs/heads/")) {
        return std::optional<std::string>();
    }
    const ConfigPtr config = configuration_snapshot(repository);
    if (!config) {
        return std::unexpected(git_error());
    }
    // Strips the prefix but keeps later slashes: `refs/heads/a/b` reads `branch.a/b.remote` and
    // `branch.a/b.merge`.
    const std::string section = "branch." + branch.substr(std::string_view("refs/heads/").size()) + ".";
    const auto remote = QVT_TRY(config_text(config.get(), section + "remote"));
    const auto merge = QVT_TRY(config_text(config.get(), section + "merge"));
    // An unset `remote` compares unequal to the name, so it ends here too, as does a branch that
    // follows another remote.
    if (remote != configured.name || !merge) {
        return std::optional<std::string>();
    }
    // The branch's remote-tracking ref, by the first configured refspec that takes its upstream.
    std::optional<std::string> tracking;
    for (const std::string& text : configured.fetch_refspecs) {
        git_refspec* raw = nullptr;
        if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_refspec, git_refspec_free> spec(raw);
        if (git_refspec_src_matches(spec.get(), merge->c_str()) != 0) {
            OwnedBuf out;
            if (git_refspec_transform(out.out(), spec.get(), merge->c_str()) < 0) {
                return std::unexpected(git_error());
            }
            tracking.emplace(out.view());
            // Later refspecs are not looked at, even if they would map the same ref elsewhere.
            break;
        }
    }
    git_refspec* raw = nullptr;
    // A refspec that cannot be parsed gives none rather than an error, unlike a configured one
    // above. It is not parsed at all when no tracking ref was found.
    if (!tracking || git_refspec_parse(&raw, refspec.c_str(), 1) < 0) {
        git_error_clear();
        return std::optional<std::string>();
    }
    const Libgit2Ptr<git_refspec, git_refspec_free> spec(raw);
    if (git_refspec_dst_matches(spec.get(), tracking->c_str()) == 0) {
        return std::optional<std::string>();
    }
    OwnedBuf source;
    // Runs the refspec backwards, from the local side to the remote one; the match just tested is
    // what makes this possible.
    if (git_refspec_rtransform(source.out(), spec.get(), tracking->c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<std::string>(std::string(source.view()));
}

Result<std::vector<std::string>> remote_names(git_repository* repository) {
    const ConfigPtr config = configuration_snapshot(repository);
    if (!config) {
        return std::unexpected(git_error());
    }
    git_config_iterator* raw = nullptr;
    if (git_config_iterator_new(&raw, config.get()) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(raw);
    std::vector<std::string> names;
    git_config_entry* entry = nullptr;
    int code = 0;
    while ((code = next_config_entry(&entry, iterator.get(), &config_names::remote_url)) == 0) {
        // Copied at once, because the entry belongs to the iterator and changes with the next
        // step. The filter accepts only names with a subsection, so there is one to take.
        names.emplace_back(*split_config_name(entry->name).subsection);
    }
    if (code != GIT_ITEROVER) {
        return std::unexpected(git_error());
    }
    // In byte order, each once, as `git_remote_list` gives them.
    std::sort(names.begin(), names.end());
    // `std::unique` drops only neighbouring repeats, so it needs the sort before it. A remote with
    // both `url` and `pushurl`, or with several URLs, was collected once for each.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace qvt::git
