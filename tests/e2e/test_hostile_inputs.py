"""Hostile inputs against one agent, each with what is on disk afterwards: manifest paths that
hide a NUL, destinations reached through links (given, or swapped in before the deletion),
staged paths with a NUL, trees too deep or too large to stage, names that are not UTF-8, a
configuration directory on a full file system, and damaged journals and keys. Incoming
transfers are written by the test with a `src`, as peer control would put them on the bus:
a peer's manifest reaches exactly this code."""

import os
import re
import shutil
import subprocess
import uuid

import pytest

from conftest import journal_lines

PEER = "Q" * 42 + "0="


def started(agent, **kw):
    a = agent(**kw)
    me = a.wait_for("app:init")["did"]
    a.wait_for("device:identify")
    return a, me


def sync(a):
    """Everything sent so far has been handled."""
    a.send("app:reset", {})
    a.wait_for("app:reset")


def tree(root):
    """Every path under root (links not followed), relative, with file contents."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = "-> " + os.readlink(full)
            elif os.path.isdir(full):
                out[rel] = "dir"
            else:
                out[rel] = open(full, "rb").read()
    return out


def offer(me, manifest):
    tid = str(uuid.uuid4())
    return tid, {"tid": tid, "id": 40, "time": 1000, "src_did": PEER, "dst_did": me,
                 "manifest": manifest, "src": PEER}


def fail_transfer(a, tid, offset):
    """The data stream broke after `offset` bytes and the transfer failed with "io"."""
    a.send("transmit:finish", {"tid": tid, "offset": offset, "duration": 5})
    a.wait_for("transmit:finish")
    a.send("transfer:finish", {"tid": tid, "err": "io", "err_details": "reset"})
    a.wait_for("transfer:finish")


# ---- deleting a failed transfer's files never reaches outside its destination ----------------

NUL_MANIFESTS = [
    # A path whose first component the kernel reads as "..": accepted into parent/dst, the
    # deletion removed everything in parent.
    pytest.param([{"path": "..\u0000/x", "size": 10}], "invalid path [..", id="dotdot-nul"),
    # "photos\0" is "photos" to the kernel: the deletion removed an existing dl/photos.
    pytest.param([{"path": "photos\u0000/a.jpg", "size": 10}], "invalid path [photos",
                 id="name-nul"),
    pytest.param([{"path": "a\nb", "size": 10}], "invalid path [a", id="newline"),
]


@pytest.mark.parametrize("manifest, refusal", NUL_MANIFESTS)
def test_manifest_with_control_characters_is_refused(agent, config_dir, tmp_path, manifest,
                                                     refusal):
    parent = tmp_path / "parent"
    (parent / "dst" / "photos").mkdir(parents=True)
    (parent / "dst" / "photos" / "2019.jpg").write_bytes(b"old photo")
    (parent / "sibling.txt").write_bytes(b"keep me")
    before = tree(tmp_path)
    a, me = started(agent)
    tid, create = offer(me, manifest)
    a.send("transfer:create", create)
    a.send("transfer:accept", {"tid": tid, "dst_dir": str(parent / "dst")})
    a.send("transmit:finish", {"tid": tid, "offset": 10, "duration": 5})
    a.send("transfer:finish", {"tid": tid, "err": "io", "err_details": "reset"})
    a.send("transfer:delete_files", {"tid": tid})
    sync(a)
    a.send("app:exit")
    a.wait_exit()
    assert tree(tmp_path) == before
    assert not [e for e in a.out if e["type"].startswith("transfer:")]
    assert re.search(r"\] transfer:create " + re.escape(refusal), a.stderr), a.stderr
    assert [e["type"] for e in journal_lines(config_dir)] == ["app:init", "device:identify"]


def test_destination_through_a_link_and_dotdot(agent, config_dir, tmp_path):
    """dst_dir `elsewhere/link/..` is the link target's parent: names are chosen there and
    deleted there, never in `elsewhere`."""
    (tmp_path / "other" / "tree").mkdir(parents=True)
    (tmp_path / "other" / "album").mkdir()
    (tmp_path / "other" / "album" / "theirs.jpg").write_bytes(b"theirs")
    (tmp_path / "elsewhere" / "album (1)").mkdir(parents=True)
    (tmp_path / "elsewhere" / "album (1)" / "mine.jpg").write_bytes(b"mine")
    os.symlink(tmp_path / "other" / "tree", tmp_path / "elsewhere" / "link")
    a, me = started(agent)
    tid, create = offer(me, [{"path": "album/a.jpg", "size": 10}])
    a.send("transfer:create", create)
    a.send("transfer:accept", {"tid": tid, "dst_dir": str(tmp_path / "elsewhere/link/..")})
    acc = a.wait_for("transfer:accept")
    assert acc["dst_dir"] == str(tmp_path / "other")
    assert acc["dst_top_names"] == {"album": "album (1)"}
    (tmp_path / "other" / "album (1)").mkdir()
    (tmp_path / "other" / "album (1)" / "a.jpg").write_bytes(b"01234")
    fail_transfer(a, tid, 5)
    a.send("transfer:delete_files", {"tid": tid})
    deleted = a.wait_for("transfer:delete_files")
    assert deleted["succeeded"] == [str(tmp_path / "other" / "album (1)")]
    a.send("app:exit")
    a.wait_exit()
    assert tree(tmp_path) == {
        "other": "dir", "other/tree": "dir", "other/album": "dir",
        "other/album/theirs.jpg": b"theirs",
        "elsewhere": "dir", "elsewhere/album (1)": "dir",
        "elsewhere/album (1)/mine.jpg": b"mine",
        "elsewhere/link": "-> " + str(tmp_path / "other" / "tree"),
    }


@pytest.mark.parametrize("swap", ["destination", "top-directory"])
def test_link_swapped_in_between_accept_and_delete(agent, config_dir, tmp_path, swap):
    dst = tmp_path / "dst"
    dst.mkdir()
    outside = tmp_path / "home"
    (outside / "album").mkdir(parents=True)
    (outside / "album" / "wedding.jpg").write_bytes(b"irreplaceable")
    (outside / "notes.txt").write_bytes(b"notes")
    a, me = started(agent)
    tid, create = offer(me, [{"path": "album/a.jpg", "size": 10},
                             {"path": "notes.txt", "size": 10}])
    a.send("transfer:create", create)
    a.send("transfer:accept", {"tid": tid, "dst_dir": str(dst)})
    assert a.wait_for("transfer:accept")["dst_top_names"] == {"album": "album",
                                                              "notes.txt": "notes.txt"}
    (dst / "album").mkdir()
    (dst / "album" / "a.jpg").write_bytes(b"0123456789")
    (dst / "notes.txt").write_bytes(b"01")
    fail_transfer(a, tid, 12)
    if swap == "destination":
        # The whole destination now points at a tree with the same names.
        os.rename(dst, tmp_path / "was-dst")
        os.symlink(outside, dst)
    else:
        shutil.rmtree(dst / "album")
        os.symlink(outside / "album", dst / "album")
    a.send("transfer:delete_files", {"tid": tid})
    deleted = a.wait_for("transfer:delete_files")
    a.send("app:exit")
    a.wait_exit()
    assert tree(outside) == {"album": "dir", "album/wedding.jpg": b"irreplaceable",
                             "notes.txt": b"notes"}
    if swap == "destination":
        assert not deleted.get("succeeded")
        assert deleted["failed"] == [str(dst / "album"), str(dst / "notes.txt")]
        assert a.wait_log("is a symbolic link")
        assert tree(tmp_path / "was-dst") == {"album": "dir", "album/a.jpg": b"0123456789",
                                              "notes.txt": b"01"}
    else:
        # The link itself is what lies inside the destination under the transfer's name.
        assert deleted["succeeded"] == [str(dst / "album"), str(dst / "notes.txt")]
        assert tree(dst) == {}


# ---- staging --------------------------------------------------------------------------------


def make_deep(root, levels):
    """A chain of `levels` directories "d" below root (longer than PATH_MAX as a whole)."""
    fd = os.open(root, os.O_RDONLY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(b"x")
    os.close(fd)


def remove_deep(root):
    """Removes a chain made by make_deep without recursion (which python's rmtree would need
    3,000 levels of)."""
    fds = [os.open(root, os.O_RDONLY)]
    try:
        while True:
            try:
                fds.append(os.open("d", os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fds[-1]))
            except FileNotFoundError:
                break
        for name in os.listdir(fds[-1]):
            os.unlink(name, dir_fd=fds[-1])
        while len(fds) > 1:
            os.close(fds.pop())
            os.rmdir("d", dir_fd=fds[-1])
    finally:
        for fd in fds:
            os.close(fd)


def setup_hostname(tmp):
    return ["/etc/hostname\u0000zzz"]


def setup_deep(tmp):
    make_deep(str(tmp), 3000)
    return [str(tmp / "d")]


def setup_many(tmp):
    (tmp / "many").mkdir()
    for i in range(5000):
        (tmp / "many" / f"{i:04}").write_bytes(b"")
    return [str(tmp / "many")]


def setup_not_utf8(tmp):
    d = tmp / "pics"
    d.mkdir()
    for name in (b"\xff.jpg", b"\xfe.jpg", b"ok.jpg"):
        with open(os.path.join(os.fsencode(d), name), "wb") as f:
            f.write(b"abc")
    return [str(d)]


def setup_bad_name(tmp):
    d = tmp / "docs"
    d.mkdir()
    (d / "fine.txt").write_bytes(b"1")
    (d / "trailing ").write_bytes(b"2")
    return [str(d)]


STAGING = [
    # (paths or setup, entries staged, log lines that must appear)
    pytest.param(lambda tmp: ["\u0000"], [], ["path [\\x00] holds a NUL byte",
                                              "failed adding \\x00"], id="nul"),
    pytest.param(setup_hostname, [], ["path [/etc/hostname\\x00zzz] holds a NUL byte"],
                 id="nul-after-file"),
    pytest.param(setup_deep, [], ["is longer than 256 bytes", "failed adding "], id="deep"),
    pytest.param(setup_many, [], ["too many files: a transfer holds at most 1024 files"],
                 id="too-many"),
    pytest.param(setup_not_utf8, [{"path": "pics/ok.jpg", "size": 3}],
                 ["skipping name that is not UTF-8 [{tmp}/pics/\\xfe.jpg]",
                  "skipping name that is not UTF-8 [{tmp}/pics/\\xff.jpg]"], id="not-utf8"),
    pytest.param(setup_bad_name, [], ["staging: invalid path [docs/trailing ] of len 9",
                                      "failed adding {tmp}/docs"], id="bad-name"),
]


@pytest.mark.parametrize("setup, entries, logged", STAGING)
def test_staging_refusals(agent, tmp_path, setup, entries, logged):
    src = tmp_path / "src"
    src.mkdir()
    try:
        staging_case(agent, src, setup, entries, logged)
    finally:
        if (src / "d").exists():
            remove_deep(str(src))


def staging_case(agent, src, setup, entries, logged):
    paths = setup(src)
    a, me = started(agent)
    a.send("staging:add", {"paths": paths})
    staged = a.wait_for("staging:set")
    assert staged["entries"] == entries
    a.send("transfer:create", {"dst_did": PEER})
    create = a.wait_for("transfer:create")
    assert create.get("manifest", []) == entries
    a.send("app:exit")
    assert a.wait_exit() == 0
    for line in logged:
        assert a.wait_log(line.format(tmp=src)), a.stderr


# ---- a full disk under the configuration directory ------------------------------------------


@pytest.fixture
def small_config(tmp_path):
    """A configuration directory on a 256 KiB tmpfs, unmounted at the end."""
    d = tmp_path / "config"
    d.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(d)], check=True)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", str(d)], check=False)


def fill(directory):
    """Fills the file system with one file; returns its path."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for _ in range(1 << 16):  # far more than the file system holds
            os.write(fd, b"\0" * 512)
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


