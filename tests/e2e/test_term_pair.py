"""Two tandrel-terms on two devices (two network namespaces): a folder offered on one screen
and accepted on the other arrives identical, both screens showing the offer, the progress bar
and the end; the one-shot `send --wait` and `receive --yes --once` both end with status 0; a
transfer cancelled on the receiving side ends the sender's `send --wait` with status 1."""

import filecmp
import os
import re
import subprocess
import time

import pytest

from term_driver import TIMEOUT, Pair, Screen, term_binary, term_env

CONNECT = 4 * TIMEOUT  # discovery and the first connection, on a slow sanitizer build


@pytest.fixture
def pair():
    p = Pair()
    yield p
    p.close()


def make_folder(root):
    """A folder of a few files, one of 12 MiB (about 2.5 s at 40 Mbit/s)."""
    album = root / "album"
    (album / "2020").mkdir(parents=True)
    (album / "a.txt").write_text("hello\n")
    (album / "2020" / "b.bin").write_bytes(os.urandom(12 << 20))
    (album / "2020" / "empty").write_bytes(b"")
    return album


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(
        same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def device_env(tmp_path, name):
    home = tmp_path / f"home-{name}"
    home.mkdir()
    return term_env(tmp_path / f"cfg-{name}", home)


def test_screens_send_a_folder_and_accept_it(pair, tmp_path):
    album = make_folder(tmp_path / "src")
    dst = tmp_path / "dst"
    dst.mkdir()
    a = Screen(pair.a.argv([term_binary()]), device_env(tmp_path, "a"), width=110, height=30)
    b = Screen(pair.b.argv([term_binary()]), device_env(tmp_path, "b"), width=110, height=30)
    try:
        for s, name in ((a, "Alpha"), (b, "Beta")):
            s.wait_for("Device name [")
            s.type(name)
            s.keys("Enter")
        a.wait(lambda t: re.search(r"Beta \(\w+\) +connected", t), "Beta connected", CONNECT)
        a.type(f"send bet {album}")
        a.keys("Enter")
        a.wait_for("#1 → Beta  album  3 files  12M  offered, waiting for an answer")
        b.wait_for("offers album (3 files, 12M): accept 1 [DIR] or decline 1")
        b.type(f"accept 1 {dst}")
        b.keys("Enter")
        bar = r"\[#*-+\] \d+%  [\d.]+\w of 12M  [\d.]+\w/s  \d+:\d\d left"
        b.wait(lambda t: re.search(bar, t) and "receiving" in t, "a progress bar")
        b.wait_for("#1 ← Alpha  album  3 files  12M  received into /")
        a.wait_for("#1 → Beta  album  3 files  12M  sent")
        assert same_tree(album, dst / "album")
        for s in (a, b):
            s.type("quit")
            s.keys("Enter")
            assert s.exit_status() == 0
    finally:
        a.close()
        b.close()


def test_one_shot_send_and_receive(pair, tmp_path):
    album = make_folder(tmp_path / "src")
    dst = tmp_path / "dst"
    dst.mkdir()
    env_a, env_b = device_env(tmp_path, "a"), device_env(tmp_path, "b")
    recv = subprocess.Popen(
        pair.b.argv([term_binary(), "receive", "--yes", "--once", "--into", str(dst)]),
        env=env_b, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        send = subprocess.run(
            pair.a.argv([term_binary(), "send", "Desktop", str(album), "--wait", "--timeout",
                         str(int(CONNECT))]),
            env=env_a, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=CONNECT + 3 * TIMEOUT)
        out, err = recv.communicate(timeout=TIMEOUT)
        assert (send.returncode, recv.returncode) == (0, 0), (send.stderr, err)
        assert same_tree(album, dst / "album")
        assert re.search(r"^#1 sending \d+%  ", send.stdout, re.M), send.stdout
        assert "#1 sent" in send.stdout
        assert re.search(r"^Offer #1 from Desktop \(\w+\): album \(3 files, 12M\)$", out, re.M)
        assert re.search(r"^#1 receiving \d+%  [\d.]+\w of 12M  ", out, re.M), out
        assert f"#1 received into {dst}" in out
    finally:
        if recv.poll() is None:
            recv.kill()

    # Cancelled on the receiving side, where a line-mode tandrel-term accepted it: the
    # sender's `send --wait` ends with status 1 and says who cancelled.
    send = subprocess.Popen(
        pair.a.argv([term_binary(), "send", "Desktop", str(album), "--wait"]), env=env_a,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    b = subprocess.Popen(pair.b.argv([term_binary()]), env=env_b, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    try:
        deadline = time.monotonic() + CONNECT
        lines = []
        while time.monotonic() < deadline:
            line = b.stdout.readline()
            assert line, (lines, b.stderr.read())
            lines.append(line)
            if line.startswith("Desktop (") and " offers album" in line:
                b.stdin.write(f"accept 2 {dst}\n")
            if line.startswith("#2 receiving"):
                b.stdin.write("cancel 2\n")
            if line.startswith("#2 cancelled"):
                break
        assert lines[-1] == "#2 cancelled\n", lines
        _, err = send.communicate(timeout=TIMEOUT)
        assert send.returncode == 1
        assert "#2 cancelled by Desktop" in err
        b.stdin.write("quit\n")
        b.stdin.flush()
        assert b.wait(timeout=TIMEOUT) == 0
    finally:
        for p in (send, b):
            if p.poll() is None:
                p.kill()
