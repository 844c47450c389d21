"""Files moving between two real agents, each a device in a network namespace of its own: a
folder over each transport, many small files, an empty transfer, and every kind of break on
the way (kill -9 of either side, the cable pulled for 10 s, cancel from either side, a decline,
a source file changed after staging, a full destination disk). Every copy is compared with its
source by hash. Transfers that must still be running when something happens to them go over a
link limited with `tc` to a few Mbit/s."""

import hashlib
import json
import os
import re
import subprocess
import time

import pytest


MiB = 1 << 20


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MiB):
            h.update(chunk)
    return h.hexdigest()


def tree(root):
    """Relative path -> hash of every file under root (directories by their files)."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = sha(p)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def limit(device, rate):
    device.sh(f"tc qdisc replace dev eth0 root tbf rate {rate} burst 32kb latency 400ms")


def only_transport(device, transport):
    """Drops the other transport's packets on the way out of the device (mDNS stays)."""
    rule = ("udp dport != 5353 udp sport != 5353 drop" if transport == "tcp"
            else "meta l4proto tcp drop")
    device.sh("nft add table inet only && nft add chain inet only out "
              "'{ type filter hook output priority 0 ; }' && "
              f"nft add rule inet only out {rule}")


class Pair:
    """Two connected agents: a sends, b receives."""

    def __init__(self, lan, tmp, before=None):
        self.lan = lan
        self.tmp = tmp
        if before:
            before(lan)
        self.a = self.start(0)
        self.b = self.start(1)
        self.wait_connected()

    def start(self, i):
        ag = self.lan.agent(i)
        ag.wait_for("db:finished")
        ag.did = did_of(ag)
        return ag

    def wait_connected(self):
        for ag in (self.a, self.b):
            ag.send("app:setup")
        self.a.wait_for("local:connected", lambda d: d["did"] == self.b.did, timeout=60)
        self.b.wait_for("local:connected", lambda d: d["did"] == self.a.did, timeout=60)

    def restart(self, i):
        """Starts device i's agent again on its own configuration directory (same identity,
        same journal, set up already) and waits until it is connected to the other."""
        ag = self.start(i)
        other = self.b if i == 0 else self.a
        ag.wait_for("local:connected", lambda d: d["did"] == other.did, timeout=60)
        if i == 0:
            self.a = ag
        else:
            self.b = ag
        return ag

    def offer(self, paths):
        self.a.send("staging:add", {"paths": paths})
        self.a.wait_for("staging:set")
        self.a.send("transfer:create", {"dst_did": self.b.did})
        tid = self.a.wait_for("transfer:create")["tid"]
        self.b.wait_for("transfer:create", lambda d: d["tid"] == tid, timeout=30)
        return tid

    def accept(self, tid, dst):
        os.makedirs(dst, exist_ok=True)
        self.b.send("transfer:accept", {"tid": tid, "dst_dir": dst})
        return self.b.wait_for("transfer:accept", lambda d: d["tid"] == tid)["dst_top_names"]

    def finished(self, agent, tid, src=None, timeout=120):
        """The next transfer:finish of tid on agent, from `src` ("" for its own)."""
        return agent.wait_for("transfer:finish", lambda d: d["tid"] == tid and
                              (src is None or d["src"] == src), timeout=timeout)


def seen(agent, type_, pred, timeout=30):
    """A message already written by the agent, or the next one: unlike wait_for, it also
    looks at lines before the last one a wait_for returned."""
    for env in agent.out:
        if env["type"] == type_ and pred(env["data"]):
            return env["data"]
    return agent.wait_for(type_, pred, timeout=timeout)


def did_of(agent):
    for env in agent.out:
        if env["type"] == "app:init":
            return env["data"]["did"]
    return agent.wait_for("app:init")["did"]


def journal(agent):
    with open(os.path.join(agent.config_dir, "events-v2.jsonl")) as f:
        return [json.loads(line) for line in f]


def transmit_offsets(agent, tid):
    return [e["data"]["offset"] for e in journal(agent)
            if e["type"] == "transmit:finish" and e["data"]["tid"] == tid]


