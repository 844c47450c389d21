#!/usr/bin/env python3
"""`make bench ONLY=transfer`: files moved between two agents in two network namespaces over
veth, against scp, a plain TCP pipe (socat) and the ngtcp2 example HTTP/3 client and server,
all measured in the same run on the same namespaces. Each figure is the median of 3.

Lines: `bench transfer-<name>: <figure> <unit>, ratio <r> to <baseline> (goal <op> <target>)`.
Files live on a tmpfs, so that the disk is not what is measured."""

import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scripts"))
from lab import Lab, sh  # noqa: E402

BIG = int(os.environ.get("TANDREL_BENCH_BIG_MIB", "1024")) << 20
SMALL_COUNT, SMALL_SIZE = 1024, 4096
RUNS = 3
MB = 1e6


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def line(name, figure, unit, ratio, baseline, goal):
    print(f"bench transfer-{name}: {figure:.1f} {unit}, ratio {ratio:.2f} to {baseline} "
          f"(goal {goal})", flush=True)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def tree_digest(root):
    h = hashlib.sha256()
    for dirpath, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(dirpath, name)
            h.update(os.path.relpath(p, root).encode())
            h.update(digest(p).encode())
    return h.hexdigest()


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Bench:
    def __init__(self, lab, binary):
        self.lab = lab
        self.binary = binary
        self.work = os.path.join(lab.tmp, "fs")
        os.makedirs(self.work)
        sh("mount", "-t", "tmpfs", "-o", f"size={3 * BIG + (512 << 20)}", "tandrel-bench",
           self.work)
        self.src = os.path.join(self.work, "src")
        self.dst = os.path.join(self.work, "dst")
        os.makedirs(self.src)
        os.makedirs(self.dst)
        self.big = os.path.join(self.src, "big.bin")
        with open(self.big, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(BIG >> 20):
                f.write(block[i % 256:] + block[:i % 256])
        self.big_sum = digest(self.big)
        self.small = os.path.join(self.src, "small")
        os.makedirs(self.small)
        for i in range(SMALL_COUNT):
            with open(os.path.join(self.small, f"f{i:04d}"), "wb") as f:
                f.write(os.urandom(SMALL_SIZE))
        self.small_sum = tree_digest(self.small)
        self.peer = lab.addr[1]

    def close(self):
        sh("umount", "-l", self.work, check=False)

    def timed(self, fn):
        """Median seconds of RUNS runs of fn, which returns its own seconds."""
        return statistics.median(fn() for _ in range(RUNS))

    # ---- baselines ------------------------------------------------------------------------

    def socat_file(self):
        clear(self.dst)
        out = os.path.join(self.dst, "big.bin")
        srv = self.lab.spawn(1, "socat", "-u", "-b", "131072", "TCP-LISTEN:7001,reuseaddr",
                             f"OPEN:{out},creat,trunc")
        time.sleep(0.3)
        start = time.monotonic()
        self.lab.run(0, "socat", "-u", "-b", "131072", f"OPEN:{self.big}",
                     f"TCP:{self.peer}:7001")
        srv.wait(timeout=120)
        took = time.monotonic() - start
        assert digest(out) == self.big_sum, "socat copy differs"
        return took

    def tar_socat(self):
        clear(self.dst)
        srv = self.lab.spawn(1, "sh", "-c",
                             f"socat -u -b 131072 TCP-LISTEN:7002,reuseaddr STDOUT | "
                             f"tar -x -C {self.dst}")
        time.sleep(0.3)
        start = time.monotonic()
        self.lab.run(0, "sh", "-c", f"tar -c -C {self.src} small | "
                     f"socat -u -b 131072 STDIN TCP:{self.peer}:7002")
        srv.wait(timeout=120)
        took = time.monotonic() - start
        assert tree_digest(os.path.join(self.dst, "small")) == self.small_sum
        return took

    def start_sshd(self):
        d = os.path.join(self.lab.tmp, "ssh")
        os.makedirs(d)
        os.makedirs("/run/sshd", exist_ok=True)
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host")
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/client")
        shutil.copy(f"{d}/client.pub", f"{d}/authorized_keys")
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"Port 7022\nListenAddress {self.peer}\nHostKey {d}/host\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nPermitRootLogin yes\n"
                    "PasswordAuthentication no\nUsePAM no\nStrictModes no\n"
                    f"PidFile {d}/sshd.pid\nSubsystem sftp internal-sftp\n")
        self.sshd = self.lab.spawn(1, "/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config",
                                   stderr=subprocess.DEVNULL)
        self.ssh_opts = ["-q", "-i", f"{d}/client", "-o", "StrictHostKeyChecking=no",
                         "-o", "UserKnownHostsFile=/dev/null", "-P", "7022"]
        time.sleep(0.5)

    def scp(self, what, check):
        clear(self.dst)
        start = time.monotonic()
        self.lab.run(0, "scp", *self.ssh_opts, "-r", what, f"root@{self.peer}:{self.dst}/")
        took = time.monotonic() - start
        check()
        return took

    def scp_file(self):
        return self.scp(self.big, lambda: self._check_big(os.path.join(self.dst, "big.bin")))

    def scp_small(self):
        return self.scp(self.small, lambda: self._check_small(os.path.join(self.dst, "small")))

    def _check_big(self, path):
        assert digest(path) == self.big_sum, f"{path} differs"

    def _check_small(self, path):
        assert tree_digest(path) == self.small_sum, f"{path} differs"

    def ngtcp2(self):
        d = os.path.join(self.lab.tmp, "h3")
        if not os.path.exists(d):
            os.makedirs(d)
            sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{d}/key.pem", "-out",
               f"{d}/cert.pem", "-days", "1", "-subj", "/CN=bench", stderr=subprocess.DEVNULL)
        clear(self.dst)
        srv = self.lab.spawn(1, "gtlsserver", "-q", "-d", self.src, self.peer, "7443",
                             f"{d}/key.pem", f"{d}/cert.pem", stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        try:
            start = time.monotonic()
            self.lab.run(0, "gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                         self.dst, self.peer, "7443", f"https://{self.peer}:7443/big.bin",
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            took = time.monotonic() - start
        finally:
            srv.kill()
            srv.wait()
        self._check_big(os.path.join(self.dst, "big.bin"))
        return took

    # ---- agents ---------------------------------------------------------------------------

    def agents(self, transport):
        """Two fresh agents that may only use `transport` ("tcp" or "quic"), connected."""
        # The other transport's packets are dropped on the way out (mDNS stays).
        if transport == "tcp":
            block = ["udp", "dport", "!=", "5353", "udp", "sport", "!=", "5353", "drop"]
        else:
            block = ["meta", "l4proto", "tcp", "drop"]
        for i in (0, 1):
            self.lab.run(i, "nft", "add", "table", "inet", "benchonly")
            self.lab.run(i, "nft", "flush", "table", "inet", "benchonly")
            self.lab.run(i, "nft", "add", "chain", "inet", "benchonly", "out",
                         "{ type filter hook output priority 0 ; }")
            self.lab.run(i, "nft", "add", "rule", "inet", "benchonly", "out", *block)
        n = len(self.lab.agents)
        a = self.lab.agent(0, self.binary, f"A{n}")
        b = self.lab.agent(1, self.binary, f"B{n}")
        a_did, b_did = a.start(), b.start()
        a.wait_for("local:connected", lambda d: d["did"] == b_did, timeout=60)
        b.wait_for("local:connected", lambda d: d["did"] == a_did, timeout=60)
        return a, b

    def any_transport(self):
        for i in (0, 1):
            self.lab.run(i, "nft", "delete", "table", "inet", "benchonly", check=False,
                         stderr=subprocess.DEVNULL)

    def agent_run(self, a, b, path, check, rss=None):
        clear(self.dst)
        a.send("staging:add", {"paths": [path]})
        a.wait_for("staging:set")
        start = time.monotonic()
        a.send("transfer:create", {"dst_did": b.did})
        tid = a.wait_for("transfer:create")["tid"]
        b.wait_for("transfer:create", lambda d: d["tid"] == tid, timeout=60)
        b.send("transfer:accept", {"tid": tid, "dst_dir": self.dst})
        if rss is not None:
            b.wait_for("transfer:status", lambda d: d["tid"] == tid and
                       d["offset"] >= BIG // 4, timeout=300)
            rss["quarter"] = (a.rss_peak_kib(), b.rss_peak_kib())
        fin = b.wait_for("transfer:finish", lambda d: d["tid"] == tid and not d["src"],
                         timeout=600)
        took = time.monotonic() - start
        assert not fin.get("err"), fin
        if rss is not None:
            rss["whole"] = (a.rss_peak_kib(), b.rss_peak_kib())
        a.wait_for("transfer:finish", lambda d: d["tid"] == tid, timeout=60)
        check(os.path.join(self.dst, os.path.basename(path)))
        return took

    def agent_big(self, transport):
        a, b = self.agents(transport)
        rss = {}
        times = []
        try:
            for i in range(RUNS):
                times.append(self.agent_run(a, b, self.big, self._check_big,
                                            rss if i == 0 else None))
        finally:
            a.exit()
            b.exit()
            self.any_transport()
        return statistics.median(times), rss

    def agent_small(self):
        a, b = self.agents("tcp")
        try:
            return statistics.median(self.agent_run(a, b, self.small, self._check_small)
                                     for _ in range(RUNS))
        finally:
            a.exit()
            b.exit()
            self.any_transport()


def main():
    binary = os.path.abspath(sys.argv[1])
    load = os.getloadavg()
    log(f"bench transfer: {BIG >> 20} MiB file, {SMALL_COUNT} files of {SMALL_SIZE} B, "
        f"median of {RUNS}; load average {load[0]:.1f} {load[1]:.1f} on {os.cpu_count()} cores")
    with Lab(prefix="txbench", net=78) as lab:
        bench = Bench(lab, binary)
        try:
            mbs = lambda s: BIG / s / MB  # noqa: E731
            pipe = bench.timed(bench.socat_file)
            bench.start_sshd()
            scp = bench.timed(bench.scp_file)
            h3 = bench.timed(bench.ngtcp2)
            tcp, rss_tcp = bench.agent_big("tcp")
            quic, rss_quic = bench.agent_big("quic")
            line("tls", mbs(tcp), "MB/s", scp / tcp, "scp", ">= 3")
            line("tls-pipe", mbs(tcp), "MB/s", pipe / tcp, "socat-pipe", ">= 0.5")
            line("quic", mbs(quic), "MB/s", h3 / quic, "ngtcp2-example", ">= 1.5")
            line("scp", mbs(scp), "MB/s", 1.0, "scp", "baseline")
            line("socat-pipe", mbs(pipe), "MB/s", 1.0, "socat-pipe", "baseline")
            line("ngtcp2-example", mbs(h3), "MB/s", 1.0, "ngtcp2-example", "baseline")
            for name, rss in (("tls", rss_tcp), ("quic", rss_quic)):
                for side, k in (("sender", 0), ("receiver", 1)):
                    whole, quarter = rss["whole"][k] / 1024, rss["quarter"][k] / 1024
                    line(f"{name}-rss-{side}", whole, "MiB", whole / quarter,
                         "peak after a quarter", "<= 64 MiB, ratio about 1")
            small_tar = bench.timed(bench.tar_socat)
            small_scp = bench.timed(bench.scp_small)
            small = bench.agent_small()
            line("small-files", small, "s", small_scp / small, "scp -r", ">= 5")
            line("small-files-tar", small, "s", small_tar / small, "tar | socat", ">= 0.5")
        finally:
            bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
