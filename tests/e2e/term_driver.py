"""Helpers for driving tandrel-term: where it is, a network namespace of its own (every run
that sets the device up starts networking, which must never reach the host's interfaces),
and a terminal to read its screen from (tmux)."""

import os
import shlex
import subprocess
import time
import uuid

import pytest

from conftest import FACTOR, binary

TIMEOUT = 15.0 * FACTOR


def term_binary():
    path = os.path.join(os.path.dirname(binary()), "tandrel-term")
    if not os.path.exists(path):
        pytest.skip(f"no tandrel-term at {path}; run `make e2e`")
    return path


class Netns:
    """A network namespace with only its loopback interface up; removed by close()."""

    def __init__(self):
        self.name = "tterm-" + uuid.uuid4().hex[:8]
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def argv(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def term_env(config_dir, home, extra=None):
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.update({"TANDREL_CONFIG_DIR": str(config_dir), "HOME": str(home),
                "TANDREL_AGENT": binary()})
    env.update(extra or {})
    return env


def run_term(ns, args, env, stdin_text=None, timeout=None):
    """Runs tandrel-term to its end with its output on pipes; returns the CompletedProcess."""
    return subprocess.run(ns.argv([term_binary(), *args]), env=env, capture_output=True,
                          text=True, input=stdin_text,
                          stdin=None if stdin_text is not None else subprocess.DEVNULL,
                          timeout=timeout or 3 * TIMEOUT)


class Screen:
    """tandrel-term in a terminal of its own (a tmux server on a private socket)."""

    def __init__(self, argv, env, width=100, height=30):
        self.sock = "tterm-" + uuid.uuid4().hex[:8]
        self.rc_path = f"/tmp/{self.sock}.rc"
        assigns = " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()
                           if k in ("TANDREL_CONFIG_DIR", "HOME", "TANDREL_AGENT", "PATH",
                                    "FAKE_AGENT_SCRIPT", "LANG", "LC_ALL"))
        cmd = (f"env -u NO_COLOR {assigns} {' '.join(shlex.quote(a) for a in argv)}; "
               f"echo $? > {self.rc_path}; sleep 600")
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), cmd)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], check=True,
                              capture_output=True, text=True).stdout

    def text(self):
        return self._tmux("capture-pane", "-p")

    def lines(self):
        return self.text().split("\n")

    def wait(self, predicate, what, timeout=None):
        """The screen text once predicate(text) holds; fails with the screen after timeout."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            text = self.text()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"screen never showed {what}:\n{text}")
            time.sleep(0.1)

    def wait_for(self, needle, timeout=None):
        return self.wait(lambda t: needle in t, repr(needle), timeout)

    def type(self, text):
        self._tmux("send-keys", "-l", text)

    def keys(self, *keys):
        self._tmux("send-keys", *keys)

    def resize(self, width, height):
        self._tmux("resize-window", "-x", str(width), "-y", str(height))

    def exit_status(self, timeout=None):
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while time.monotonic() < deadline:
            if os.path.exists(self.rc_path):
                with open(self.rc_path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.1)
        raise AssertionError(f"tandrel-term did not end:\n{self.text()}")

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)
        if os.path.exists(self.rc_path):
            os.unlink(self.rc_path)


class Pair:
    """Two devices: two namespaces joined by a veth pair (10.199.N.1 and .2), each direction
    limited to 40 Mbit/s so that a transfer of a few MiB lasts long enough to be watched."""

    _count = 0

    def __init__(self):
        Pair._count += 1
        net = 10 + (os.getpid() + Pair._count) % 200
        self.a, self.b = Netns(), Netns()
        try:
            subprocess.run(["ip", "link", "add", "tta", "netns", self.a.name, "type", "veth",
                            "peer", "name", "ttb", "netns", self.b.name], check=True)
            for ns, dev, host in ((self.a, "tta", 1), (self.b, "ttb", 2)):
                run = lambda *args: subprocess.run(["ip", "netns", "exec", ns.name, *args],
                                                   check=True)
                run("ip", "addr", "add", f"10.199.{net}.{host}/24", "dev", dev)
                run("ip", "link", "set", dev, "up", "multicast", "on")
                run("ip", "route", "add", "224.0.0.0/4", "dev", dev)
                run("tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "40mbit",
                    "burst", "64kb", "latency", "400ms")
        except Exception:
            self.close()
            raise

    def close(self):
        self.a.close()
        self.b.close()
