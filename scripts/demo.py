#!/usr/bin/env python3
"""`make demo`: two devices in two network namespaces, one agent each. Device A stages a sample
folder and offers it to device B, B accepts it, the data flows, and the copy is checked byte
for byte. The front-end lines that matter are printed as they come; the namespaces are removed
at the end, also when interrupted."""

import filecmp
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab import Lab  # noqa: E402

SHOWN = {"local:discovered", "local:connected", "transfer:create", "transfer:accept",
         "transfer:status", "transmit:finish", "transfer:finish"}


def make_sample(root):
    sample = os.path.join(root, "sample")
    os.makedirs(os.path.join(sample, "nested", "deeper"))
    with open(os.path.join(sample, "notes.txt"), "w") as f:
        f.write("files move between the devices of one owner\n")
    with open(os.path.join(sample, "empty.txt"), "w"):
        pass
    with open(os.path.join(sample, "photo.bin"), "wb") as f:
        f.write(os.urandom(6 << 20))
    with open(os.path.join(sample, "nested", "deeper", "data.bin"), "wb") as f:
        f.write(os.urandom(200 << 10))
    with open(os.path.join(sample, "nested", "list.csv"), "w") as f:
        f.write("".join(f"{i},{i * i}\n" for i in range(1000)))
    return sample


PRINT = threading.Lock()


def show(agent, env):
    """Prints a line that matters; called by both agents' reader threads."""
    if env["type"] in SHOWN:
        line = json.dumps(env, separators=(",", ":"))
        if len(line) > 300:
            line = line[:297] + "..."
        with PRINT:
            sys.stdout.write(f"{agent.name} < {line}\n")
            sys.stdout.flush()


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/tandrel")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    with Lab(prefix="txdemo") as lab:
        sample = make_sample(lab.tmp)
        dest = os.path.join(lab.tmp, "received")
        os.makedirs(dest)
        # A slower link, so that the transfer lasts long enough to show its progress.
        lab.rate(0, "16mbit")
        print(f"device A in namespace {lab.ns[0]} ({lab.addr[0]}), device B in {lab.ns[1]} "
              f"({lab.addr[1]}); A's link limited to 16 Mbit/s", flush=True)
        a = lab.agent(0, binary, "A")
        b = lab.agent(1, binary, "B")
        a.echo = b.echo = show
        a_did, b_did = a.start(), b.start()
        a.wait_for("local:connected", lambda d: d["did"] == b_did, timeout=60)
        b.wait_for("local:connected", lambda d: d["did"] == a_did, timeout=60)

        a.send("staging:add", {"paths": [sample]})
        a.wait_for("staging:set")
        a.send("transfer:create", {"dst_did": b_did})
        tid = a.wait_for("transfer:create")["tid"]
        b.wait_for("transfer:create", lambda d: d["tid"] == tid)
        b.send("transfer:accept", {"tid": tid, "dst_dir": dest})
        names = b.wait_for("transfer:accept", lambda d: d["tid"] == tid)["dst_top_names"]
        b.wait_for("transfer:status", lambda d: d["tid"] == tid and d.get("speed"), timeout=60)
        fin = b.wait_for("transfer:finish", lambda d: d["tid"] == tid and not d["src"],
                         timeout=120)
        a.wait_for("transfer:finish", lambda d: d["tid"] == tid and d["src"] == b_did,
                   timeout=60)
        if fin.get("err"):
            print(f"the transfer failed: {fin.get('err_details')}")
            return 1
        copy = os.path.join(dest, names["sample"])
        if not same_tree(sample, copy):
            print(f"the copy in {copy} differs from {sample}")
            return 1
        print(f"the copy in {copy} is identical to the sample, byte for byte")
        a.exit()
        b.exit()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; namespaces removed")
        sys.exit(130)