def test_full_disk_loses_nothing(agent, small_config, tmp_path):
    # Lines longer than a page, so that they need space the full file system does not have.
    photos = tmp_path / "photos"
    photos.mkdir()
    for i in range(100):
        (photos / (f"{i:03}-" + "p" * 60 + ".jpg")).write_bytes(b"12345")
    a, me = started(agent, config=str(small_config))
    a.send("staging:add", {"paths": [str(photos)]})
    staged = a.wait_for("staging:set")["entries"]
    filler = fill(small_config)
    a.send("transfer:create", {"dst_did": PEER})
    a.send("device:identify", {"info": {"name": "N" * 8000, "owner": "Ann", "variant": "imac",
                                        "color": "red"}})
    sync(a)
    assert [e["type"] for e in a.out[-3:]] == ["staging:add", "staging:set", "app:reset"]
    assert a.wait_log(re.compile(
        r"\] transfer:create write .*events-v2.jsonl: No space left on device")), a.stderr
    assert a.wait_log(re.compile(r"\] device:identify write .*: No space left on device"))

    os.unlink(filler)
    a.send("transfer:create", {"dst_did": PEER})
    create = a.wait_for("transfer:create")
    assert create["id"] == 3 and create["manifest"] == staged  # no id used up, nothing lost
    assert not a.wait_for("staging:set").get("entries")
    a.send("app:exit")
    a.wait_exit()
    lines = journal_lines(str(small_config))
    assert [(e["type"], e["data"]["id"]) for e in lines] == [
        ("app:init", 1), ("device:identify", 2), ("transfer:create", 3)]

    b = agent(config=str(small_config))
    b.wait_for("db:finished")
    assert [e["type"] for e in b.out] == ["app:init", "device:identify", "transfer:create",
                                          "db:finished"]
    b.send("app:exit")
    b.wait_exit()


