"""tandrel-term against one real agent, each run in a network namespace of its own: the first
start's set-up, the line mode's output on a pipe, commands and their errors, the one-shot
commands' exit statuses, a journal with peers and offers (names with terminal escapes among
them) shown safely, a second front end refused, an agent killed with -9; and the screen, in a
terminal, drawn from a stand-in agent that reports a running transfer."""

import base64
import json
import os
import re
import subprocess
import time
import uuid

import pytest

from conftest import binary, journal_lines, journal_path
from term_driver import TIMEOUT, Netns, Screen, run_term, term_binary, term_env

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = "\x1b]0;pwned\x07Evil\x1b[2J\x9b31m" + "\u202e" + "W" * 300
LAPTOP = base64.b64encode(bytes([1]) * 32).decode()
LAB = base64.b64encode(bytes([2]) * 32).decode()
EVIL = base64.b64encode(bytes([3]) * 32).decode()


@pytest.fixture
def ns():
    n = Netns()
    yield n
    n.close()


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def suggested_name(env):
    out = subprocess.run([binary(), "info"], env=env, capture_output=True, text=True).stdout
    return re.search(r"^suggested device name: (.*)$", out, re.M).group(1)


def seed(ns, env, config_dir):
    """A configuration directory that has been set up, then heard of three peers (Laptop, Lab
    and one with a hostile name) and received one offer from Laptop and one from the hostile
    peer. Returns this device's id and the two offers' ids."""
    r = run_term(ns, [], env, stdin_text="quit\n")
    assert r.returncode == 0, r.stderr
    me = journal_lines(config_dir)[0]["data"]["did"]
    offer, evil_offer = str(uuid.uuid4()), str(uuid.uuid4())

    def ident(src, name):
        return {"type": "device:identify", "data": {"id": 1, "time": 1, "src": src, "info": {
            "name": name, "owner": "Ann", "variant": "macbook", "color": "red"}}}

    lines = [ident(LAPTOP, "Laptop"), ident(LAB, "Lab"), ident(EVIL, HOSTILE),
             {"type": "transfer:create", "data": {
                 "tid": offer, "id": 2, "time": 2, "src_did": LAPTOP, "dst_did": me,
                 "manifest": [{"path": "photos/a.jpg", "size": 5},
                              {"path": "photos/b.jpg", "size": 1000}], "src": LAPTOP}},
             {"type": "transfer:create", "data": {
                 "tid": evil_offer, "id": 2, "time": 2, "src_did": EVIL, "dst_did": me,
                 "manifest": [{"path": "\u009b2Jred\u202e.txt", "size": 7}],
                 "src": EVIL}}]
    with open(journal_path(config_dir), "a") as f:
        for line in lines:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
    return me, offer, evil_offer


