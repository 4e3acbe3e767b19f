// The configuration of an opened repository from git's sources, in git's order; the levels
// libgit2 1.5 does not read (the worktree's file, the environment's values) held in memory.

#include "git/configuration_sources.hpp"

#include <git2/sys/config.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::ModelError;

namespace {

// Above the repository's own file, in git's order; libgit2 knows no level of either.
constexpr auto worktree_level = static_cast<git_config_level_t>(GIT_CONFIG_LEVEL_APP);
// One above the worktree level: libgit2 asks its levels from the highest down, so a key set in
// both places is answered from the command line's entries.
constexpr auto command_level = static_cast<git_config_level_t>(GIT_CONFIG_LEVEL_APP + 1);

// One setting copied out of its source, so that it stays valid after the file, iterator or
// variable it came from is gone. `name` has to be in canonical form, because lookups compare it
// byte for byte.
struct StoredEntry {
    std::string name;
    std::optional<std::string> value;  // none: a key given without `=`, true as a boolean
    // Carried over from entries read from a file; entries taken from the environment have 0.
    unsigned include_depth = 0;
};
using StoredEntries = std::shared_ptr<const std::vector<StoredEntry>>;

// A read-only backend over entries in memory, in the order given.
struct MemoryState {
    // Shared and immutable: the backend, its snapshots and its running iterators hold the same
    // list, and the last of them to go frees it.
    StoredEntries entries;
    // Only a starting value; `memory_open` replaces it with the level libgit2 opens the backend
    // at.
    git_config_level_t level = GIT_CONFIG_LEVEL_APP;
};
struct MemoryBackend {
    git_config_backend parent;  // first: libgit2 hands back a pointer to it
    // Owned by the backend and deleted in its `free` callback.
    MemoryState* state;
};
struct MemoryIterator {
    git_config_iterator parent;  // first, as above
    // The iterator's own reference to the list.
    StoredEntries entries;
    std::size_t next;
    // Storage for the entry last handed out. The next step overwrites it, so a caller that keeps
    // an entry has to copy it first.
    git_config_entry current;
};
// An entry handed out by `get`, which the caller frees.
struct HandedEntry {
    // Its `name` and `value` point into `stored` beside it, so the two must live and die in one
    // allocation.
    git_config_entry entry;
    StoredEntry stored;
};

// The cast holds only while `parent` is the first member of `MemoryBackend`.
MemoryState& state_of(git_config_backend* backend) { return *reinterpret_cast<MemoryBackend*>(backend)->state; }

// Borrows the strings of `stored` rather than copying them, so the result is good only while
// `stored` lives unchanged. A bare key becomes a null value, which libgit2 reads as true when
// asked for a boolean.
git_config_entry view_of(const StoredEntry& stored, git_config_level_t level) {
    git_config_entry entry{};
    entry.name = stored.name.c_str();
    entry.value = stored.value ? stored.value->c_str() : nullptr;
    entry.include_depth = stored.include_depth;
    entry.level = level;
    return entry;
}

// The shared end of the write callbacks: sets libgit2's error text, so that the caller's
// `git_error()` has something to report, and returns the generic failure code.
int refuse_write(const char* key) {
    git_error_set(GIT_ERROR_CONFIG, "cannot set '%s': the environment's and the worktree's configuration are read-only",
                  key);
    return GIT_ERROR;
}

git_config_backend* memory_backend(StoredEntries entries);

// Nothing is read here, as the entries are already in memory; only the level is noted, for
// `view_of` to stamp on each entry handed out.
int memory_open(git_config_backend* backend, git_config_level_t level, const git_repository*) {
    state_of(backend).level = level;
    return 0;
}

int memory_get(git_config_backend* backend, const char* key, git_config_entry** out) {
    const MemoryState& state = state_of(backend);
    // The last value of a key is its value, as in a file.
    for (auto at = state.entries->rbegin(); at != state.entries->rend(); ++at) {
        // An exact comparison: an entry stored as `Core.Bare` would not be found under
        // `core.bare`, which is why `canonical_key` runs before entries from the environment are
        // stored.
        if (at->name != key) {
            continue;
        }
        // The caller gets its own copy, which stays valid however long it is kept, even past the
        // backend.
        auto* handed = new HandedEntry{{}, *at};
        // The view is taken of the copy and only once the copy is in its final place: taken of
        // `*at`, its pointers would depend on the backend's list.
        handed->entry = view_of(handed->stored, state.level);
        // `free` receives only the inner entry, so the payload leads it back to the whole
        // allocation.
        handed->entry.payload = handed;
        handed->entry.free = [](git_config_entry* entry) { delete static_cast<HandedEntry*>(entry->payload); };
        *out = &handed->entry;
        return 0;
    }
    // Not found is an ordinary answer here: libgit2 goes on to the next lower level when it gets
    // this code.
    git_error_set(GIT_ERROR_CONFIG, "config value '%s' was not found", key);
    return GIT_ENOTFOUND;
}

int memory_iterator(git_config_iterator** out, git_config_backend* backend) {
    auto* iterator = new MemoryIterator{{}, state_of(backend).entries, 0, {}};
    // `next` reads the level through this pointer, so the backend has to outlive the iterator even
    // though the entries would survive without it.
    iterator->parent.backend = backend;
    iterator->parent.next = [](git_config_entry** entry, git_config_iterator* base) {
        auto* self = reinterpret_cast<MemoryIterator*>(base);
        // The cast gives both returns of the lambda the type int; with the bare enumerator its
        // return type could not be deduced.
        if (self->next >= self->entries->size()) {
            return static_cast<int>(GIT_ITEROVER);
        }
        // Every entry is handed out in stored order, repeated keys included, so a key with several
        // values shows all of them here while `memory_get` gives only the last.
        self->current = view_of((*self->entries)[self->next++], state_of(base->backend).level);
        *entry = &self->current;
        return 0;
    };
    iterator->parent.free = [](git_config_iterator* base) { delete reinterpret_cast<MemoryIterator*>(base); };
    *out = &iterator->parent;
    return 0;
}

// Builds a backend the caller owns until a configuration accepts it; after that libgit2 releases
// it through `free`. The callbacks capture nothing, which is what lets them convert to the plain
// function pointers libgit2 stores.
git_config_backend* memory_backend(StoredEntries entries) {
    auto* backend = new MemoryBackend{{}, new MemoryState{std::move(entries)}};
    // Has to come before the assignments below, since it resets the whole structure to defaults.
    git_config_init_backend(&backend->parent, GIT_CONFIG_BACKEND_VERSION);
    // Makes libgit2 pass over this backend when it picks where a write goes, so the write lands in
    // the repository's own file. The refusing callbacks below answer a write that is sent here
    // directly.
    backend->parent.readonly = 1;
    backend->parent.open = memory_open;
    backend->parent.get = memory_get;
    backend->parent.set = [](git_config_backend*, const char* key, const char*) { return refuse_write(key); };
    backend->parent.set_multivar = [](git_config_backend*, const char* key, const char*, const char*) {
        return refuse_write(key);
    };
    backend->parent.del = [](git_config_backend*, const char* key) { return refuse_write(key); };
    backend->parent.del_multivar = [](git_config_backend*, const char* key, const char*) { return refuse_write(key); };
    backend->parent.iterator = memory_iterator;
    // A snapshot is a second backend over the same list. As the list is never changed, sharing it
    // gives the fixed view a snapshot promises without copying an entry.
    backend->parent.snapshot = [](git_config_backend** out, git_config_backend* from) {
        *out = memory_backend(state_of(from).entries);
        return 0;
    };
    // Locking prepares a write, so it is refused like one; `unlock` then has nothing to undo.
    backend->parent.lock = [](git_config_backend*) { return refuse_write("lock"); };
    backend->parent.unlock = [](git_config_backend*, int) { return 0; };
    // The state goes first, while the backend that points to it still exists. The entries go with
    // it unless a snapshot or an iterator still holds them.
    backend->parent.free = [](git_config_backend* base) {
        auto* self = reinterpret_cast<MemoryBackend*>(base);
        delete self->state;
        delete self;
    };
    return &backend->parent;
}

// `entries` at `level` of `config`, in place of whatever stood there.
Result<void> put_level(git_config* config, git_repository* repository, git_config_level_t level,
                       std::vector<StoredEntry> entries) {
    git_config_backend* backend = memory_backend(std::make_shared<const std::vector<StoredEntry>>(std::move(entries)));
    // The final 1 forces replacement: without it libgit2 refuses a level that is already present.
    // An empty list put in this way therefore silences a level.
    if (git_config_add_backend(config, backend, level, repository, 1) < 0) {
        // The configuration takes ownership only on success, so a refused backend is released
        // here.
        backend->free(backend);
        return std::unexpected(git_error());
    }
    return {};
}

// Null means unset, which callers keep apart from set but empty. The text belongs to the
// environment and is copied where it has to last.
const char* variable(const char* name) { return std::getenv(name); }

ModelError command_line_refusal(const std::string& reason) {
    return ModelError(ErrorCode::GitCommandFailed, reason + "; unable to parse command-line config");
}

}  // namespace