# ---- damaged journals and keys --------------------------------------------------------------


def first_start(agent, config_dir):
    a, me = started(agent)
    a.send("app:setup")
    a.wait_for("app:setup")
    a.send("app:exit")
    a.wait_exit()
    return me


def finished_with(stderr):
    done = [ln for ln in stderr.splitlines() if "main finished: " in ln]
    assert len(done) == 1, stderr
    return done[0].split("main finished: ", 1)[1]


BAD_LINES = [
    pytest.param('{"type":"app:setup","data":{"id":18446744073709551615,"time":1}}\n',
                 "events-v2.jsonl line 4: id 18446744073709551615 is out of range", id="last-id"),
    pytest.param('{"type":"app:setup","data":{"id":4,"time":9223372036854775807}}\n',
                 "events-v2.jsonl line 4: time 9223372036854775807 is out of range",
                 id="time-overflow"),
    pytest.param("garbage\n", "events-v2.jsonl line 4: ", id="garbage"),
]


@pytest.mark.parametrize("line, error", BAD_LINES)
def test_journal_lines_that_stop_the_start(agent, config_dir, line, error):
    first_start(agent, config_dir)
    path = os.path.join(config_dir, "events-v2.jsonl")
    with open(path, "a") as f:
        f.write(line)
    before = open(path, "rb").read()
    b = agent()
    assert b.wait_exit() == 0
    assert error in finished_with(b.stderr), b.stderr
    assert os.path.join(config_dir, "events-v2.jsonl") in finished_with(b.stderr)
    assert "db:finished" not in [e["type"] for e in b.out]
    assert open(path, "rb").read() == before


