"""The driver for end-to-end tests: start the real agent with its own configuration directory
and speak the front-end protocol on its standard input and output.

`agent()` (a fixture) makes agents; an agent offers `send(type, data)`, `send_line(text)`,
`wait_for(type, predicate)`, `close_stdin()`, `wait_exit()` and the captured `stderr` text.
Every wait is bounded by `TIMEOUT` seconds times `TANDREL_TIMEOUT_FACTOR` (default 1).

Each agent of `agent()` runs in a network namespace of its own with only a loopback interface,
so that its discovery never reaches the host's network. Tests with several devices use `lan(n)`
(a fixture; see lan.py): n namespaces on one bridge, and `lan.agent(i)` to start agents in them.
"""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

FACTOR = float(os.environ.get("TANDREL_TIMEOUT_FACTOR", "1"))
TIMEOUT = 10.0 * FACTOR
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


# A new network namespace with its loopback up; `exec` keeps the agent's pid the process's own.
ISOLATED = ("unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')


def binary():
    path = os.environ.get("TANDREL_BIN") or os.path.join(ROOT, "build", "test", "tandrel")
    if not os.path.exists(path):
        pytest.skip(f"no agent binary at {path}; run `make e2e`")
    return path


class Agent:
    """One running agent process. Output lines are parsed as they arrive, by a reader thread,
    and kept in `out` (the decoded envelopes, in order) so that a test can look back."""

    def __init__(self, config_dir, args=(), env=None, prefix=ISOLATED):
        """`prefix` is the command that the agent's command line is appended to; by default
        it starts the agent in a new network namespace with only loopback, keeping its pid."""
        self.config_dir = config_dir
        full_env = dict(os.environ)
        full_env["TANDREL_CONFIG_DIR"] = config_dir
        full_env["NO_COLOR"] = "1"
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [*prefix, binary(), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            cwd=config_dir,
        )
        self.out = []  # decoded envelopes, in the order written
        self.raw = []  # stdout lines as written
        self._lines = queue.Queue()
        self._err = []
        self._seen = 0  # how far wait_for has consumed `out`
        threading.Thread(target=self._read_out, daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self._lines.put(line.decode())
        self._lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self._err.append(line.decode())

    @property
    def stderr(self):
        return "".join(self._err)

    def wait_log(self, text, timeout=None):
        """Waits until `text` (a string, or a compiled pattern to search for) is in the log;
        standard error is a pipe of its own, so a log line may arrive after the output line
        that followed it. Returns whether it came."""
        deadline = time.monotonic() + (TIMEOUT if timeout is None else timeout)
        found = text.search if isinstance(text, re.Pattern) else (lambda log: text in log)
        while not found(self.stderr):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def send_line(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def send(self, type_, data=None):
        self.send_line(json.dumps({"type": type_, "data": {} if data is None else data}) + "\n")

    def close_stdin(self):
        self.proc.stdin.close()

    def _take(self, deadline):
        """Moves one more output line into `out`; False when output ended or time ran out."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            line = self._lines.get(timeout=left)
        except queue.Empty:
            return False
        if line is None:
            self._lines.put(None)
            return False
        self.raw.append(line)
        self.out.append(json.loads(line))
        return True

    def wait_for(self, type_, predicate=lambda data: True, timeout=None):
        """The data of the next output message of `type_` that satisfies `predicate`, looking
        only at lines after the one the previous wait_for returned."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            while self._seen < len(self.out):
                env = self.out[self._seen]
                self._seen += 1
                if env["type"] == type_ and predicate(env["data"]):
                    return env["data"]
            if not self._take(deadline):
                raise AssertionError(
                    f"no {type_} within the time; output so far: {self.raw}\n"
                    f"stderr: {self.stderr}"
                )

    def drain(self, timeout=None):
        """Every remaining output line, until the agent closes its output."""
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while self._take(deadline):
            pass
        return self.out

    def wait_exit(self, timeout=None):
        """The exit status; the output is read to its end first."""
        self.drain(timeout)
        rc = self.proc.wait(timeout=timeout or TIMEOUT)
        self._err_reader.join(timeout or TIMEOUT)  # the log is complete once its pipe ends
        return rc

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def config_dir():
    d = tempfile.mkdtemp(prefix="tandrel-e2e-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def agent(config_dir):
    """A factory: agent(args=(), config=None, env=None) starts an agent, by default on the
    test's own configuration directory; every agent is stopped at the end of the test."""
    started = []

    def start(args=(), config=None, env=None):
        a = Agent(config or config_dir, args, env)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


@pytest.fixture
def lan():
    """A factory: lan(n) gives a `Lan` of n devices (lan.py); all of them, with their agents
    and namespaces, are removed at the end of the test."""
    from lan import Lan

    made = []

    def make(n):
        net = Lan(n)
        made.append(net)
        return net

    yield make
    for net in made:
        net.close()


def journal_path(config_dir):
    return os.path.join(config_dir, "events-v2.jsonl")


def journal_lines(config_dir):
    with open(journal_path(config_dir)) as f:
        return [json.loads(line) for line in f]
