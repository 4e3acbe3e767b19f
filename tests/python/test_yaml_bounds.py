"""A hostile workspace manifest (one long anchored scalar repeated by thousands of aliases, as a
`git pull` could bring it) through `ls`: refused with the YAML reader's error, quickly and in
little memory, and never by ending the process.

Each `ls` runs in a child interpreter so that its peak resident memory is its own. The child
reports its own high-water mark (`VmHWM`, which starts again at `exec`): the `ru_maxrss` a parent
reads carries the peak of the forked copy of the parent across `exec`, and that grows with the
test run.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _qvt_core
from conftest import SANITIZED, call, git, message, meta, module_child_env, request_id

# The interpreter with the module loaded already holds some 40 MB; the hostile manifest may add
# little to that. A sanitizer build's shadow memory makes the absolute figure meaningless.
RSS_BOUND_KIB = 64 * 1024
RSS_GROWTH_BOUND_KIB = 16 * 1024

# The child builds nothing itself: it gets the request bytes, optionally limits its address
# space, and prints what the call raised, or "ok" and the listed member ids.
_CHILD = """
import json, resource, sys
module_dir, request_hex, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, module_dir)
import cbor2, _qvt_core
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    response = cbor2.loads(_qvt_core.call("ls", "LsRequest", "LsResponse", bytes.fromhex(request_hex)))
    result = ["ok", [entry[1] for entry in response[2]]]
except BaseException as error:
    result = [type(error).__name__, str(error), getattr(error, "code", None), getattr(error, "machine_message", None)]
with open("/proc/self/status") as status:
    peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps([result, peak_kib]))
"""


def alias_bomb(scalar_bytes, aliases):
    return "id: &a " + "x" * scalar_bytes + "\nmembers: [" + ", ".join(["*a"] * aliases) + "]\n"


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_bounds"))
    return root


def plant(root, text):
    """The manifest as a pull would bring it: written and committed."""
    (root / "qvt.conf" / "qvt.yml").write_text(text)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "pulled manifest")


def ls_in_child(root, address_space_limit=0, include_unmaterialized=None):
    request = message(meta(request_id("ls"), workspace={1: str(root), 2: None}), include_unmaterialized)
    started = time.monotonic()
    with tempfile.TemporaryFile() as error_file:
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD, os.path.dirname(_qvt_core.__file__), request.hex(),
             str(address_space_limit)],
            stdout=subprocess.PIPE, stderr=error_file, env=module_child_env())
        watchdog = threading.Timer(120, child.kill)
        watchdog.start()
        try:
            stdout = child.stdout.read()
            _, status = os.waitpid(child.pid, 0)
        finally:
            watchdog.cancel()
            child.stdout.close()
        child.returncode = os.waitstatus_to_exitcode(status)
        error_file.seek(0)
        stderr = error_file.read()
    seconds = time.monotonic() - started
    if not stdout:
        return child.returncode, "", stderr.decode(errors="replace"), None, seconds
    result, peak_kib = json.loads(stdout)
    return child.returncode, json.dumps(result), stderr.decode(errors="replace"), peak_kib, seconds


def assert_refused_by_the_reader(returncode, stdout, stderr):
    assert returncode == 0, f"the child ended with {returncode}: {stderr}"
    kind, text, code, machine_message = json.loads(stdout)
    assert kind == "RuntimeError", text
    assert code == "ManifestInvalid"
    assert "repetition limit exceeded at line 2 column " in machine_message


def test_alias_bomb_manifest_is_refused_quickly_in_little_memory(root):
    returncode, stdout, stderr, baseline_kib, _ = ls_in_child(root)
    assert (returncode, json.loads(stdout)) == (0, ["ok", []]), stderr
    # 280 KB that a copy per alias would expand to 4 GB.
    plant(root, alias_bomb(200_000, 20_000))
    returncode, stdout, stderr, max_rss_kib, seconds = ls_in_child(root)
    print(f"ls of the 280 KB alias manifest: peak RSS {max_rss_kib} KiB ({baseline_kib} KiB without the aliases), "
          f"{seconds:.2f} s")
    assert_refused_by_the_reader(returncode, stdout, stderr)
    assert max_rss_kib - baseline_kib < RSS_GROWTH_BOUND_KIB
    if not SANITIZED:
        assert max_rss_kib < RSS_BOUND_KIB
    assert seconds < 20


@pytest.mark.skipif(SANITIZED,
                    reason="AddressSanitizer reserves far more address space than the limit allows")
def test_larger_alias_bomb_under_a_memory_limit_is_an_error_not_a_crash(root):
    # 880 KB: 16 GB if expanded; the child may map no more than 1 GiB.
    plant(root, alias_bomb(800_000, 20_000))
    returncode, stdout, stderr, max_rss_kib, _ = ls_in_child(root, address_space_limit=1 << 30)
    print(f"ls of the 880 KB alias manifest under RLIMIT_AS 1 GiB: peak RSS {max_rss_kib} KiB")
    assert_refused_by_the_reader(returncode, stdout, stderr)


def test_a_manifest_that_shares_a_remote_by_alias_still_lists(root):
    # Aliases as a person would write them are read as before.
    plant(
        root,
        "schema: qvt.workspace/v0\n"
        "workspace:\n  id: ws_bounds\n"
        "members:\n"
        "- {id: mem_a, path: a, type: git, source_id: src_a, active: true, remotes: [&origin {name: origin, "
        "url: 'https://example.invalid/a.git', fetch: true, push: true}]}\n"
        "- {id: mem_b, path: b, type: git, source_id: src_b, active: true, remotes: [*origin]}\n")
    returncode, stdout, stderr, _, _ = ls_in_child(root, include_unmaterialized=True)
    assert returncode == 0, stderr
    assert json.loads(stdout) == ["ok", ["mem_a", "mem_b"]]