def sample(root):
    """A folder of mixed sizes with an empty file first in order and a nested directory."""
    src = os.path.join(root, "photos")
    write(os.path.join(src, "0-empty.txt"), b"")
    write(os.path.join(src, "a.jpg"), os.urandom(3 * MiB + 17))
    write(os.path.join(src, "b.txt"), b"hello\n")
    write(os.path.join(src, "2020", "deep", "c.bin"), os.urandom(700 * 1024))
    write(os.path.join(src, "2020", "empty-too"), b"")
    return src


@pytest.mark.parametrize("transport", ["tcp", "quic"])
def test_folder_arrives_over_each_transport(lan, tmp_path, transport):
    p = Pair(lan(2), str(tmp_path),
             before=lambda net: [only_transport(d, transport) for d in net.devices])
    src = sample(str(tmp_path / "src"))
    tid = p.offer([src])
    names = p.accept(tid, str(tmp_path / "dst"))
    fin = p.finished(p.b, tid, "")
    assert "err" not in fin, fin
    assert "err" not in p.finished(p.a, tid, p.b.did)
    assert tree(os.path.join(tmp_path, "dst", names["photos"])) == tree(src)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
    assert transmit_offsets(p.b, tid)[-1] == total


def test_many_small_files_then_an_empty_transfer(lan, tmp_path):
    p = Pair(lan(2), str(tmp_path))
    src = str(tmp_path / "many")
    for i in range(1024):
        write(os.path.join(src, f"d{i % 7}", f"f{i:04d}"), os.urandom(1 + (i * 37) % 3000))
    tid = p.offer([src])
    names = p.accept(tid, str(tmp_path / "dst"))
    assert "err" not in p.finished(p.b, tid, "")
    assert tree(os.path.join(tmp_path, "dst", names["many"])) == tree(src)

    # Nothing staged: a transfer without entries finishes on both sides at once.
    p.a.send("transfer:create", {"dst_did": p.b.did})
    empty = p.a.wait_for("transfer:create")["tid"]
    p.b.wait_for("transfer:create", lambda d: d["tid"] == empty)
    p.b.send("transfer:accept", {"tid": empty, "dst_dir": str(tmp_path / "dst")})
    assert "err" not in p.finished(p.b, empty, "")
    assert "err" not in p.finished(p.a, empty, p.b.did)
    assert transmit_offsets(p.b, empty) == [0]


def big_file(tmp_path, size):
    src = str(tmp_path / "big.bin")
    write(src, os.urandom(size))
    return src


def wait_offset(agent, tid, at_least, timeout=60):
    return agent.wait_for("transfer:status", lambda d: d["tid"] == tid and
                          d["offset"] >= at_least, timeout=timeout)


