"""One device driven through the life of transfers: staging, an outgoing create completed by
the agent, a peer's incoming create (written by the test with a `src`, as peer control would
put it on the bus), accept with free destination names, finish, remove, deleting the files of
a failed transfer, refusals that are neither shown nor journaled, and a restart whose replay
shows exactly what was journaled."""

import os
import re
import uuid

from conftest import journal_lines

PEER = "Q" * 42 + "0="
OTHER = "R" * 42 + "0="
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
PERSISTENT = {"app:init", "app:setup", "device:identify", "transfer:create", "transfer:accept",
              "transfer:finish", "transmit:finish", "transfer:remove", "transfer:delete_files"}


def started(agent):
    a = agent()
    me = a.wait_for("app:init")["did"]
    a.wait_for("device:identify")
    return a, me


def mark(a, n):
    """A message nobody acts on, to know that everything sent before it has been handled."""
    a.send("app:reset", {})
    a.wait_for("app:reset")


def types_after(a, start):
    return [e["type"] for e in a.out[start:]]


def test_outgoing_transfer(agent, config_dir, tmp_path):
    src = tmp_path / "photos"
    (src / "2020").mkdir(parents=True)
    (src / "a.jpg").write_bytes(b"12345")
    (src / "2020" / "b.jpg").write_bytes(b"123")
    (src / ".hidden").write_bytes(b"x")
    a, me = started(agent)

    a.send("staging:add", {"paths": [str(tmp_path / "missing"), str(src)]})
    assert a.wait_for("staging:add") == {"paths": [str(tmp_path / "missing"), str(src)]}
    staged = a.wait_for("staging:set")
    assert staged["entries"] == [{"path": "photos/2020/b.jpg", "size": 3},
                                 {"path": "photos/a.jpg", "size": 5}]
    assert staged["src_paths"] == {"photos": str(src)}
    assert a.wait_log("failed adding " + str(tmp_path / "missing"))

    a.send("transfer:create", {"dst_did": PEER})
    create = a.wait_for("transfer:create")
    assert UUID_RE.match(create["tid"])
    assert (create["id"], create["src_did"], create["dst_did"], create["src"]) == (3, me, PEER, "")
    assert create["manifest"] == staged["entries"]
    assert create["src_paths"] == staged["src_paths"]
    empty = a.wait_for("staging:set")
    assert not empty.get("entries") and not empty.get("src_paths")
    tid = create["tid"]

    # Removing before the end is refused; cancelling finishes it; then it can be removed once.
    a.send("transfer:remove", {"tid": tid})
    a.send("transfer:finish", {"tid": tid})
    fin = a.wait_for("transfer:finish")
    assert (fin["id"], fin["tid"], fin["src"]) == (4, tid, "")
    a.send("transfer:finish", {"tid": tid})  # twice: "transition is impossible"
    a.send("transfer:remove", {"tid": tid})
    assert a.wait_for("transfer:remove")["id"] == 5
    a.send("transfer:remove", {"tid": tid})  # "redundant message"
    mark(a, 1)
    a.send("app:exit")
    a.wait_exit()
    log = a.stderr
    assert re.search(r"\] transfer:remove transition is impossible$", log, re.M), log
    assert re.search(r"\] transfer:finish transition is impossible$", log, re.M), log
    assert re.search(r"\] transfer:remove redundant message$", log, re.M), log
    shown = [e for e in a.out if e["type"] in PERSISTENT]
    assert [e["type"] for e in shown] == ["app:init", "device:identify", "transfer:create",
                                          "transfer:finish", "transfer:remove"]
    assert journal_lines(config_dir) == [e for e in shown]

    # The restart replays exactly those lines, and the staging starts empty.
    b = agent()
    b.wait_for("db:finished")
    assert b.raw[:-1] == [r for r, e in zip(a.raw, a.out) if e["type"] in PERSISTENT]
    b.send("transfer:create", {"dst_did": PEER})
    again = b.wait_for("transfer:create")
    assert again["id"] == 6 and again["tid"] != tid and not again.get("manifest")
    b.send("app:exit")
    b.wait_exit()


