"""A synthetic workspace for the benchmarks: N members of F tracked files each, by default every member
with one modified and one untracked file, registered in the manifest and the lock of a workspace that
`create_workspace` made.

One template repository is committed and packed once, then copied N times with `cp -a`; each copy's
index is refreshed so that neither git nor the core pays for stat data that changed in the copy.
Every file is dated an hour back so that no index entry is racily clean. A benchmark that needs members
of several kinds passes its own templates, which the members take in turn, and may leave them clean.
"""

import hashlib
import os
import pathlib
import re
import subprocess
import sys
import time

import cbor2
import yaml

FILES_PER_DIRECTORY = 100
_PAST = time.time() - 3600
# The line that ends the block of rules the core keeps in the root's exclude file.
_EXCLUDE_END = "# END QVT managed member repositories"


def git(directory, *args):
    return subprocess.run(["git", "-C", str(directory), *args], check=True, capture_output=True, text=True).stdout


def _backdate(path):
    os.utime(path, (_PAST, _PAST))


def _template(directory, files):
    """One committed repository of `files` files spread over directories of FILES_PER_DIRECTORY."""
    directory.mkdir(parents=True)
    git(directory, "init", "-q", "-b", "main")
    for index in range(files):
        sub = directory / f"d{index // FILES_PER_DIRECTORY:03d}"
        sub.mkdir(exist_ok=True)
        path = sub / f"f{index:05d}.txt"
        path.write_text(f"file {index}\n" * 4)
        _backdate(path)
    git(directory, "add", "-A")
    git(directory, "commit", "-q", "-m", "template")
    git(directory, "repack", "-q", "-a", "-d")
    git(directory, "prune-packed")
    return git(directory, "rev-parse", "HEAD").strip()


_MESSAGES = {
    "create_workspace": ("CreateWorkspaceRequest", "CreateWorkspaceResponse"),
    "status": ("StatusRequest", "StatusResponse"),
    "diff": ("DiffRequest", "DiffManifestResponse"),
    "log": ("LogRequest", "LogResponse"),
    "merge": ("MergeRequest", "MergeResponse"),
    "materialize": ("MaterializeRequest", "MaterializeResponse"),
    "capture": ("CaptureRequest", "CaptureResponse"),
    "clone_workspace": ("CloneWorkspaceRequest", "CloneWorkspaceResponse"),
    "ls": ("LsRequest", "LsResponse"),
    "resolve_forall_targets": ("LsRequest", "LsResponse"),
    "repo_sync": ("RepoSyncRequest", "RepoSyncResponse"),
    "remote_identity": ("RemoteIdentityRequest", "RemoteIdentityResponse"),
    "list_snapshots": ("ListSnapshotsRequest", "ListSnapshotsResponse"),
    "snapshot": ("SnapshotRequest", "SnapshotResponse"),
    "tag": ("TagRequest", "TagResponse"),
    "branch": ("BranchRequest", "BranchResponse"),
    "stash": ("StashRequest", "StashResponse"),
    "stage": ("StageRequest", "StageResponse"),
    "commit": ("CommitRequest", "CommitResponse"),
    "pull_head": ("PullHeadRequest", "PullHeadResponse"),
    "push": ("PushRequest", "PushResponse"),
    "pull_snapshot": ("PullSnapshotRequest", "PullSnapshotResponse"),
    "transport_capabilities": ("TransportCapabilitiesRequest", "TransportCapabilitiesResponse"),
    "add_existing_repo": ("AddExistingRepoRequest", "AddExistingRepoResponse"),
    "detach_repo_member": ("DetachRepoMemberRequest", "DetachRepoMemberResponse"),
    "attach_repo_member": ("AttachRepoMemberRequest", "AttachRepoMemberResponse"),
    "create_repo": ("CreateRepoRequest", "CreateRepoResponse"),
    "init_from_sources": ("InitFromSourcesRequest", "InitFromSourcesResponse"),
    "clone_repo_member": ("CloneRepoMemberRequest", "CloneRepoMemberResponse"),
    "local_family": ("LocalFamilyRequest", "LocalFamilyResponse"),
    "clone_local_workspace": ("CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse"),
    "configure_transport_runtime": ("TransportRuntimeRequest", "TransportRuntimeResponse"),
}


def call(module, method, message):
    """`_qvt_core.call` of `method` with `message` (a plov map) encoded, the answer decoded."""
    return cbor2.loads(module.call(method, *_MESSAGES[method], cbor2.dumps(message, canonical=True)))