// Turns libgit2's "not found" into an empty optional, so callers can tell a missing key from a
// failed read, which stays an error.
Result<std::optional<std::string>> config_text(git_config* config, const std::string& key) {
    OwnedBuf value;
    const int code = git_config_get_string_buf(value.out(), config, key.c_str());
    if (code == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<std::string>(std::string(value.view()));
}

Result<bool> environment_bool(const char* name, bool when_unset) {
    const char* text = variable(name);
    // Unset and empty differ: unset takes the caller's default, empty is false whatever that
    // default is.
    if (text == nullptr) {
        return when_unset;
    }
    if (*text == '\0') {
        return false;
    }
    // Lowercased so that `TRUE` and `Yes` count too; the original text is kept for the number and
    // for the message.
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "false" || lowered == "no" || lowered == "off") return false;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // The whole text has to be a number: `0` and `00` give false, `-1` gives true, and `2x` stops
    // at the `x` and falls through to the refusal.
    if (end != text && *end == '\0') return number != 0;
    return std::unexpected(ModelError(ErrorCode::GitCommandFailed,
                                      "bad boolean config value '" + std::string(text) + "' for '" + name + "'"));
}

namespace {

// A key as git canonicalises it: section and variable name lowercased, the subsection as written.
Result<std::string> canonical_key(std::string_view key) {
    if (key.empty()) {
        return std::unexpected(command_line_refusal("empty config key"));
    }
    // First and last dot differ when there is a subsection, which may hold dots itself. In
    // `Remote.My.Fork.URL` they are at 6 and 14, so `My.Fork` is left alone and the result is
    // `remote.My.Fork.url`.
    const std::size_t first = key.find('.');
    const std::size_t last = key.rfind('.');
    // Refuses both `.name` and `name`. It also assures the code below that `last` is a real
    // position, since a key with a first dot has a last one.
    if (first == 0 || first == std::string_view::npos) {
        return std::unexpected(command_line_refusal("key does not contain a section: " + std::string(key)));
    }
    // Catches `core.`; past this check `last + 1` is a valid index, which the letter test further
    // down relies on.
    if (last + 1 == key.size()) {
        return std::unexpected(command_line_refusal("key does not contain variable name: " + std::string(key)));
    }
    std::string canonical(key);
    const auto lower = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
            canonical[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(canonical[at])));
        }
    };
    lower(0, first);
    lower(last + 1, canonical.size());
    // A variable name has to begin with a letter, so `core.1x` is refused; its other characters
    // are not examined.
    if (!std::isalpha(static_cast<unsigned char>(canonical[last + 1]))) {
        return std::unexpected(command_line_refusal("invalid key: " + std::string(key)));
    }
    return canonical;
}

