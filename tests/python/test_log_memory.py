"""`log` reads a history in memory that does not grow with it: the whole history of 20 members, read to the end
of its spool in a fresh interpreter, once with 2,000 commits per member (40,000 in all) and once after every member
got 2,000 more (80,000). The larger run's peak resident memory, sampled from outside while it runs, may be at most
10 MB above the smaller one's: what a walk must keep of each commit fits, while memory that some stage keeps per
commit (an object cache, an index of every group seen, every page of the packs left mapped) goes well past it."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

import _qvt_core
from conftest import SANITIZED, call, git, message, meta, module_child_env, request_id
from test_ws_reading_commands import Workspace

BASE = 1_700_000_000
MEMBERS = 20
COMMITS = 2_000  # per member, then as many again
ALLOWED_GROWTH_KB = 10 * 1024
# fast-import grows and shrinks its heap at every commit; a larger top pad spares it thousands of brk calls.
FAST_IMPORT_ENV = {"MALLOC_TOP_PAD_": str(256 << 20), "MALLOC_TRIM_THRESHOLD_": str(256 << 20)}

CHILD = """
import sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core
from conftest import call, message, meta, request_id
root = sys.argv[1]
opts = {key: None for key in range(1, 11)} | {1: 0}
data = message(meta(request_id("log"), workspace={1: root, 2: None}, invocation={1: root}), None, [], [], opts, None)
log_id = cbor2.loads(call("log", data))[2][1]
cursor, count = 0, 0
while True:
    records, cursor, state = _qvt_core.log_output_read(log_id, cursor, 1024)
    if state == "eof":
        break
    count += len(records)
print(count)
"""


def history(directory, first, count, member):
    """Commits `first` .. `first + count - 1` on main, oldest first, their times interleaved with the other members'."""
    chunks = []
    for index in range(first, first + count):
        stamp = BASE + index * MEMBERS + member
        text = f"change {index} of member {member}\n"
        chunks.append(f"commit refs/heads/main\nmark :{index + 1}\n"
                      f"author A <a@example.invalid> {stamp} +0000\ncommitter C <c@example.invalid> {stamp} +0000\n"
                      f"data {len(text)}\n{text}")
        if index == 0:
            chunks.append("M 644 inline f.txt\ndata 2\nx\n")
        elif index == first:
            chunks.append("from refs/heads/main^0\n")
        else:
            chunks.append(f"from :{index}\n")
        chunks.append("\n")
    subprocess.run(["git", "-C", str(directory), "fast-import", "--quiet"], input="".join(chunks).encode(),
                   check=True, env=dict(os.environ, **FAST_IMPORT_ENV))
    git(directory, "reset", "-q", "--hard", "main")


def workspace(base, commits):
    root = base / "ws"
    call("create_workspace", message(meta(request_id("create")), str(root), "ws_mem"))
    space = Workspace(root)
    for member in range(MEMBERS):
        path = f"m{member}"
        git(root, "init", "-q", "-b", "main", path)
        history(root / path, 0, commits, member)
        space.declare(f"mem_m{member}", path)
    space.write()
    with open(root / ".git" / "info" / "exclude", "a") as exclude:
        exclude.writelines(f"/m{member}/\n" for member in range(MEMBERS))
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "workspace")
    return root


def peak_resident_kb(root):
    """Runs the whole `log` of `root` in a fresh interpreter; its record count and the largest VmRSS seen."""
    paths = [str(pathlib.Path(_qvt_core.__file__).parent), str(pathlib.Path(__file__).parent)]
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(root), *paths], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=module_child_env())
    peak = 0
    status = f"/proc/{child.pid}/status"
    while child.poll() is None:
        try:
            with open(status) as handle:
                for line in handle:
                    if line.startswith("VmRSS:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.001)
    out, err = child.communicate()
    assert child.returncode == 0, err
    return int(out), peak


# AddressSanitizer keeps freed memory in quarantine (up to 256 MB) before it is reused, so a
# sanitized run's peak grows with everything ever allocated: the ordinary suite measures this.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory; measured in the ordinary suite")
def test_the_memory_of_a_whole_log_does_not_grow_with_the_history(tmp_path):
    root = workspace(tmp_path, COMMITS)
    small_count, small_peak = peak_resident_kb(root)
    for member in range(MEMBERS):
        history(root / f"m{member}", COMMITS, COMMITS, member)
    large_count, large_peak = peak_resident_kb(root)
    # Every commit is one entry (their messages differ), and the workspace's own commit one more.
    assert (small_count, large_count) == (MEMBERS * COMMITS + 1, MEMBERS * 2 * COMMITS + 1)
    assert small_peak > 0
    assert large_peak - small_peak <= ALLOWED_GROWTH_KB, (small_peak, large_peak)
