/*
 * Records how many entries chosen reference logs hold, so that entries added later can be told
 * apart and given another signature, and rewords messages across a repository's logs. A stamp is
 * taken before an operation, and `of` does the counting for each way of making one; afterwards
 * `sign_added` reads the logs again and rewrites what lies above the recorded counts. A stamp made
 * for a prefix also takes in references that appeared in between. Both rewrites change a log in
 * memory, dropping entries from the newest end and appending them again, then write it once.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

// A log that does not exist reads as empty.
Result<ReflogPtr> read_log(git_repository* repository, const std::string& name) {
    git_reflog* raw = nullptr;
    if (git_reflog_read(&raw, repository, name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return ReflogPtr(raw);
}

// Owns a copy of the message, because dropping an entry from the log frees its text. The flag
// keeps a missing message apart from an empty one, so that null goes back as null.
struct Entry {
    git_oid id;
    std::string message;
    bool has_message = false;
};

// An empty prefix keeps every name, which `reword_ref_logs` relies on. HEAD is not among them,
// since libgit2 walks only what lies under `refs/`.
Result<std::vector<std::string>> names_under(git_repository* repository, const std::string& prefix) {
    std::vector<std::string> names;
    // libgit2 takes a plain C callback, so the lambda captures nothing and reaches the vector
    // through the payload; returning 0 lets the walk go on.
    const auto collect = [](const char* name, void* payload) -> int {
        static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
        return 0;
    };
    if (git_reference_foreach_name(repository, collect, &names) < 0) {
        return std::unexpected(git_error());
    }
    std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
    return names;
}

}  // namespace

Result<ReflogStamp> ReflogStamp::of_head(git_repository* repository, std::vector<std::string> more) {
    const GitHeadState head = QVT_TRY(repo_head(repository));
    std::vector<std::string> names{"HEAD"};
    // A commit made on a branch is logged under both HEAD and the branch, so both are counted.
    if (!head.detached && head.branch) {
        names.push_back("refs/heads/" + *head.branch);
    }
    for (std::string& name : more) {
        names.push_back(std::move(name));
    }
    return of(repository, std::move(names));
}

Result<ReflogStamp> ReflogStamp::of(git_repository* repository, std::vector<std::string> names) {
    ReflogStamp stamp;
    for (std::string& name : names) {
        // A name given twice is counted once; a second pair would make `sign_added` rewrite the
        // same log again.
        if (std::any_of(stamp.counts_.begin(), stamp.counts_.end(), [&](const auto& known) { return known.first == name; })) {
            continue;
        }
        const ReflogPtr log = QVT_TRY(read_log(repository, name));
        stamp.counts_.emplace_back(std::move(name), git_reflog_entrycount(log.get()));
    }
    return stamp;
}

Result<ReflogStamp> ReflogStamp::under(git_repository* repository, std::string prefix) {
    std::vector<std::string> names = QVT_TRY(names_under(repository, prefix));
    ReflogStamp stamp = QVT_TRY(of(repository, std::move(names)));
    stamp.prefix_ = std::move(prefix);
    return stamp;
}

// Gives the entries added since the stamp one signature, made for `signed_at_ms`, and keeps their
// ids and messages. Logs are written one by one, so after a failure those already written stay
// changed.
Result<void> ReflogStamp::sign_added(git_repository* repository, std::int64_t signed_at_ms) const {
    const SignaturePtr signature = QVT_TRY(merge_signature_at(repository, signed_at_ms));
    std::vector<std::pair<std::string, std::size_t>> counts = counts_;
    if (prefix_) {
        // A reference the call created had no log before it.
        for (std::string& name : QVT_TRY(names_under(repository, *prefix_))) {
            if (std::none_of(counts.begin(), counts.end(), [&](const auto& known) { return known.first == name; })) {
                counts.emplace_back(std::move(name), 0);
            }
        }
    }
    for (const auto& [name, before] : counts) {
        const ReflogPtr log = QVT_TRY(read_log(repository, name));
        const std::size_t count = git_reflog_entrycount(log.get());
        // A log that did not grow, or that is now shorter than it was, has nothing to sign; this
        // also keeps the subtraction below from wrapping.
        if (count <= before) {
            continue;
        }
        // Index 0 is the newest entry: the added ones are dropped newest first and appended
        // again oldest first, so each keeps its place and its predecessor's id.
        std::vector<Entry> added;
        // With 5 entries now and 3 before, this visits index 1 and then 0, so `added` runs from
        // older to newer.
        for (std::size_t index = count - before; index-- > 0;) {
            const git_reflog_entry* entry = git_reflog_entry_byindex(log.get(), index);
            const char* message = git_reflog_entry_message(entry);
            added.push_back(Entry{*git_reflog_entry_id_new(entry), message == nullptr ? std::string() : message,
                                  message != nullptr});
        }
        for (std::size_t dropped = 0; dropped < added.size(); ++dropped) {
            if (git_reflog_drop(log.get(), 0, 0) < 0) {
                return std::unexpected(git_error());
            }
        }
        for (const Entry& entry : added) {
            if (git_reflog_append(log.get(), &entry.id, signature.get(),
                                  entry.has_message ? entry.message.c_str() : nullptr) < 0) {
                return std::unexpected(git_error());
            }
        }
        // Until this write the drops and appends exist only in the log held in memory.
        if (git_reflog_write(log.get()) < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

// Passes each logged message through `reword`. The function is called once in the search and again
// in the rewrite, so it must give the same answer for the same text.
Result<void> reword_ref_logs(git_repository* repository,
                             const std::function<std::string(const std::string&)>& reword) {
    std::vector<std::string> names = QVT_TRY(names_under(repository, ""));
    names.insert(names.begin(), "HEAD");
    for (const std::string& name : names) {
        const ReflogPtr log = QVT_TRY(read_log(repository, name));
        const std::size_t count = git_reflog_entrycount(log.get());
        // Index 0 is the newest entry; from the oldest one reworded on, every entry is dropped and
        // appended again, so that each keeps its place and its predecessor's id.
        std::optional<std::size_t> oldest;
        // Searches from the oldest entry up. If index 2 of 4 is the first to change, entries 2, 1
        // and 0 are rewritten and entry 3 is left alone.
        for (std::size_t index = count; index-- > 0;) {
            const char* message = git_reflog_entry_message(git_reflog_entry_byindex(log.get(), index));
            if (message != nullptr && reword(message) != message) {
                oldest = index;
                break;
            }
        }
        if (!oldest) {
            continue;
        }
        // Unlike `Entry`, this keeps the committer too, because rewording must not change who made
        // an entry or when. It is duplicated since the drop below frees the original.
        struct Kept {
            git_oid id;
            SignaturePtr committer;
            std::optional<std::string> message;
        };
        std::vector<Kept> kept;
        for (std::size_t index = *oldest + 1; index-- > 0;) {
            const git_reflog_entry* entry = git_reflog_entry_byindex(log.get(), index);
            git_signature* committer = nullptr;
            if (git_signature_dup(&committer, git_reflog_entry_committer(entry)) < 0) {
                return std::unexpected(git_error());
            }
            const char* message = git_reflog_entry_message(entry);
            kept.push_back(Kept{*git_reflog_entry_id_new(entry), SignaturePtr(committer),
                                message == nullptr ? std::nullopt : std::optional<std::string>(reword(message))});
        }
        for (std::size_t dropped = 0; dropped < kept.size(); ++dropped) {
            if (git_reflog_drop(log.get(), 0, 0) < 0) {
                return std::unexpected(git_error());
            }
        }
        for (const Kept& entry : kept) {
            if (git_reflog_append(log.get(), &entry.id, entry.committer.get(),
                                  entry.message ? entry.message->c_str() : nullptr) < 0) {
                return std::unexpected(git_error());
            }
        }
        if (git_reflog_write(log.get()) < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

}  // namespace qvt::git