// The key is canonicalised before anything is appended, so a refused key leaves `out` as it was.
// No value means a bare key, which is not the same as an empty value.
Result<void> add_pair(std::vector<StoredEntry>& out, std::string_view key, std::optional<std::string> value) {
    out.push_back(StoredEntry{QVT_TRY(canonical_key(key)), std::move(value), 0});
    return {};
}

// One single-quoted word of `text` from `at` (git's `sq_dequote_step`): `'\''` and `'\!'` go on
// the word; `at` is left after it. None when `text` does not hold one there.
std::optional<std::string> dequoted_word(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '\'') {
        return std::nullopt;
    }
    std::string word;
    ++at;
    for (;;) {
        if (at >= text.size()) {
            return std::nullopt;  // no closing quote
        }
        // `at` moves past the character as it is read, so after a quote it already stands on
        // whatever follows that quote.
        const char c = text[at++];
        if (c != '\'') {
            word.push_back(c);
            continue;
        }
        // A quote ends the word unless a backslash, a quote or `!`, and a reopening quote follow.
        // In `'it'\''s'` the quote after `it` is followed by `\''`: one quote is added, `at` moves
        // on by 3, and reading resumes at `s`, giving `it's`.
        if (at + 2 < text.size() && text[at] == '\\' && (text[at + 1] == '\'' || text[at + 1] == '!') &&
            text[at + 2] == '\'') {
            word.push_back(text[at + 1]);
            at += 3;
            continue;
        }
        // What follows the word is not judged here; the caller checks that it is a separator or
        // `=`.
        return word;
    }
}

