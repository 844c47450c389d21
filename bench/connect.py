#!/usr/bin/env python3
"""`make bench ONLY=connect`: two fresh agents started at the same moment in two network
namespaces, the time until both front ends have shown "local:connected" (median of RUNS), as a
ratio to the time python3-zeroconf takes, on the same pair of namespaces in the same run, from
starting an announcing and a browsing process to having resolved the announced service.
Then the peak resident memory of an agent holding two peers (three devices on one bridge).

Lines: `bench connect-<name>: <figure> <unit>, ratio <r> to <baseline> (goal <op> <target>)`
and `bench connect-rss: <KiB> KiB peak, agent with two peers`."""

import os
import statistics
import subprocess
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from lab import Agent  # noqa: E402
from lan import Lan  # noqa: E402

RUNS = int(os.environ.get("TANDREL_BENCH_RUNS", "5"))

ANNOUNCE = r"""
import socket, sys, time
from zeroconf import ServiceInfo, Zeroconf, IPVersion
ip = sys.argv[1]
zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
info = ServiceInfo("_tandrelbench._udp.local.", "bench._tandrelbench._udp.local.",
                   addresses=[socket.inet_aton(ip)], port=4242, server="benchhost.local.")
zc.register_service(info)
print("registered", flush=True)
sys.stdin.read()
zc.unregister_service(info)
zc.close()
"""

RESOLVE = r"""
import sys, threading
from zeroconf import ServiceBrowser, Zeroconf, IPVersion
ip = sys.argv[1]
zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
done = threading.Event()
class L:
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=5000)
        if info and info.parsed_addresses():
            print("resolved", info.parsed_addresses()[0], info.port, flush=True)
            done.set()
    def update_service(self, *a): pass
    def remove_service(self, *a): pass
ServiceBrowser(zc, "_tandrelbench._udp.local.", L())
done.wait(30)
zc.close()
"""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Namespaces:
    """What lab.Agent needs of its lab: the command line inside device i."""

    def __init__(self, lan):
        self.lan = lan

    def cmd(self, i, *args):
        return self.lan.cmd(i, *args)


def zeroconf_once(lan):
    t0 = time.monotonic()
    ann = subprocess.Popen(lan.cmd(0, "/usr/bin/python3", "-c", ANNOUNCE, lan.devices[0].ip),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    res = subprocess.Popen(lan.cmd(1, "/usr/bin/python3", "-c", RESOLVE, lan.devices[1].ip),
                           stdout=subprocess.PIPE, text=True)
    try:
        line = res.stdout.readline()
        took = time.monotonic() - t0
        if not line.startswith("resolved"):
            raise RuntimeError("zeroconf did not resolve the service")
        return took
    finally:
        for p in (ann, res):
            if p.poll() is None:
                p.kill()
            p.wait()


def agents_once(lan, binary, tmp, run):
    ns = Namespaces(lan)
    configs = [os.path.join(tmp, f"run{run}-{i}") for i in range(2)]
    for c in configs:
        os.makedirs(c)
    t0 = time.monotonic()
    agents = [Agent(ns, i, binary, f"d{i}", configs[i]) for i in range(2)]
    try:
        for a in agents:
            a.start()
        for a in agents:
            a.wait_for("local:connected", timeout=60)
        return time.monotonic() - t0
    finally:
        for a in agents:
            a.exit()


def rss_with_two_peers(binary, tmp):
    with Lan(3) as lan:
        ns = Namespaces(lan)
        agents = []
        for i in range(3):
            c = os.path.join(tmp, f"rss-{i}")
            os.makedirs(c)
            agents.append(Agent(ns, i, binary, f"r{i}", c))
        try:
            for a in agents:
                a.start()
            for _ in range(2):
                agents[0].wait_for("local:connected", timeout=60)
            time.sleep(10)  # a round of heartbeats and rediscoveries
            return agents[0].rss_peak_kib()
        finally:
            for a in agents:
                a.exit()


def main():
    binary = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="tandrel-bench-connect-")
    try:
        with Lan(2) as lan:
            zc, ag = [], []
            for run in range(RUNS):
                zc.append(zeroconf_once(lan))
                ag.append(agents_once(lan, binary, tmp, run))
                log(f"run {run}: zeroconf {zc[-1]:.3f} s, agents {ag[-1]:.3f} s")
        z, a = statistics.median(zc), statistics.median(ag)
        print(f"bench connect-time: {a * 1000:.0f} ms, ratio {a / z:.2f} to python3-zeroconf "
              f"resolve {z * 1000:.0f} ms (goal <= 2)", flush=True)
        rss = rss_with_two_peers(binary, tmp)
        print(f"bench connect-rss: {rss} KiB peak, agent with two peers", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