def test_line_mode_first_start_commands_and_errors(ns, tmp_path, home):
    """Standard output on a pipe gives plain lines: the set-up with the suggested name, help,
    and one error line per faulty command; the end of standard input ends it with status 0.
    The second start asks nothing: the set-up is journaled."""
    cfg = tmp_path / "cfg"
    env = term_env(cfg, home)
    name = suggested_name(env)
    f = tmp_path / "f.txt"
    f.write_text("x")
    r = run_term(ns, [], env, stdin_text=(
        "help\nsend nobody {f}\nsend\nbogus\naccept 7\ndecline x\n"
        "send nobody '{f}\n").format(f=f))
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[:3] == [
        f'This device is called "{name}" (change it with: name NEW NAME).',
        f"This device: {name}",
        "Ready. Commands: send DEVICE PATH…, accept N [DIR], decline N, cancel N, remove N, "
        "delete N, name NEW NAME, help, quit"]
    assert out[3].startswith("send DEVICE PATH…") and out[10].startswith("quit")
    assert out[11:] == [
        'error: unknown device "nobody"',
        "error: usage: send DEVICE PATH…",
        'error: unknown command "bogus"; type help',
        "error: no transfer #7",
        "error: usage: decline N (N is the transfer's number)",
        "error: unterminated '"]
    assert "\x1b" not in r.stdout
    types = [e["type"] for e in journal_lines(cfg)]
    assert types == ["app:init", "device:identify", "app:setup"]

    r = run_term(ns, [], env, stdin_text="name  Studio 2 \n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == f"This device: {name}"
    assert 'This device is now called "Studio 2"' in r.stdout
    last = journal_lines(cfg)[-1]
    assert (last["type"], last["data"]["info"]["name"]) == ("device:identify", "Studio 2")


def test_journal_with_peers_shown_safely(ns, tmp_path, home):
    """Devices and offers from the journal are listed; a peer's name and file names with
    terminal escapes come out with every control character replaced; an offer is accepted
    into a directory and can then no longer be declined; device names resolve by name,
    prefix and id, and an ambiguous or missing one is an error."""
    cfg = tmp_path / "cfg"
    env = term_env(cfg, home)
    me, offer, evil_offer = seed(ns, env, cfg)
    dst = tmp_path / "dst"
    dst.mkdir()
    r = run_term(ns, [], env, stdin_text=(
        f"send la {dst}\nsend laptop {tmp_path}/missing\nsend {LAB[:10]} {tmp_path}/missing\n"
        f"accept 1 {dst}\ndecline 1\naccept 2 {tmp_path}/missing\ndecline 2\ncancel 2\n"))
    assert r.returncode == 0, r.stderr
    out = r.stdout
    for c in "\x1b\x07\x9b\u202e":
        assert c not in out
    assert "device ?]0;pwned?Evil?[2J?31m?WWW" in out
    assert "#1 ← Laptop  photos  2 files  1005B  offered: accept 1 [DIR] or decline 1" in out
    assert re.search(r"#2 ← \?\]0;pwned\?Evil\S*…  \?2Jred\?\.txt  1 file  7B", out)
    errors = [l for l in out.splitlines() if l.startswith("error: ")]
    assert errors == [
        'error: "la" matches several devices: Laptop (AQEBAQEB…) Lab (AgICAgIC…); '
        "type more of the name or the id",
        f"error: no such file or directory: {tmp_path}/missing",
        f"error: no such file or directory: {tmp_path}/missing",
        "error: #1 is not an offer waiting for you; cancel 1 stops it",
        f"error: not a directory: {tmp_path}/missing",
        "error: #2 has already ended"]
    assert "#2 declined" in out
    assert f"#1: accepted into {dst}" in out
    by_type = {(e["type"], e["data"].get("tid")): e["data"] for e in journal_lines(cfg)}
    assert by_type[("transfer:accept", offer)]["dst_dir"] == str(dst)
    assert by_type[("transfer:finish", evil_offer)]["src"] == ""

    # Offering to a device that is not connected: staged, offered and journaled; the
    # one-shot send without --wait gives up waiting for it to connect, with status 1.
    album = tmp_path / "album"
    (album / "sub").mkdir(parents=True)
    (album / "a").write_text("12")
    (album / "sub" / "b").write_text("12345")
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    (hidden / ".secret").write_text("x")
    r = run_term(ns, [], env, stdin_text=f"send laptop {album}\nsend laptop {hidden}\n")
    assert r.returncode == 0, r.stderr
    assert "#3: offered album (2 files, 7B) to Laptop (Ann)" in r.stdout
    assert "error: nothing to send: hidden files, links and empty folders are left out" \
        in r.stdout
    r = run_term(ns, ["send", "laptop", str(album), "--timeout", "1"], env)
    assert r.returncode == 1, r.stderr
    assert r.stdout.splitlines()[-2:] == ["#4: offered album (2 files, 7B) to Laptop (Ann)",
                                          "Waiting for Laptop (Ann) to connect…"]
    assert r.stderr == ("tandrel-term: Laptop (Ann) did not connect; the offer stays and "
                        "reaches it the next time both devices run tandrel-term\n")
    creates = [e["data"] for e in journal_lines(cfg) if e["type"] == "transfer:create"]
    assert [(c["dst_did"], c["src"], len(c["manifest"])) for c in creates[2:]] == \
        [(LAPTOP, "", 2), (LAPTOP, "", 2)]

    # The one-shot commands: a table of refusals and their exit statuses.
    f = tmp_path / "f.txt"
    f.write_text("x")
    cases = [
        (["send", "laptop", f"{tmp_path}/missing"], 2, "no such file or directory"),
        (["send", "la", str(f)], 2, "matches several devices"),
        (["send", "nobody", str(f), "--timeout", "1"], 2, 'unknown device "nobody"'),
        (["receive"], 2, "use --yes"),
        (["receive", "--yes", "--into", f"{tmp_path}/missing"], 2, "not a directory"),
        (["frobnicate"], 2, ""),
    ]
    for args, status, text in cases:
        r = run_term(ns, args, env)
        assert (r.returncode, text in r.stderr) == (status, True), (args, r.stderr)


def test_second_front_end_and_killed_agent(ns, tmp_path, home):
    """A second tandrel-term on the same configuration directory is refused at once and names
    the first; when the agent is killed, the front end says so with the agent's last log
    lines and ends with status 3."""
    cfg = tmp_path / "cfg"
    env = term_env(cfg, home)
    first = subprocess.Popen(ns.argv([term_binary()]), env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline().startswith("This device is called")
        r = run_term(ns, [], env, stdin_text="quit\n")
        assert r.returncode == 3
        assert f"another front end (process {first.pid}) is already running the agent on " \
               f"{cfg}" in r.stderr
        with open(f"/proc/{first.pid}/task/{first.pid}/children") as c:
            (agent_pid,) = [int(p) for p in c.read().split()]
        os.kill(agent_pid, 9)
        assert first.wait(timeout=TIMEOUT) == 3  # standard input still open: not a quit
        err = first.stderr.read()
        assert "the agent stopped unexpectedly (killed by signal 9 (Killed))" in err
        assert re.search(r"^  \d{4}/\d\d/\d\d \d\d:\d\d:\d\d I am \{[\w+/=]{44}\}$", err,
                         re.M), err
    finally:
        if first.poll() is None:
            first.kill()

    # An agent started by something else holds the directory: said as such.
    other = subprocess.Popen(ns.argv([binary()]), env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        head = [other.stderr.readline() for _ in range(3)]  # the lock is taken before "I am"
        assert any("I am " in line for line in head), head
        r = run_term(ns, [], env, stdin_text="quit\n")
        assert r.returncode == 3
        assert r.stderr.startswith(f"tandrel-term: another tandrel agent is already running on "
                                   f"{cfg}; stop it first"), r.stderr
    finally:
        other.stdin.close()
        other.wait(timeout=TIMEOUT)


def fake_script(tmp_path, steps):
    p = tmp_path / "script.json"
    p.write_text(json.dumps(steps))
    return str(p)


def out(type_, **data):
    return {"out": {"type": type_, "data": data}}


def test_screen_offer_progress_resize_and_hostile_names(tmp_path, home):
    """The interactive screen, in a terminal, fed by a stand-in agent: the offer is announced
    with sender, names and size; after `accept 1 DIR` the progress bar shows percentage,
    speed and time left; a resize redraws within the new width; the finished transfer shows
    as received; no escape sequence from a peer reaches the terminal; Ctrl-C ends it."""
    me, peer, tid = "M" * 43 + "=", "P" * 43 + "=", str(uuid.uuid4())
    dst = tmp_path / "dst"
    dst.mkdir()
    mib = 1 << 20
    steps = [
        out("app:init", id=1, time=1, did=me, dirs=[str(home / "Downloads")]),
        out("device:identify", id=2, time=1, src="", info={"name": "Desk", "owner": "Ann"}),
        out("app:setup", id=3, time=1),
        out("db:finished"),
        out("device:identify", id=1, time=1, src=peer,
            info={"name": "Lap\x1b[2J\x1b]0;pwned\x07top" + "x" * 200, "owner": "Ann"}),
        out("local:connected", did=peer, last_id=3),
        out("transfer:create", tid=tid, id=2, time=2, src_did=peer, dst_did=me, src=peer,
            manifest=[{"path": "album/\x1b[31mred.jpg", "size": 6 * mib},
                      {"path": "album/b.jpg", "size": 4 * mib}]),
        {"wait": "transfer:accept"},
        out("transfer:status", tid=tid, offset=5 * mib, speed=float(mib)),
        {"wait": "device:identify"},
        out("transfer:status", tid=tid, offset=7 * mib + mib // 2, speed=float(mib)),
        {"wait": "device:identify", "count": 2},
        out("transmit:finish", id=4, time=4, tid=tid, offset=10 * mib, duration=9000),
        out("transfer:finish", id=5, time=5, tid=tid, src=""),
    ]
    env = term_env(tmp_path / "cfg", home, {
        "TANDREL_AGENT": os.path.join(HERE, "fake_agent.py"),
        "FAKE_AGENT_SCRIPT": fake_script(tmp_path, steps)})
    (tmp_path / "cfg").mkdir()
    s = Screen([term_binary()], env, width=100, height=30)
    try:
        s.wait_for("(Ann) offers album (2 files, 10M): accept 1 [DI")
        text = s.text()
        assert "Lap?[2J?]0;pwned?top" in text
        assert "#1 ← Lap?[2J?]0;pwned?topxxx…  album  2 files  10M  offered" in text
        assert "album  2 files  10M  offered: accept 1 [DIR] or decline 1" in text
        assert "connected" in text
        s.type(f"accept 1 {dst}")
        s.keys("Enter")
        text = s.wait_for("] 50%  5M of 10M  1M/s  0:05 left")
        done, todo = re.search(r"\[(#+)(-+)\] 50%", text).groups()
        assert abs(len(done) - len(todo)) <= 1
        s.resize(60, 16)
        s.type("name Desk 2")  # the stand-in answers each rename with the next step
        s.keys("Enter")
        text = s.wait(lambda t: "75%" in t, "the second status after the resize")
        assert all(len(line) <= 60 for line in text.split("\n")), text
        assert re.search(r"\[#+-+\] 75%  7.5M of 10M  1M/s  0:03 left", text), text
        assert text.split("\n")[15].startswith(">")
        s.type("name Desk 3")
        s.keys("Enter")
        s.wait_for("received into")
        s.wait_for("#1 received into")
        s.keys("C-c")
        assert s.exit_status() == 130
    finally:
        s.close()


@pytest.mark.parametrize("end,status,last", [
    ([out("transmit:finish", id=4, time=4, tid="T", offset=10 << 20, duration=9000),
      out("transfer:finish", id=5, time=5, tid="T", src="")],
     0, "#1 received into DST"),
    ([out("transmit:finish", id=4, time=4, tid="T", offset=5 << 20, duration=9000),
      out("transfer:finish", id=5, time=5, tid="T", src="", err="io",
          err_details="write DST/album/b.jpg: no space left on device\x1b[2J")],
     1, "tandrel-term: #1 failed: write DST/album/b.jpg: no space left on device?[2J "
        "(delete 1 removes the partial files)"),
    ([out("transfer:finish", id=5, time=5, tid="T", src="P" * 43 + "=")],
     1, "tandrel-term: #1 cancelled by Lap"),
])
def test_receive_once_line_output(tmp_path, home, end, status, last):
    """`receive --yes --once` with its output on a pipe, fed by a stand-in agent: one line
    per event and per progress report, and an exit status from how the transfer ended."""
    me, peer, tid = "M" * 43 + "=", "P" * 43 + "=", str(uuid.uuid4())
    dst = tmp_path / "dst"
    dst.mkdir()
    steps = [
        out("app:init", id=1, time=1, did=me, dirs=[str(home / "Downloads")]),
        out("device:identify", id=2, time=1, src="", info={"name": "Desk", "owner": "Ann"}),
        out("app:setup", id=3, time=1),
        out("db:finished"),
        out("device:identify", id=1, time=1, src=peer, info={"name": "Lap", "owner": "Ann"}),
        out("local:connected", did=peer, last_id=3),
        out("transfer:create", tid=tid, id=2, time=2, src_did=peer, dst_did=me, src=peer,
            manifest=[{"path": "album/a.jpg", "size": 6 << 20},
                      {"path": "album/b.jpg", "size": 4 << 20}]),
        {"wait": "transfer:accept"},
        {"wait": "app:reset"},  # the accept has been answered
        out("transfer:status", tid=tid, offset=5 << 20, speed=float(1 << 20)),
    ] + json.loads(json.dumps(end).replace('"T"', json.dumps(tid)).replace("DST", str(dst)))
    (tmp_path / "cfg").mkdir()
    env = term_env(tmp_path / "cfg", home, {
        "TANDREL_AGENT": os.path.join(HERE, "fake_agent.py"),
        "FAKE_AGENT_SCRIPT": fake_script(tmp_path, steps)})
    r = subprocess.run([term_binary(), "receive", "--yes", "--once", "--into", str(dst)],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert r.returncode == status, r.stderr
    assert r.stdout.splitlines()[:4] == [
        f'Waiting for offers to "Desk"; files go to {dst}.',
        "Offer #1 from Lap (Ann): album (2 files, 10M)",
        f"#1: accepted into {dst}",
        "#1 receiving 50%  5M of 10M  1M/s  0:05 left"]
    shown = (r.stdout + r.stderr).strip().splitlines()
    assert shown[-1] == last.replace("DST", str(dst))


def test_screen_first_start_question(ns, tmp_path, home):
    """On a terminal the first start asks for the device's name, showing the suggestion;
    Ctrl-C at that question leaves without setting anything up, the next start asks again,
    and the name typed there is journaled before the set-up and shown on the screen."""
    cfg = tmp_path / "cfg"
    env = term_env(cfg, home)
    name = suggested_name(env)
    s = Screen(ns.argv([term_binary()]), env)
    try:
        s.wait_for(f"Device name [{name}]:")
        s.keys("C-c")
        assert s.exit_status() == 130
    finally:
        s.close()
    assert "app:setup" not in [e["type"] for e in journal_lines(cfg)]

    s = Screen(ns.argv([term_binary()]), env)
    try:
        s.wait_for(f"Device name [{name}]:")
        s.type("Studio \x1b[31m")  # the escape sequence is dropped as it is typed
        s.keys("Enter")
        text = s.wait_for("tandrel-term — this device: Studio")
        assert text.rstrip().split("\n")[-1] == ">"
        s.type("quit")
        s.keys("Enter")
        assert s.exit_status() == 0
    finally:
        s.close()
    lines = journal_lines(cfg)
    assert [e["type"] for e in lines[-2:]] == ["device:identify", "app:setup"]
    assert lines[-2]["data"]["info"]["name"] == "Studio"