// The cast matters: `std::isspace` is undefined for negative values, which a plain `char` may hold
// for bytes beyond ASCII.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// `GIT_CONFIG_PARAMETERS` as git reads it: `'key'='value'`, `'key'=` (a bare key, true) or the
// older `'key=value'`, separated by white space.
Result<void> parameters_entries(std::vector<StoredEntry>& out, std::string_view text) {
    const auto bogus = [] { return std::unexpected(command_line_refusal("bogus format in GIT_CONFIG_PARAMETERS")); };
    std::size_t at = 0;
    while (at < text.size()) {
        // White space is skipped only after an item, so each round has to start right on a quote.
        std::optional<std::string> key = dequoted_word(text, at);
        if (!key) {
            return bogus();
        }
        if (at >= text.size() || is_space(text[at])) {
            // The older form is split at its first `=`: `'user.name=a=b'` gives the key
            // `user.name` and the value `a=b`. With no `=` at all the word is a bare key.
            const std::size_t equals = key->find('=');
            if (equals == std::string::npos) {
                QVT_TRY(add_pair(out, *key, std::nullopt));
            } else {
                QVT_TRY(add_pair(out, std::string_view(*key).substr(0, equals), key->substr(equals + 1)));
            }
        } else if (text[at] == '=') {
            // In the newer form the quotes already divide key from value, so a `=` inside the key,
            // as a URL subsection may have, stays part of it.
            ++at;
            if (at < text.size() && text[at] == '\'') {
                std::optional<std::string> value = dequoted_word(text, at);
                // The closing quote has to end the item: `'a.b'='c'd` is refused rather than read
                // as `c` with a remainder.
                if (!value || (at < text.size() && !is_space(text[at]))) {
                    return bogus();
                }
                QVT_TRY(add_pair(out, *key, std::move(value)));
            } else if (at >= text.size() || is_space(text[at])) {
                QVT_TRY(add_pair(out, *key, std::nullopt));
            } else {
                return bogus();
            }
        } else {
            return bogus();
        }
        while (at < text.size() && is_space(text[at])) ++at;
    }
    return {};
}