def test_sender_killed_half_way_resumes(lan, tmp_path):
    net = lan(2)
    p = Pair(net, str(tmp_path), before=lambda n: limit(n.devices[0], "16mbit"))
    size = 12 * MiB
    src = big_file(tmp_path, size)
    tid = p.offer([src])
    p.accept(tid, str(tmp_path / "dst"))
    wait_offset(p.b, tid, size // 2)
    p.a.proc.kill()
    p.a.proc.wait()
    # The receiver records how far it got when the stream breaks.
    p.b.wait_for("transmit:finish", lambda d: d["tid"] == tid, timeout=30)
    reached = transmit_offsets(p.b, tid)[-1]
    assert size // 2 <= reached < size

    p.restart(0)  # the same configuration directory: same device, same journal
    # The new stream starts at the receiver's offset: the sender's first report is past it.
    first = p.a.wait_for("transfer:status", lambda d: d["tid"] == tid, timeout=30)
    assert first["offset"] >= reached
    assert "err" not in p.finished(p.b, tid, "")
    assert sha(str(tmp_path / "dst" / "big.bin")) == sha(src)


def checkpoints(agent, tid):
    return [e["data"]["offset"] for e in journal(agent)
            if e["type"] == "transmit:finish" and e["data"]["tid"] == tid
            and e["data"].get("checkpoint")]


def kill_receiver(p, tid, at, after_checkpoint=False):
    """Kills the receiver with SIGKILL once it reports `at` bytes, or right after the first
    checkpoint it journals from then on; returns the offset journalled last."""
    wait_offset(p.b, tid, at)
    if after_checkpoint:
        before = len(checkpoints(p.b, tid))
        deadline = time.monotonic() + 10
        while len(checkpoints(p.b, tid)) == before and time.monotonic() < deadline:
            time.sleep(0.005)
        assert len(checkpoints(p.b, tid)) > before
    p.b.proc.kill()
    p.b.proc.wait()
    return transmit_offsets(p.b, tid)[-1]


@pytest.mark.parametrize("kills", [
    [(0.5, False, False)],
    # twice in a row, each time just after a checkpoint was journalled
    [(0.3, True, False), (0.7, True, False)],
    # someone cuts the partial copy short while the agent is down
    [(0.5, False, True)],
], ids=["half-way", "twice", "copy-shortened"])
def test_receiver_killed_resumes_from_its_checkpoint(lan, tmp_path, kills):
    net = lan(2)
    p = Pair(net, str(tmp_path), before=lambda n: limit(n.devices[0], "16mbit"))
    size = 12 * MiB
    src = big_file(tmp_path, size)
    copy = str(tmp_path / "dst" / "big.bin")
    tid = p.offer([src])
    p.accept(tid, str(tmp_path / "dst"))
    resumed = 0
    for frac, after_checkpoint, shorten in kills:
        # A kill -9 writes nothing more: what the receiver journalled while bytes arrived is
        # where it goes on from, unless the copy on disk holds less by now.
        journalled = kill_receiver(p, tid, int(size * frac), after_checkpoint)
        assert resumed < journalled < size
        assert os.path.getsize(copy) >= journalled
        start = journalled
        if shorten:
            start = journalled // 3
            os.truncate(copy, start)
        p.restart(1)
        asked = f"transmit {tid}: requesting {size - start} bytes from offset {start}"
        assert p.b.wait_log(asked, timeout=30), p.b.stderr
        sent = f"transmit {tid}: sending {size - start} bytes from offset {start}"
        assert p.a.wait_log(sent, timeout=30), p.a.stderr
        resumed = journalled
    assert "err" not in p.finished(p.b, tid, "")
    assert "err" not in p.finished(p.a, tid, p.b.did)
    assert sha(copy) == sha(src)


def test_cable_pulled_for_ten_seconds(lan, tmp_path):
    net = lan(2)
    p = Pair(net, str(tmp_path), before=lambda n: limit(n.devices[0], "16mbit"))
    size = 12 * MiB
    src = big_file(tmp_path, size)
    tid = p.offer([src])
    p.accept(tid, str(tmp_path / "dst"))
    wait_offset(p.b, tid, size // 3)
    net.devices[1].link_down()
    pulled = time.monotonic()
    # Without progress the data stream dies after about 4 s, on both sides.
    seen(p.b, "transmit:finish", lambda d: d["tid"] == tid, timeout=15)
    seen(p.a, "transmit:finish", lambda d: d["tid"] == tid, timeout=15)
    died = time.monotonic() - pulled
    assert 3 <= died < 12, died
    time.sleep(max(0, 10 - (time.monotonic() - pulled)))
    net.devices[1].link_up()
    reached = transmit_offsets(p.b, tid)[-1]
    assert 0 < reached < size
    assert "err" not in p.finished(p.b, tid, "", timeout=120)
    assert sha(str(tmp_path / "dst" / "big.bin")) == sha(src)


@pytest.mark.parametrize("side", ["sender", "receiver"])
def test_cancel_while_bytes_move(lan, tmp_path, side):
    p = Pair(lan(2), str(tmp_path), before=lambda n: limit(n.devices[0], "8mbit"))
    src = big_file(tmp_path, 8 * MiB)
    tid = p.offer([src])
    p.accept(tid, str(tmp_path / "dst"))
    wait_offset(p.b, tid, 1)
    me, other = (p.a, p.b) if side == "sender" else (p.b, p.a)
    me.send("transfer:finish", {"tid": tid})
    assert "err" not in p.finished(me, tid, "")
    assert "err" not in p.finished(other, tid, me.did, timeout=30)
    # Both streams end, and nothing more moves.
    for ag in (p.a, p.b):
        seen(ag, "transmit:finish", lambda d: d["tid"] == tid, timeout=15)
    reached = os.path.getsize(str(tmp_path / "dst" / "big.bin"))
    time.sleep(1)
    assert os.path.getsize(str(tmp_path / "dst" / "big.bin")) == reached < 8 * MiB


def test_decline_before_accept(lan, tmp_path):
    p = Pair(lan(2), str(tmp_path))
    src = big_file(tmp_path, 1000)
    tid = p.offer([src])
    p.b.send("transfer:finish", {"tid": tid})
    assert "err" not in p.finished(p.b, tid, "")
    assert "err" not in p.finished(p.a, tid, p.b.did, timeout=30)
    # A late accept is refused: nothing is written.
    p.b.send("transfer:accept", {"tid": tid, "dst_dir": str(tmp_path)})
    p.b.send("app:reset")
    p.b.wait_for("app:reset")
    assert not [e for e in p.b.out if e["type"] == "transfer:accept"]
    assert not os.path.exists(str(tmp_path / "big (1).bin"))


def test_source_changed_after_staging(lan, tmp_path):
    p = Pair(lan(2), str(tmp_path))
    src = big_file(tmp_path, 5000)
    tid = p.offer([src])
    write(src, b"shorter now")
    p.accept(tid, str(tmp_path / "dst"))
    fin = p.finished(p.a, tid, "")
    assert (fin["err"], fin["err_details"]) == ("io", "file seems to have changed unexpectedly")
    theirs = p.finished(p.b, tid, p.a.did, timeout=30)
    assert theirs["err"] == "io" and "err_details" not in theirs


def test_full_destination_disk(lan, tmp_path):
    # Mounted before the agents start, so that their namespaces see it.
    small = str(tmp_path / "small-disk")
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tandrel-e2e", small], check=True)
    try:
        p = Pair(lan(2), str(tmp_path))
        src = big_file(tmp_path, 3 * MiB)
        tid = p.offer([src])
        p.accept(tid, small)
        fin = p.finished(p.b, tid, "")
        assert fin["err"] == "io"
        assert fin["err_details"] == f"write {small}/big.bin: no space left on device"
        assert p.finished(p.a, tid, p.b.did, timeout=30)["err"] == "io"
        # The agent keeps serving: the next transfer goes elsewhere and arrives.
        other = big_file(tmp_path / "next", 4000)
        tid2 = p.offer([other])
        names = p.accept(tid2, str(tmp_path / "dst"))
        assert "err" not in p.finished(p.b, tid2, "")
        assert sha(str(tmp_path / "dst" / names["big.bin"])) == sha(other)
    finally:
        subprocess.run(["umount", "-l", small], check=False)


def test_link_swapped_into_the_destination_mid_transfer(lan, tmp_path):
    p = Pair(lan(2), str(tmp_path), before=lambda n: limit(n.devices[0], "8mbit"))
    src = str(tmp_path / "photos")
    write(os.path.join(src, "a.bin"), os.urandom(MiB))
    write(os.path.join(src, "b.bin"), os.urandom(2 * MiB))
    write(os.path.join(src, "c.bin"), os.urandom(MiB))
    outside = str(tmp_path / "outside")
    os.makedirs(outside)
    dst = str(tmp_path / "dst")
    tid = p.offer([src])
    p.accept(tid, dst)
    wait_offset(p.b, tid, MiB + 1)  # b.bin is being written
    os.rename(os.path.join(dst, "photos"), os.path.join(dst, "moved"))
    os.symlink(outside, os.path.join(dst, "photos"))
    fin = p.finished(p.b, tid, "")
    assert (fin["err"], fin["err_details"]) == ("io", f"open {dst}/photos: not a directory")
    assert os.listdir(outside) == []
    assert sha(os.path.join(dst, "moved", "a.bin")) == sha(os.path.join(src, "a.bin"))


def test_third_device_asking_for_the_data_stream_gets_nothing(lan, tmp_path):
    """A device that is not part of a transfer may still open its data-stream topic: here c's
    journal claims a's transfer to b as its own, accepted, so that c dials "transmit/<tid>" as
    soon as it meets a. a must close that stream without sending a byte."""
    net = lan(3)
    p = Pair(net, str(tmp_path), before=lambda n: limit(n.devices[0], "8mbit"))
    src = big_file(tmp_path, 4 * MiB)
    tid = p.offer([src])
    p.accept(tid, str(tmp_path / "dst"))
    wait_offset(p.b, tid, 1)
    # b goes away for good: the transfer stays active on a, with no stream running.
    p.b.proc.kill()
    p.b.proc.wait()
    seen(p.a, "transmit:finish", lambda d: d["tid"] == tid, timeout=15)
    create = seen(p.a, "transfer:create", lambda d: d["tid"] == tid)

    c = net.agent(2)
    c.wait_for("db:finished")
    dc = did_of(c)
    c.send("app:exit")
    assert c.wait_exit() == 0
    lines = journal(c)
    own = max(e["data"]["id"] for e in lines if not e["data"].get("src"))
    stolen = str(tmp_path / "stolen")
    os.makedirs(stolen)
    forged = [
        {"type": "transfer:create", "data": {
            "tid": tid, "id": create["id"], "time": create["time"], "src_did": p.a.did,
            "dst_did": dc, "manifest": create["manifest"], "src": p.a.did}},
        {"type": "transfer:accept", "data": {
            "id": own + 1, "time": create["time"], "tid": tid, "src": "", "dst_dir": stolen,
            "dst_top_names": {"big.bin": "big.bin"}}},
    ]
    with open(os.path.join(c.config_dir, "events-v2.jsonl"), "a") as f:
        for e in forged:
            f.write(json.dumps(e, separators=(",", ":")) + "\n")

    sending = f"transmit {tid}: sending"
    sent_before = p.a.stderr.count(sending)
    c = net.agent(2)
    c.wait_for("db:finished")
    c.send("app:setup")
    c.wait_for("local:connected", lambda d: d["did"] == p.a.did, timeout=60)
    # c asks; a closes the stream, so c's transmission ends with nothing written.
    fin = c.wait_for("transmit:finish", lambda d: d["tid"] == tid, timeout=30)
    assert c.wait_log(f"transmit {tid}: requesting {4 * MiB} bytes from offset 0")
    assert os.listdir(stolen) == []
    assert fin["offset"] == 0
    assert p.a.wait_log(re.compile(r"\] net:conn permission denied"), timeout=30), p.a.stderr
    assert p.a.stderr.count(sending) == sent_before
    assert not [e for e in c.out if e["type"] == "transfer:status" and e["data"]["offset"] > 0]


def test_destination_disk_full_while_resuming(lan, tmp_path):
    """The receiver is killed half way, its disk fills up while it is down, and the resumed
    stream runs out of space: the transfer fails with the write error, and no offset in the
    journal ever claims more than the copy holds."""
    small = str(tmp_path / "small-disk")
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tandrel-e2e", small], check=True)
    try:
        p = Pair(lan(2), str(tmp_path), before=lambda n: limit(n.devices[0], "16mbit"))
        size = 12 * MiB
        src = big_file(tmp_path, size)
        tid = p.offer([src])
        p.accept(tid, small)
        journalled = kill_receiver(p, tid, size // 2)
        assert 0 < journalled < size
        st = os.statvfs(small)
        write(os.path.join(small, "filler"), b"\0" * (st.f_bavail * st.f_frsize - MiB))
        p.restart(1)
        assert p.b.wait_log(f"transmit {tid}: requesting {size - journalled} bytes from offset "
                            f"{journalled}", timeout=30), p.b.stderr
        fin = p.finished(p.b, tid, "")
        assert fin["err"] == "io"
        assert fin["err_details"] == f"write {small}/big.bin: no space left on device"
        assert p.finished(p.a, tid, p.b.did, timeout=30)["err"] == "io"
        held = os.path.getsize(os.path.join(small, "big.bin"))
        assert journalled < held < size
        assert max(transmit_offsets(p.b, tid)) <= held
    finally:
        subprocess.run(["umount", "-l", small], check=False)
