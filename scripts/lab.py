"""A small laboratory of devices for the demo and the benchmarks: network namespaces joined by
one veth pair, and agents started inside them that speak the front-end protocol.

Every namespace gets a name with this process's id in it and is removed by `Lab.close()` (use
the lab as a context manager); nothing is ever sent outside the namespaces.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


class Lab:
    """Two namespaces, `ns[0]` and `ns[1]`, joined by a veth pair with addresses
    10.<net>.0.1 and 10.<net>.0.2 (/24)."""

    def __init__(self, prefix="txlab", net=77):
        tag = f"{prefix}{os.getpid()}"
        self.ns = [f"{tag}a", f"{tag}b"]
        self.dev = ["veth0", "veth1"]
        self.addr = [f"10.{net}.0.1", f"10.{net}.0.2"]
        self.agents = []
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix=f"{tag}-")
        try:
            for n in self.ns:
                sh("ip", "netns", "add", n)
                sh("ip", "-n", n, "link", "set", "lo", "up")
            sh("ip", "-n", self.ns[0], "link", "add", self.dev[0], "type", "veth",
               "peer", "name", self.dev[1], "netns", self.ns[1])
            for n, d, a in zip(self.ns, self.dev, self.addr):
                sh("ip", "-n", n, "addr", "add", f"{a}/24", "dev", d)
                sh("ip", "-n", n, "link", "set", d, "up")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for a in self.agents:
            a.kill()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for n in self.ns:
            sh("ip", "netns", "del", n, check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def cmd(self, i, *args):
        return ["ip", "netns", "exec", self.ns[i], *args]

    def run(self, i, *args, **kw):
        return sh(*self.cmd(i, *args), **kw)

    def spawn(self, i, *args, **kw):
        p = subprocess.Popen(self.cmd(i, *args), **kw)
        self.procs.append(p)
        return p

    def rate(self, i, rate):
        """Limits what device i sends to `rate` (tc syntax, e.g. "16mbit"); None lifts it."""
        if rate is None:
            self.run(i, "tc", "qdisc", "del", "dev", self.dev[i], "root", check=False,
                     stderr=subprocess.DEVNULL)
        else:
            self.run(i, "tc", "qdisc", "replace", "dev", self.dev[i], "root", "tbf",
                     "rate", rate, "burst", "32kb", "latency", "400ms")

    def agent(self, i, binary, name, config=None, env=None):
        config = config or os.path.join(self.tmp, f"config-{name}")
        os.makedirs(config, exist_ok=True)
        a = Agent(self, i, binary, name, config, env)
        self.agents.append(a)
        return a


class Agent:
    """One agent in namespace i. Output lines are decoded by a reader thread; `wait_for`
    looks at them in order."""

    def __init__(self, lab, i, binary, name, config, env=None):
        self.name = name
        self.config = config
        full_env = dict(os.environ, TANDREL_CONFIG_DIR=config, NO_COLOR="1")
        full_env.update(env or {})
        self.log = open(os.path.join(config, "agent.log"), "ab")
        self.proc = subprocess.Popen(lab.cmd(i, binary), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=full_env,
                                     cwd=config)
        self.lines = queue.Queue()
        self.out = []
        self.seen = 0
        self.echo = None  # called with (agent, envelope) for every line, as it arrives
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            env = json.loads(line)
            if self.echo:
                self.echo(self, env)
            self.lines.put(env)
        self.lines.put(None)

    def send(self, type_, data=None):
        line = json.dumps({"type": type_, "data": {} if data is None else data}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def wait_for(self, type_, pred=lambda d: True, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            while self.seen < len(self.out):
                env = self.out[self.seen]
                self.seen += 1
                if env["type"] == type_ and pred(env["data"]):
                    return env["data"]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no {type_} within {timeout} s")
            try:
                env = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if env is None:
                self.lines.put(None)
                raise EOFError(f"{self.name}: agent ended while waiting for {type_}")
            self.out.append(env)

    def start(self, timeout=30.0):
        """Waits for the journal's replay and sets networking going; returns the device id."""
        self.wait_for("db:finished", timeout=timeout)
        init = [e for e in self.out if e["type"] == "app:init"]
        if not init:
            init = [{"data": self.wait_for("app:init", timeout=timeout)}]
        self.did = init[0]["data"]["did"]
        self.send("app:setup")
        return self.did

    def rss_peak_kib(self):
        """The agent's peak resident memory so far (VmHWM), in KiB."""
        pid = self.child_pid()
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def child_pid(self):
        # `ip netns exec` replaces itself with the program, so the pid is the agent's.
        return self.proc.pid

    def exit(self, timeout=15.0):
        if self.proc.poll() is None:
            try:
                self.send("app:exit")
                self.proc.wait(timeout=timeout)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.log.close()