// The command level: `GIT_CONFIG_COUNT` pairs first, then `GIT_CONFIG_PARAMETERS`, as git
// reads them.
Result<std::vector<StoredEntry>> command_entries() {
    // Order decides here: `memory_get` searches from the back, so of two entries with one key the
    // later one added wins.
    std::vector<StoredEntry> entries;
    if (const char* count_text = variable("GIT_CONFIG_COUNT")) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(count_text, &end, 10);
        // Text after the digits, as in `2x`, is refused. An empty variable leaves nothing after
        // the number and counts as 0, so no pairs are read.
        if (*end != '\0') {
            return std::unexpected(command_line_refusal("bogus count in GIT_CONFIG_COUNT"));
        }
        if (count > INT_MAX) {
            return std::unexpected(command_line_refusal("too many entries in GIT_CONFIG_COUNT"));
        }
        // Pairs are numbered from 0 and must have no gaps: a count of 2 needs keys and values 0
        // and 1, and one that is unset fails the whole read.
        for (unsigned long index = 0; index < count; ++index) {
            const std::string key_name = "GIT_CONFIG_KEY_" + std::to_string(index);
            const std::string value_name = "GIT_CONFIG_VALUE_" + std::to_string(index);
            const char* key = variable(key_name.c_str());
            if (key == nullptr) {
                return std::unexpected(command_line_refusal("missing config key " + key_name));
            }
            const char* value = variable(value_name.c_str());
            if (value == nullptr) {
                return std::unexpected(command_line_refusal("missing config value " + value_name));
            }
            // A value set to nothing is stored as an empty string, not as a bare key.
            QVT_TRY(add_pair(entries, key, std::string(value)));
        }
    }
    if (const char* parameters = variable("GIT_CONFIG_PARAMETERS")) {
        QVT_TRY(parameters_entries(entries, parameters));
    }
    return entries;
}

