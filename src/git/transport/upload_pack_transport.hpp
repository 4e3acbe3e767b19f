#pragma once

// A repository on this machine reached through git's own `upload-pack`, as git's fetch and
// clone reach it. libgit2's local transport reads every ref of the other repository and fails
// the whole call on the first name it refuses ("the given reference name '…' is not valid");
// `upload-pack` leaves such refs out of what it offers, or offers them under no object, and
// libgit2's smart protocol then skips them as git's fetch does. The clone and listing of a local
// remote fall back to this transport when libgit2's refuses a ref name. A fetch from a local
// remote always takes it: libgit2's local transport packs every object it sends anew, looking
// for deltas among them all, and holds what it packs, where `upload-pack` sends what is packed
// as it is; over it a fetch costs what git's own fetch costs, growing as the data does.

#include <git2.h>

#include <string>
#include <vector>

namespace qvt::git::transport {

// Whether the last libgit2 failure of this thread is its refusal of a ref name it read.
[[nodiscard]] bool refused_ref_name();

// Whether the URL names a repository on this machine (a "file://" URL or a path, which need not
// exist; not ssh's "host:path"), which libgit2 reaches through its local transport. A relative
// path is read against the fetching repository's top directory, as `git -C <it> fetch` reads it.
[[nodiscard]] bool local_transport_url(const std::string& url);
// The directory `git -C <repository>` runs in: the top of its work tree, a bare one's own directory.
[[nodiscard]] std::string repository_top(git_repository* repository);
// `url` as git reaches it from `repository`: a relative path joined to the repository's top; any
// other URL, or without a repository, as given.
[[nodiscard]] std::string url_from_top(git_repository* repository, const std::string& url);

// Whether git takes `name` for a ref name; libgit2's check is git's `check-ref-format`.
[[nodiscard]] bool git_takes_ref_name(const char* name);
// Appends to `into` every name of the advertisement git refuses, each once.
void note_refused_ref_names(git_remote* remote, std::vector<std::string>& into);

// A `git_transport_cb` for the remote callbacks; `param` is the operation's
// `transport_support::CallbackPayload`, whose `skipped_refs` receives every advertised name
// git refuses.
int upload_pack_transport(git_transport** out, git_remote* owner, void* param);

// The same for a remote whose URL (as libgit2 rewrote it) is a "file://" URL; any other remote gets
// the transport libgit2 gives its URL. For a clone, which copies the objects of a repository named
// by its path and fetches nothing more through the transport.
int file_url_transport(git_transport** out, git_remote* owner, void* param);

}  // namespace qvt::git::transport
