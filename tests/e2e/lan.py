"""Several devices on one local network, each a network namespace of its own, for tests that run
more than one agent (needs root).

    with Lan(3) as lan:                 # or the `lan` fixture: lan(3)
        a = lan.agent(0)                # the real agent inside device 0's namespace
        b = lan.agent(1, config=dir_b)  # a chosen configuration directory (kept on restart)
        lan.devices[1].link_down()      # unplug device 1's cable; link_up() plugs it back
        lan.devices[0].sh("ip addr")    # any command inside device 0's namespace

Layout: a "switch" namespace holds a Linux bridge; every device namespace has one veth "eth0"
(address 10.63.0.<i+1>/24, multicast on) whose other end is a port of that bridge, and its own
loopback. Nothing is routed to the host or beyond: the agents see only each other. Namespace
names carry the test process's id and a counter, so parallel runs never collide.

`Lan.agent(i, config=None, args=(), env=None)` returns an `Agent` of conftest (the same
`send`, `wait_for`, `stop` ...), started through `ip netns exec`, so its pid is the agent's own
(`agent.proc.kill()` is a kill -9 of that device's agent). Without `config`, each device has a
configuration directory of its own, `lan.devices[i].config`, made once and reused by later
agents of the same device (a restart keeps its identity and journal).

`close()` (run by the fixture and by `with` even when the test failed) kills every agent it
started, deletes every namespace and removes the configuration directories it made. Every
command is bounded by a timeout.
"""

import itertools
import os
import shutil
import subprocess
import tempfile

_counter = itertools.count()
CMD_TIMEOUT = 10


def _run(args, check=True):
    r = subprocess.run(args, capture_output=True, text=True, timeout=CMD_TIMEOUT)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


class Device:
    """One device: its namespace, its address and its configuration directory."""

    def __init__(self, ns, index, ip, config):
        self.ns = ns
        self.index = index
        self.ip = ip
        self.config = config

    def ip_cmd(self, *args, check=True):
        return _run(["ip", "-n", self.ns, *args], check)

    def sh(self, command, check=True):
        """Runs a shell command inside this device's namespace; the completed process."""
        return _run(["ip", "netns", "exec", self.ns, "sh", "-c", command], check)

    def link_down(self):
        self.ip_cmd("link", "set", "eth0", "down")

    def link_up(self):
        self.ip_cmd("link", "set", "eth0", "up")


class Lan:
    def __init__(self, n):
        k = next(_counter)
        self.prefix = f"tde{os.getpid()}x{k}"
        self.switch = self.prefix + "s"
        self.devices = []
        self.agents = []
        self._dirs = []
        self._namespaces = []
        try:
            self._add_ns(self.switch)
            _run(["ip", "-n", self.switch, "link", "add", "br0", "type", "bridge"])
            # No spanning-tree or forwarding delay: a port forwards as soon as it is up.
            _run(["ip", "-n", self.switch, "link", "set", "br0", "type", "bridge",
                  "forward_delay", "0", "stp_state", "0", "mcast_snooping", "0"])
            _run(["ip", "-n", self.switch, "link", "set", "br0", "up"])
            for i in range(n):
                self._add_device(i)
        except BaseException:
            self.close()
            raise

    def _add_ns(self, name):
        _run(["ip", "netns", "del", name], check=False)
        _run(["ip", "netns", "add", name])
        self._namespaces.append(name)
        _run(["ip", "-n", name, "link", "set", "lo", "up"])

    def _add_device(self, i):
        ns = f"{self.prefix}d{i}"
        self._add_ns(ns)
        port = f"p{i}"
        _run(["ip", "link", "add", "eth0", "netns", ns, "type", "veth",
              "peer", "name", port, "netns", self.switch])
        _run(["ip", "-n", self.switch, "link", "set", port, "master", "br0"])
        _run(["ip", "-n", self.switch, "link", "set", port, "up"])
        ip = f"10.63.0.{i + 1}"
        _run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0"])
        _run(["ip", "-n", ns, "link", "set", "eth0", "multicast", "on", "up"])
        config = tempfile.mkdtemp(prefix=f"tandrel-e2e-d{i}-")
        self._dirs.append(config)
        self.devices.append(Device(ns, i, ip, config))

    def cmd(self, i, *args):
        """The command line that runs args inside device i's namespace."""
        return ["ip", "netns", "exec", self.devices[i].ns, *args]

    def agent(self, i, config=None, args=(), env=None):
        """Starts the real agent inside device i's namespace (conftest's Agent)."""
        from conftest import Agent

        d = self.devices[i]
        a = Agent(config or d.config, args, env, prefix=("ip", "netns", "exec", d.ns))
        a.device = d
        self.agents.append(a)
        return a

    def close(self):
        for a in self.agents:
            try:
                a.stop()
            except Exception:  # a stuck agent must not keep the namespaces alive
                pass
        for ns in reversed(self._namespaces):
            _run(["ip", "netns", "del", ns], check=False)
        self._namespaces = []
        for d in self._dirs:
            shutil.rmtree(d, ignore_errors=True)
        self._dirs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


__all__ = ["Lan", "Device"]
