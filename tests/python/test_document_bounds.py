"""A workspace manifest no start can read whole: a 2 GiB file (sparse, so it costs the disk nothing), a link to a
device, a FIFO. A merge start and its dry run refuse it at once, naming the file and the bound or what stands there,
in little processor time, without waiting on the FIFO, and write no merge record."""

import os
import resource

import pytest

import _qvt_core
from conftest import encode, feature_merge_workspace, meta, request_id

START = 0
# Far above what refusing costs, far below reading 2 GiB (tens of seconds): processor time, which a loaded machine
# does not stretch.
CPU_BOUND_SECONDS = 3.0


def huge(path):
    os.truncate(path, 2 << 30)


def link_to_device(path):
    path.unlink()
    os.symlink("/dev/zero", path)


def fifo(path):
    path.unlink()
    os.mkfifo(path)


def processor_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


@pytest.mark.parametrize("dry_run", [True, False])
@pytest.mark.parametrize("plant, text", [
    (huge, "' holds 2147483648 bytes, more than the 64 MiB a document may hold; it was not read"),
    (link_to_device, "' is a symbolic link to \"/dev/zero\", a FIFO, socket or device; a link is never followed to "
                     "read it"),
    (fifo, "' is a FIFO, socket or device, not a regular file; it was not read"),
])
def test_a_manifest_no_start_can_read_whole_is_refused_at_once(tmp_path, dry_run, plant, text):
    root = feature_merge_workspace(tmp_path)
    manifest = root / "qvt.conf" / "qvt.yml"
    plant(manifest)
    body = {1: meta(request_id("start"), workspace={1: str(root), 2: None}, dry_run=dry_run), 2: START, 3: "feature"}
    body.update({key: None for key in range(4, 11)})
    started = processor_seconds()
    with pytest.raises(RuntimeError) as raised:
        _qvt_core.call("merge", "MergeRequest", "MergeResponse", encode(body))
    spent = processor_seconds() - started
    assert raised.value.code == "ManifestInvalid", raised.value
    assert f"'{manifest}{text}" in raised.value.machine_message
    assert spent < CPU_BOUND_SECONDS, spent
    assert not list((root / ".qvt").glob("merge/*.yaml"))
