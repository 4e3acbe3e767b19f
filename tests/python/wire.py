"""The one request builder: plov messages, request metadata and the method tables, with `call` under a method's
own message names. Apart from conftest (which gives every name here to the test modules) so that a fresh interpreter
(`run_fresh`) builds and calls requests without loading pytest, which would cost it more than the call it makes.
The directory of `_qvt_core` must be on the module path first."""

import itertools
import os

import cbor2

import _qvt_core


# --- plov: messages are canonical CBOR maps with integer keys 1..N --------------------------------------------

def encode(value):
    return cbor2.dumps(value, canonical=True)


def message(*fields):
    """Encode the fields as a plov message: the n-th argument goes under key n."""
    return encode({index: value for index, value in enumerate(fields, start=1)})


def decode(data):
    return cbor2.loads(data)


# --- request metadata ------------------------------------------------------------------------------------------

_ids = itertools.count()


def request_id(stem="r"):
    """A request id no other test of this process uses (operations live as long as the process)."""
    return f"{stem}{os.getpid()}_{next(_ids)}"


_META_FIELDS = ["workspace", "selection", "policy", "dry_run", "attribution", "transport", "invocation"]


def meta(rid, schema="schema-1", **fields):
    """A RequestMeta map: keys 1 and 2 set, keys 3 to 9 null unless given by field name."""
    unknown = set(fields) - set(_META_FIELDS)
    assert not unknown, unknown
    value = {1: rid, 2: schema}
    for key, name in enumerate(_META_FIELDS, start=3):
        value[key] = fields.get(name)
    return value


def meta_request(rid, **fields):
    """A request holding nothing but its metadata (the five meta-only requests are exactly this)."""
    return message(meta(rid, **fields))


# --- the method tables -----------------------------------------------------------------------------------------

# method, request message, response message (the 32 rows of `call`)
CALL_ROWS = [
    ("ls", "LsRequest", "LsResponse"),
    ("resolve_forall_targets", "LsRequest", "LsResponse"),
    ("status", "StatusRequest", "StatusResponse"),
    ("repo_sync", "RepoSyncRequest", "RepoSyncResponse"),
    ("create_repo", "CreateRepoRequest", "CreateRepoResponse"),
    ("add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse"),
    ("detach_repo_member", "DetachRepoMemberRequest", "DetachRepoMemberResponse"),
    ("create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse"),
    ("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse"),
    ("remote_identity", "RemoteIdentityRequest", "RemoteIdentityResponse"),
    ("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse"),
    ("attach_repo_member", "AttachRepoMemberRequest", "AttachRepoMemberResponse"),
    ("list_snapshots", "ListSnapshotsRequest", "ListSnapshotsResponse"),
    ("capture", "CaptureRequest", "CaptureResponse"),
    ("snapshot", "SnapshotRequest", "SnapshotResponse"),
    ("materialize", "MaterializeRequest", "MaterializeResponse"),
    ("clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse"),
    ("pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse"),
    ("tag", "TagRequest", "TagResponse"),
    ("branch", "BranchRequest", "BranchResponse"),
    ("stash", "StashRequest", "StashResponse"),
    ("stage", "StageRequest", "StageResponse"),
    ("commit", "CommitRequest", "CommitResponse"),
    ("pull_head", "PullHeadRequest", "PullHeadResponse"),
    ("push", "PushRequest", "PushResponse"),
    ("diff", "DiffRequest", "DiffManifestResponse"),
    ("log", "LogRequest", "LogResponse"),
    ("merge", "MergeRequest", "MergeResponse"),
    ("local_family", "LocalFamilyRequest", "LocalFamilyResponse"),
    ("clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse"),
    ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse"),
    ("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse"),
]

# method -> (request message, response message)
MESSAGES = {method: (request, response) for method, request, response in CALL_ROWS}

# The rows whose preparation registers the operation (get or create).
RECORDED_ROWS = {"init_from_sources", "clone_repo_member", "attach_repo_member", "materialize", "clone_workspace",
                 "pull_snapshot", "pull_head", "push", "local_family", "clone_local_workspace", "repo_sync",
                 "add_existing_repo"}

# method, request message, response message, ActionKind wire value (the 9 rows of `submit`)
SUBMIT_ROWS = [
    ("push", "PushRequest", "PushResponse", 10),
    ("pull_head", "PullHeadRequest", "PullHeadResponse", 8),
    ("materialize", "MaterializeRequest", "MaterializeResponse", 4),
    ("pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse", 9),
    ("clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse", 19),
    ("init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse", 1),
    ("clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse", 22),
    ("clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse", 27),
    ("merge", "MergeRequest", "MergeResponse", 25),
]

_SOURCE = {1: "file:///nonexistent/qvt-test/r.git", 2: None, 3: None, 4: None}

# The keys after the metadata of a valid request, per method (the transport rows have no metadata).
BODIES = {
    "ls": {2: None},
    "resolve_forall_targets": {2: True},
    "status": {2: 0, 3: None, 4: None, 5: None},
    "repo_sync": {2: None},
    "create_repo": {2: "a", 3: None, 4: None, 5: None},
    "add_existing_repo": {2: "a", 3: None, 4: None, 5: None},
    "create_workspace": {2: "ws", 3: None},
    "detach_repo_member": {},
    "attach_repo_member": {},
    # No source: the command refuses before it writes anything, wherever the test runs.
    "init_from_sources": {2: "ws", 3: [], 4: None, 5: None},
    "remote_identity": {2: "origin", 3: 0, 4: None},
    "clone_repo_member": {2: _SOURCE, 3: None, 4: None},
    "list_snapshots": {},
    "capture": {},
    "snapshot": {2: "s1", 3: None},
    "materialize": {2: {1: 0, 2: None, 3: None}},
    "clone_workspace": {2: "/nonexistent/qvt-test/src", 3: "dest"},
    "pull_snapshot": {2: "s1"},
    "tag": {2: 1, 3: None, 4: None, 5: None, 6: None, 7: None},
    "branch": {2: 0, 3: None, 4: None, 5: None},
    "stash": {2: 1, **{k: None for k in range(3, 9)}},
    "stage": {2: "/nonexistent", 3: [], 4: True},
    "commit": {2: "m", 3: None, 4: None},
    "pull_head": {},
    "push": {2: None, 3: None, 4: None},
    "diff": {2: None, 3: [], 4: [], 5: None, 6: None, 7: None, 8: None},
    "log": {2: None, 3: [], 4: [], 5: None, 6: None},
    "merge": {2: 3, **{k: None for k in range(3, 11)}},
    "local_family": {2: 0, 3: None, 4: None, 5: [], 6: None},
    # Key 7 is not part of this request.
    "clone_local_workspace": {2: "feat", 3: None, 4: 0, 5: None, 6: None, 8: None, 9: None},
}

INTERNAL_ERROR = 29
UNSUPPORTED_OPERATION = 14


def request_for(method, rid, **meta_fields):
    """A valid request of `method` whose metadata has request id `rid` and the given fields."""
    return encode({1: meta(rid, **meta_fields), **BODIES[method]})


def call(method, request_bytes):
    """`_qvt_core.call` of a row of CALL_ROWS under the row's own message names."""
    return _qvt_core.call(method, *MESSAGES[method], request_bytes)
