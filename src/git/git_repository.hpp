#pragma once

// The one interface through which every Git operation of the core passes. Each operation names
// its repository by path (work tree or Git directory) and sees it as a fresh opening would: no
// index or status is cached between calls (a backend may keep an opened repository for its reads
// while the files an opening reads are unchanged, see git/repository_handles.hpp). Every fallible operation answers its value
// or a `ModelError`; libgit2 failures are `GitCommandFailed` with libgit2's message.
//
// A backend implements the whole; code that needs only part of it takes the narrow role it uses,
// so a reader cannot mutate and a local command cannot reach a peer:
//   `GitReader`          observation only (facts, references, history, status, lists, the merge
//                        and preservation checks)
//   `GitPeerReader`      what asks a peer without changing a repository, and transport attempts
//   `GitLocalWork`       changes to one repository on this host
//   `GitTransport`       changes that talk to a peer (clone, fetch, push) and remote identities
//   `GitMergeExecution`  integration, the native merge state and checked resolution steps
//   `GitPreservation`    backup references, preservation stashes and evidence commits
// The last four hold mutations only: the tests' fault-injecting backend counts every call of them.

#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_merge_execution.hpp"
#include "git/merge/git_preservation.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"

namespace qvt::git {

class GitRepository : public GitReader,
                      public GitPeerReader,
                      public GitLocalWork,
                      public GitTransport,
                      public GitMergeExecution,
                      public GitPreservation {
public:
    ~GitRepository() override = default;
};

}  // namespace qvt::git
