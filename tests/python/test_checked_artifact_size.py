"""Large files through the exact replacement, driven through the test-only module: a request whose
evidence fits the 1 MiB family goes through with its bytes intact, one that cannot fit is refused
with its size before anything is written."""

import os
import re

import pytest

import _qvt_core_testing as testing
from conftest import tree_state

KIB = 1024
LIMIT_TEXT = r"exceeds the 1 MiB \(1048576-byte\) evidence family limit"


@pytest.fixture
def target(tmp_path):
    (tmp_path / "docs").mkdir()
    return tmp_path / "docs" / "managed.txt"


def test_half_a_mebibyte_each_way_is_replaced_exactly(target):
    source = bytes(range(256)) * (500 * KIB // 256)
    goal = bytes(reversed(source))
    target.write_bytes(source)
    root = target.parent.parent

    testing.checked_replace_exact(str(root), "docs/managed.txt", source, goal)

    assert target.read_bytes() == goal
    assert os.listdir(root / ".qvt" / "checked-artifacts") == []


@pytest.mark.parametrize(
    "source_length, goal_length, call, pattern",
    [
        (600 * KIB, 600 * KIB, "replace",
         r"replacement evidence of \d+ bytes \(authority record \d+, source 614400, goal 614400\) "),
        (1, 1024 * KIB + 1, "replace",
         r"replacement evidence of \d+ bytes \(authority record \d+, source 1, goal 1048577\) "),
        (1024 * KIB, None, "remove",
         r"removal evidence of \d+ bytes \(authority record \d+, source 1048576\) "),
    ],
    ids=["600 KiB by 600 KiB", "goal above 1 MiB", "removal of 1 MiB"],
)
def test_evidence_beyond_the_family_limit_is_refused_before_any_write(
        target, source_length, goal_length, call, pattern):
    source = b"s" * source_length
    target.write_bytes(source)
    root = target.parent.parent
    before = tree_state(root, inodes=True)

    with pytest.raises(RuntimeError) as info:
        if call == "replace":
            testing.checked_replace_exact(str(root), "docs/managed.txt", source, b"g" * goal_length)
        else:
            testing.checked_remove_exact(str(root), "docs/managed.txt", source)

    assert info.value.code == "MergeRecoveryRequired"
    assert re.fullmatch(r"checked workspace artifact 'docs/managed\.txt': " + pattern + LIMIT_TEXT,
                        info.value.machine_message)
    assert tree_state(root, inodes=True) == before
    assert not (root / ".qvt").exists()