// Every entry of the file at `path` (its includes followed); none when it is not there.
Result<std::vector<StoredEntry>> file_entries(const std::string& path) {
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, path.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr file(raw);
    git_config_iterator* iterator_raw = nullptr;
    if (git_config_iterator_new(&iterator_raw, file.get()) < 0) {
        return std::unexpected(git_error());
    }
    // Declared after `file`, so it is destroyed first, while the configuration it walks still
    // exists.
    const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(iterator_raw);
    std::vector<StoredEntry> entries;
    git_config_entry* entry = nullptr;
    for (;;) {
        const int code = git_config_next(&entry, iterator.get());
        if (code == GIT_ITEROVER) {
            break;
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        // libgit2 lends the entry only until the next step, so its strings are copied. A null
        // value stays "none", so that a bare key in the file still reads as true from memory.
        entries.push_back(StoredEntry{entry->name, entry->value ? std::optional<std::string>(entry->value) : std::nullopt,
                                      entry->include_depth});
    }
    return entries;
}

// Whether the repository's own file turns the worktree's file on (git reads the extension there only).
Result<bool> worktree_config_enabled(git_config* config) {
    git_config* raw = nullptr;
    // Opens the repository's level alone, so the same setting in a global or system file has no
    // effect here.
    const int opened = git_config_open_level(&raw, config, GIT_CONFIG_LEVEL_LOCAL);
    if (opened == GIT_ENOTFOUND) {
        // Absence is a normal answer, so the error text libgit2 left behind is cleared lest a
        // later failure report it.
        git_error_clear();
        return false;
    }
    if (opened < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr local(raw);
    int enabled = 0;
    const int code = git_config_get_bool(&enabled, local.get(), "extensions.worktreeconfig");
    if (code == GIT_ENOTFOUND) {
        git_error_clear();
        return false;
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return enabled != 0;
}

// The system, global and command levels, in place in `config`; the files read added to `files`.
Result<void> put_shared_levels(git_config* config, git_repository* repository, std::vector<StoredEntry> command,
                               std::vector<std::string>& files) {
    // Three cases: switched off, both machine-wide levels become empty; a named file replaces the
    // system level; with neither variable set, what libgit2 found for itself stays. The switch is
    // tested first, so it wins over a named file.
    if (QVT_TRY(environment_bool("GIT_CONFIG_NOSYSTEM", false))) {
        QVT_TRY(put_level(config, repository, GIT_CONFIG_LEVEL_SYSTEM, {}));
        QVT_TRY(put_level(config, repository, GIT_CONFIG_LEVEL_PROGRAMDATA, {}));
    } else if (const char* system = variable("GIT_CONFIG_SYSTEM")) {
        // Set but empty means no system file at all, unlike unset.
        if (*system == '\0') {
            QVT_TRY(put_level(config, repository, GIT_CONFIG_LEVEL_SYSTEM, {}));
        } else {
            if (git_config_add_file_ondisk(config, system, GIT_CONFIG_LEVEL_SYSTEM, repository, 1) < 0) {
                return std::unexpected(git_error());
            }
            // Noted even if the file does not exist, since its later appearance would change the
            // configuration.
            files.emplace_back(system);
        }
    }
    if (const char* global = variable("GIT_CONFIG_GLOBAL")) {
        // The one global file, in place of HOME's and XDG's.
        QVT_TRY(put_level(config, repository, GIT_CONFIG_LEVEL_XDG, {}));
        if (*global == '\0') {
            QVT_TRY(put_level(config, repository, GIT_CONFIG_LEVEL_GLOBAL, {}));
        } else {
            if (git_config_add_file_ondisk(config, global, GIT_CONFIG_LEVEL_GLOBAL, repository, 1) < 0) {
                return std::unexpected(git_error());
            }
            files.emplace_back(global);
        }
    }
    // Without command entries no such level is added.
    if (!command.empty()) {
        QVT_TRY(put_level(config, repository, command_level, std::move(command)));
    }
    return {};
}

}  // namespace

std::string configuration_environment() {
    std::string seen;
    // Each variable is written as its name, `=` and value if it is set, then a zero byte. Unset
    // and empty thus differ, and as no environment value can hold a zero byte, two different
    // settings cannot run together into the same text.
    const auto add = [&](const std::string& name) {
        seen += name;
        if (const char* value = variable(name.c_str())) {
            seen += '=';
            seen += value;
        }
        seen += '\0';
    };
    for (const char* name : {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_PARAMETERS",
                             "GIT_CONFIG_COUNT"}) {
        add(name);
    }
    if (const char* count_text = variable("GIT_CONFIG_COUNT")) {
        // Read leniently, as this text only records the environment; refusing a malformed count is
        // left to `command_entries`.
        const unsigned long count = std::strtoul(count_text, nullptr, 10);
        for (unsigned long index = 0; index < count && index <= INT_MAX; ++index) {
            add("GIT_CONFIG_KEY_" + std::to_string(index));
            add("GIT_CONFIG_VALUE_" + std::to_string(index));
        }
    }
    return seen;
}

Result<ConfigurationSources> read_configuration_as_git(git_repository* repository) {
    ConfigurationSources sources;
    // Taken before any source is read, so the record describes the values this reading starts
    // from.
    sources.environment = configuration_environment();
    // Parsed before the configuration is touched, so a malformed variable fails with the
    // repository's levels still unchanged.
    std::vector<StoredEntry> command = QVT_TRY(command_entries());
    git_config* raw = nullptr;
    // Gives a counted reference to the configuration object the repository itself uses, so the
    // levels put in below show in its later reads; `config` drops only the reference.
    if (git_repository_config(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    if (QVT_TRY(worktree_config_enabled(config.get()))) {
        // `git_repository_path` ends in a slash, and for a linked work tree it is that tree's own
        // directory under `worktrees`, so each tree gets its own file.
        const std::string file = std::string(git_repository_path(repository)) + "config.worktree";
        std::vector<StoredEntry> entries = QVT_TRY(file_entries(file));
        QVT_TRY(put_level(config.get(), repository, worktree_level, std::move(entries)));
    }
    // Coming after the worktree level does not weaken it or strengthen these: precedence follows
    // the level numbers, not the order of adding.
    QVT_TRY(put_shared_levels(config.get(), repository, std::move(command), sources.files));
    return sources;
}

Result<void> read_default_configuration_as_git(git_config* config) {
    // Filled by the shared helper and then dropped, as this caller has no record to keep them in.
    std::vector<std::string> files;
    std::vector<StoredEntry> command = QVT_TRY(command_entries());
    return put_shared_levels(config, nullptr, std::move(command), files);
}

}  // namespace qvt::git