def test_last_record_without_newline_is_kept(agent, config_dir):
    first_start(agent, config_dir)
    path = os.path.join(config_dir, "events-v2.jsonl")
    with open(path, "a") as f:
        f.write('{"type":"app:setup","data":{"id":4,"time":1765773744000}}')
    b = agent()
    b.wait_for("db:finished")
    assert b.out[3] == {"type": "app:setup", "data": {"id": 4, "time": 1765773744000}}
    b.send("app:setup")
    assert b.wait_for("app:setup")["id"] == 5
    b.send("app:exit")
    b.wait_exit()
    assert [e["data"]["id"] for e in journal_lines(config_dir)] == [1, 2, 3, 4, 5]
    assert b.wait_log("kept as a record")


def test_empty_journal_beside_an_identity_is_reported(agent, config_dir):
    first_start(agent, config_dir)
    path = os.path.join(config_dir, "events-v2.jsonl")
    open(path, "w").close()
    b = agent()
    assert b.wait_for("app:init")["id"] == 1
    b.send("app:exit")
    b.wait_exit()
    assert f"SERIOUS: the journal {path} is empty although this device's identity exists" \
        in b.stderr


def test_corrupt_key_is_moved_aside(agent, config_dir):
    me = first_start(agent, config_dir)
    key = os.path.join(config_dir, "id.key")
    cert = os.path.join(config_dir, "id.cert")
    old_key, old_cert = open(key, "rb").read(), open(cert, "rb").read()
    with open(key, "wb") as f:
        f.write(old_key[: len(old_key) // 2])
    b = agent()
    b.wait_for("db:finished")
    b.send("app:exit")
    b.wait_exit()
    aside = sorted(n for n in os.listdir(config_dir) if ".bad-" in n)
    assert [n.split(".bad-")[0] for n in aside] == ["id.cert", "id.key"]
    assert open(os.path.join(config_dir, aside[0]), "rb").read() == old_cert
    assert open(os.path.join(config_dir, aside[1]), "rb").read() == old_key[: len(old_key) // 2]
    assert b.wait_log("does not load")
    assert me not in re.findall(r"I am (\S+)", b.stderr)
