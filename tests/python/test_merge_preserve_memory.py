"""`merge abort` with `preserve` of an edit to a large file holds about as much of it at once as `git stash` does: a merge
stopped on mem_b's conflict, mem_a merged with a 32 MB file of its edited in the middle. A fresh interpreter runs the
preserving abort; its peak resident memory, read from the kernel before and after the call, may grow by at most twice
the file's size. Reading the file whole to digest it, and copying it along the way, goes well past that."""

import subprocess
import sys

import pytest
import yaml

from conftest import SANITIZED, feature_merge_workspace, git, module_child_env, rev
from test_merge_forward import merge
from test_merge_preserve import preserve_request

SIZE = 32 << 20
ALLOWED_GROWTH = 2 * SIZE

CHILD = """
import sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core


def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


before = peak_kb()
response = cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[1])))
print(response[3], before, peak_kb())
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the core's")
def test_preserving_a_large_edit_holds_no_copy_of_the_file(tmp_path):
    root = feature_merge_workspace(tmp_path, conflicting=True)
    a = root / "libs" / "a"
    large = a / "large.txt"
    with open(large, "w") as out:
        for block in range(SIZE // (1 << 16)):
            out.write(f"{block:07d} ".ljust(1 << 16, "x"))
    git(a, "add", "large.txt")
    git(a, "commit", "-q", "-m", "large file")
    before_merge = rev(a)
    merge(root, 0, "memory_start", source_ref="feature")
    record_dir = root / ".qvt" / "merge"
    (record,) = record_dir.glob("*.yaml")
    assert yaml.safe_load(record.read_text())["state"] == "awaiting_resolution"
    with open(large, "r+b") as edited:
        edited.seek(SIZE // 2)
        edited.write(b"the user's edit")
    edited_blob = git(a, "hash-object", "large.txt").stdout.strip()

    _, request = preserve_request(root)
    child = subprocess.run([sys.executable, "-c", CHILD, request.hex(), *sys.path], env=module_child_env(),
                           capture_output=True, text=True, check=True)
    state, floor_kb, peak_kb = (int(word) for word in child.stdout.split()[-3:])
    assert state == 7, child.stdout
    # The edit is kept, byte for byte, and the member is back where it was before the merge.
    assert git(a, "rev-parse", "stash@{0}:large.txt").stdout.strip() == edited_blob
    assert rev(a) == before_merge
    assert (peak_kb - floor_kb) * 1024 <= ALLOWED_GROWTH, (floor_kb, peak_kb)