def meta(request_id, root=None):
    workspace = {1: str(root), 2: None} if root is not None else None
    return {1: request_id, 2: "bench", 3: workspace, 4: None, 5: None, 6: None, 7: None, 8: None, 9: None}


class Workspace:
    def __init__(self, root, members):
        self.root = root
        self.members = members  # paths relative to the root, in manifest order

    def member_dirs(self):
        return [self.root / path for path in self.members]


def one_template(where, files):
    """The default member layout: every member a copy of one template of `files` files."""
    directory = where / "template"
    return [(directory, _template(directory, files))]


def _make_dirty(member):
    """One tracked file modified and one untracked file added, both dated back."""
    changed = member / "d000" / "f00000.txt"
    changed.write_text(changed.read_text() + "changed\n")
    (member / "untracked.txt").write_text("new\n")
    for touched in (changed, member / "untracked.txt"):
        _backdate(touched)


def _record_integrity(conf):
    """The conf-integrity marker rewritten for the manifest and lock written here, as the core writes it
    after its own writes, so that the commands that check it take them as the core's."""
    marker = conf / "markers" / "conf-integrity.yml"
    text = marker.read_text()
    for name in ("qvt.yml", "qvt.lock.yml"):
        digest = hashlib.sha256((conf / name).read_bytes()).hexdigest()
        text = re.sub(rf"(qvt\.conf/{re.escape(name)}: sha256:)[0-9a-f]{{64}}", rf"\g<1>{digest}", text)
    marker.write_text(text)


def build(module, where, members, files, templates=one_template, dirty=True, local_remotes=False):
    """Makes the workspace under `where` (which must not exist) and returns it.

    `templates(where, files)` makes the member templates under `where` and returns them as (directory,
    commit) pairs; member i is a copy of template i modulo their number, recorded at its commit. With
    `dirty`, every member gets a modified and an untracked file after the copy. With `local_remotes`, each
    member's origin is its template's `file://` URL, which a clone of the workspace can reach."""
    where = pathlib.Path(where)
    where.mkdir(parents=True)
    root = where / "ws"
    call(module, "create_workspace", {1: meta("bench_create"), 2: str(root), 3: "ws_bench"})

    kinds = templates(where, files)
    paths = [f"m{index:04d}" for index in range(members)]
    manifest_rows, lock_rows = [], {}
    for index, path in enumerate(paths):
        template, commit = kinds[index % len(kinds)]
        target = root / path
        subprocess.run(["cp", "-a", str(template), str(target)], check=True)
        if dirty:
            _make_dirty(target)
        subprocess.run(["git", "-C", str(target), "update-index", "-q", "--refresh"], check=False,
                       capture_output=True)
        member_id = "mem_" + path
        manifest_rows.append({"id": member_id, "path": path, "type": "git", "source_id": "src_" + path,
                              "active": True,
                              "remotes": [{"name": "origin",
                                           "url": template.resolve().as_uri() if local_remotes
                                           else f"https://example.invalid/{path}.git",
                                           "fetch": True, "push": True}]})
        lock_rows[member_id] = {"path": path, "source_id": "src_" + path, "source_kind": "git", "commit": commit,
                                "branch": "main", "detached": False, "dirty": False, "materialized": True}

    conf = root / "qvt.conf"
    manifest = yaml.safe_load((conf / "qvt.yml").read_text())
    manifest["members"] = manifest_rows
    (conf / "qvt.yml").write_text(yaml.safe_dump(manifest, sort_keys=False))
    lock = yaml.safe_load((conf / "qvt.lock.yml").read_text())
    lock["members"] = lock_rows
    (conf / "qvt.lock.yml").write_text(yaml.safe_dump(lock, sort_keys=False))
    _record_integrity(conf)
    # The member rules go inside the managed block `create_workspace` wrote, where the core keeps them: rules
    # written beside the block would stay there when the core next writes it, and every path of the root would
    # be matched against each rule twice.
    exclude = root / ".git" / "info" / "exclude"
    text = exclude.read_text()
    if text.count(_EXCLUDE_END) != 1:
        sys.exit(f"{exclude} does not hold one managed block")
    exclude.write_text(text.replace(_EXCLUDE_END, "".join(f"/{path}/\n" for path in paths) + _EXCLUDE_END))
    return Workspace(root, paths)
