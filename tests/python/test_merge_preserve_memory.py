"""`merge abort` with `preserve` of an edit to a large file costs about what `git stash` does: a merge stopped on
mem_b's conflict, mem_a merged with a large file of its edited in the middle. A fresh interpreter runs the preserving
abort and reads from the kernel, before and after the call, its peak resident memory and the bytes its reads took in.
The peak may grow by at most twice the file's size: reading the file whole to digest it, and copying it along the
way, goes well past that. The reads may take in the file (or its stashed blob) only a few times over: the checks
around the stash and the rollback digesting it again at every observation go well past that."""

import os
import subprocess
import sys

import pytest
import yaml

from conftest import SANITIZED, feature_merge_workspace, git, module_child_env, rev
from test_merge_forward import merge
from test_merge_preserve import preserve_request

# How many times over the file a preserving abort of it may read, blobs and work tree together.
READS_ALLOWED = 14

CHILD = """
import sys
sys.path[:0] = sys.argv[2:]
import cbor2, _qvt_core


def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def bytes_read():
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


before, read_before = peak_kb(), bytes_read()
response = cbor2.loads(_qvt_core.call("merge", "MergeRequest", "MergeResponse", bytes.fromhex(sys.argv[1])))
read_after = bytes_read()
print(response[3], before, peak_kb(), read_after - read_before)
"""


def preserve_large_edit(tmp_path, name, size, contents):
    """Stops a merge with mem_a's committed file of `size` bytes edited in the middle, runs the preserving abort in
    a child and checks that it kept the edit and took mem_a back. Answers the child's peak before and after the
    call (KiB) and the bytes its reads took in during the call."""
    root = feature_merge_workspace(tmp_path, conflicting=True)
    a = root / "libs" / "a"
    large = a / "large.txt"
    with open(large, "wb") as out:
        for block in range(size // (1 << 16)):
            out.write(contents(block))
    git(a, "add", "large.txt")
    git(a, "commit", "-q", "-m", "large file")
    before_merge = rev(a)
    merge(root, 0, f"{name}_start", source_ref="feature")
    record_dir = root / ".qvt" / "merge"
    (record,) = record_dir.glob("*.yaml")
    assert yaml.safe_load(record.read_text())["state"] == "awaiting_resolution"
    with open(large, "r+b") as edited:
        edited.seek(size // 2)
        edited.write(b"the user's edit")
    edited_blob = git(a, "hash-object", "large.txt").stdout.strip()

    _, request = preserve_request(root)
    child = subprocess.run([sys.executable, "-c", CHILD, request.hex(), *sys.path], env=module_child_env(),
                           capture_output=True, text=True, check=True)
    state, floor_kb, peak_kb, read = (int(word) for word in child.stdout.split()[-4:])
    assert state == 7, child.stdout
    # The edit is kept, byte for byte, and the member is back where it was before the merge.
    assert git(a, "rev-parse", "stash@{0}:large.txt").stdout.strip() == edited_blob
    assert rev(a) == before_merge
    return floor_kb, peak_kb, read


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the core's")
def test_preserving_a_large_edit_holds_no_copy_of_the_file(tmp_path):
    size = 32 << 20
    floor_kb, peak_kb, _ = preserve_large_edit(tmp_path, "memory", size,
                                               lambda block: f"{block:07d} ".ljust(1 << 16, "x").encode())
    assert (peak_kb - floor_kb) * 1024 <= 2 * size, (floor_kb, peak_kb)


def test_preserving_a_large_edit_reads_the_file_a_few_times(tmp_path):
    # Random bytes: their blob is stored about as large as the file, so reading it back counts like the file.
    size = 16 << 20
    _, _, read = preserve_large_edit(tmp_path, "reads", size, lambda _block: os.urandom(1 << 16))
    assert read <= READS_ALLOWED * size, f"the preserving abort read {read / size:.1f} times the file's size"