def test_incoming_transfer_fails_and_its_files_are_deleted(agent, config_dir, tmp_path):
    dst = tmp_path / "dst"
    (dst / "album").mkdir(parents=True)  # taken: the transfer's album becomes "album (1)"
    a, me = started(agent)
    tid = str(uuid.uuid4())
    manifest = [{"path": "album/a.bin", "size": 10}, {"path": "album/b.bin", "size": 10},
                {"path": "single.txt", "size": 4}]
    offer = {"tid": tid, "id": 40, "time": 1000, "src_did": PEER, "dst_did": me,
             "manifest": manifest, "src": PEER}

    # Offers the peer may not make: from someone else, for someone else, with a bad path,
    # and a finish from a device that has no part in it.
    a.send("transfer:create", dict(offer, src_did=OTHER))
    a.send("transfer:create", dict(offer, dst_did=OTHER))
    a.send("transfer:create", dict(offer, manifest=[{"path": "album/../../etc", "size": 1}]))
    a.send("transfer:create", offer)
    got = a.wait_for("transfer:create")
    assert got == dict(offer)  # the peer's stamp is kept; nothing is added
    a.send("transfer:create", offer)  # the same offer again is absorbed
    a.send("transfer:finish", {"tid": tid, "src": OTHER, "id": 3, "time": 5})
    mark(a, 1)
    assert types_after(a, 3).count("transfer:create") == 1
    assert "transfer:finish" not in types_after(a, 3)
    assert not list(dst.glob("album/*"))

    a.send("transfer:accept", {"tid": tid, "dst_dir": str(dst)})
    acc = a.wait_for("transfer:accept")
    assert acc["id"] == 3 and acc["dst_dir"] == str(dst)
    assert acc["dst_top_names"] == {"album": "album (1)", "single.txt": "single.txt"}
    a.send("transfer:accept", {"tid": tid, "dst_dir": str(dst)})  # inconsistent: not shown

    # The data stream broke after 12 bytes: album (1)/a.bin and part of b.bin were written.
    (dst / "album (1)").mkdir()
    (dst / "album (1)" / "a.bin").write_bytes(b"0" * 10)
    (dst / "album (1)" / "b.bin").write_bytes(b"0" * 2)
    a.send("transmit:finish", {"tid": tid, "offset": 12, "duration": 40})
    assert a.wait_for("transmit:finish")["id"] == 4
    a.send("transfer:finish", {"tid": tid, "err": "io", "err_details": "broken pipe"})
    fin = a.wait_for("transfer:finish")
    assert (fin["id"], fin["err"], fin["err_details"]) == (5, "io", "broken pipe")

    a.send("transfer:delete_files", {"tid": tid})
    deleted = a.wait_for("transfer:delete_files")
    assert deleted["id"] == 6
    assert deleted["succeeded"] == [str(dst / "album (1)")]
    assert not deleted.get("failed")
    assert not (dst / "album (1)").exists() and (dst / "album").exists()
    # One that already carries results is skipped.
    a.send("transfer:delete_files", {"tid": tid, "succeeded": ["/x"]})
    a.send("transfer:remove", {"tid": tid})
    assert a.wait_for("transfer:remove")["id"] == 7
    a.send("app:exit")
    a.wait_exit()
    assert [e["type"] for e in a.out].count("transfer:delete_files") == 1
    assert re.search(r"\] transfer:create permission denied$", a.stderr, re.M)
    assert re.search(r"\] transfer:create invalid path \[album/../../etc\]", a.stderr, re.M)
    assert re.search(r"\] transfer:accept inconsistent state transition$", a.stderr, re.M)

    journal = journal_lines(config_dir)
    assert [(e["type"], e["data"]["id"]) for e in journal[2:]] == [
        ("transfer:create", 40), ("transfer:accept", 3), ("transmit:finish", 4),
        ("transfer:finish", 5), ("transfer:delete_files", 6), ("transfer:remove", 7)]

    # After a restart nothing is deleted again and the state is back: the transfer is removed.
    (dst / "album (1)").mkdir()
    b = agent()
    b.wait_for("db:finished")
    b.send("transfer:remove", {"tid": tid})
    mark(b, 1)
    b.send("app:exit")
    b.wait_exit()
    assert (dst / "album (1)").exists()
    assert re.search(r"\] transfer:remove redundant message$", b.stderr, re.M)
    assert [e["type"] for e in b.out][:8] == [e["type"] for e in journal]
