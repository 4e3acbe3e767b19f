#pragma once

// The modes git gives what it creates in a repository, under the process's file-creation mask and
// the repository's `core.sharedRepository`, as git reads the setting: one rule that every file and
// directory the core creates in a Git directory, in `.qvt` and in `qvt.conf` consults.
//
//   const SharedRepository shared = parse_shared_repository(value).value_or(SharedRepository{});
//   ::mkdir(path, 0777);                     // then
//   give_shared_mode(path, shared);          // what git's adjust_shared_perm does after it

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qvt::filesystem {

// `core.sharedRepository` as git reads it: 0 for `umask`/`false` (the mask alone), a positive set
// of bits added (`group`/`true` 0660, `all`/`world`/`everybody` 0664), or the negated bits of an
// octal mode that replaces the permission bits.
struct SharedRepository {
    int permission = 0;
    [[nodiscard]] bool shared() const { return permission != 0; }
};

// The setting of `value` (none: unset); nullopt for an octal mode that leaves the owner without
// read and write, which git refuses.
[[nodiscard]] std::optional<SharedRepository> parse_shared_repository(std::optional<std::string_view> value);

// The mode git leaves on an object it created with mode `created` (type and permission bits, as the
// system gave them) in a repository shared as `shared`: a shared directory also gets the execute
// bits of its read bits and, where the group is given any, the set-group-id bit, so that what is
// made in it keeps its group.
[[nodiscard]] mode_t shared_mode(mode_t created, SharedRepository shared);

// Gives `path` (a link is not followed) the mode `shared_mode` says, when it is another and the
// repository is shared; 0 or the errno of the failed call.
[[nodiscard]] int give_shared_mode(const std::string& path, SharedRepository shared);
// The same for an open descriptor.
[[nodiscard]] int give_shared_mode(int fd, SharedRepository shared);

// Which sharing a new object at a path follows. The native service asks the rule set here for each
// directory and file it creates (a `.qvt` of a workspace follows its root repository's setting); the
// layer that reads Git's configuration sets it once. Without a rule nothing is shared.
using SharingRule = SharedRepository (*)(const std::string& path);
void set_sharing_rule(SharingRule rule);
// The sharing of a new object `name` in the open directory `dir_fd`, by the rule.
[[nodiscard]] SharedRepository sharing_at(int dir_fd, const std::string& name);

// Mode bits and owner of an object, as a permission error shows them ("mode 2700, owner uid 1001,
// group gid 1002").
[[nodiscard]] std::string shown_mode_and_owner(mode_t mode, uid_t owner, gid_t group);

}  // namespace qvt::filesystem
