"""`clone_local_workspace` and the delete form of `local_family` through `call` and `submit`, over workspaces
made with the built commands and `git` as the oracle."""

import os
import subprocess
import sys
import time

import pytest
import yaml

import _qvt_core
from conftest import call, decode, git, message, meta, request_id
from test_ws_members_create import create
from test_ws_members_repos import make_checkout, request as member_request

OK = 1
LIST, DISPOSE = 0, 1
VERBATIM, CLEAN, BARE = 0, 1, 2


def clone(workspace, name, dest=None, mode=VERBATIM, branch=None, wait=None, **meta_fields):
    rid = request_id("clone")
    body = message(meta(rid, invocation={1: str(workspace)}, **meta_fields), name, dest, mode, branch, None)
    body = body[:-1] if False else body
    data = decode(body) if False else None
    request = {1: meta(rid, invocation={1: str(workspace)}, **meta_fields), 2: name, 3: dest, 4: mode, 5: branch,
               6: None, 8: None, 9: wait}
    import cbor2
    return decode(call("clone_local_workspace", cbor2.dumps(request)))


def refused_clone(workspace, name, **fields):
    with pytest.raises(RuntimeError) as raised:
        clone(workspace, name, **fields)
    return raised.value.code, raised.value.machine_message


def local(workspace, op, name=None, keep=None, force=(), wait=None):
    request = message(meta(request_id("lf"), invocation={1: str(workspace)}), op, name, keep, list(force), wait)
    return decode(call("local_family", request))


def refused_local(workspace, op, **fields):
    with pytest.raises(RuntimeError) as raised:
        local(workspace, op, **fields)
    return raised.value.code, raised.value.machine_message


def rows(answer):
    return [tuple(entry[k] for k in range(1, 8)) for entry in answer[2]]


def status(directory):
    return git(directory, "status", "--porcelain=v1", "-uall").stdout


@pytest.fixture
def workspace(tmp_path):
    """A committed workspace `app` with one member `libs/core` whose origin is a local path."""
    root = tmp_path / "app"
    create(root)
    git(root, "commit", "-q", "-m", "workspace")
    upstream = tmp_path / "upstream"
    make_checkout(upstream)
    member_request("add_existing_repo", root, "libs/core") if False else None
    subprocess.run(["git", "clone", "-q", str(upstream), str(root / "libs" / "core")], check=True)
    member_request("add_existing_repo", root, "libs/core")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "member")
    (root / "notes.txt").write_text("uncommitted\n")
    return root


def test_founding_clone(workspace):
    answer = clone(workspace, "feature")
    print(answer)
    message_text = answer[1][1][6]
    dest = workspace.parent / "app-feature"
    assert message_text.startswith(f"created local clone `feature` at {dest} (verbatim; recorded as ../app-feature; ")
    assert status(dest) == status(workspace)
    assert status(dest / "libs" / "core") == status(workspace / "libs" / "core")
