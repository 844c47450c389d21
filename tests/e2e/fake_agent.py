#!/usr/bin/env python3
"""A stand-in for the agent, for screen tests that need what one agent alone never writes
(progress of a running transfer, hostile names from peers, a sudden death).

`fake_agent.py info` prints the five info lines. Without arguments it echoes every line it
reads (as the agent echoes app:reset), ends on app:exit, and meanwhile plays the steps of the
JSON file named by $FAKE_AGENT_SCRIPT: {"out": envelope}, {"sleep": seconds},
{"wait": type, "count": n} (until n lines of that type have been read, default 1), {"log": text}, {"exit": status}.
"""

import json
import os
import sys
import threading
import time

lock = threading.Lock()
seen = []
seen_cv = threading.Condition(lock)


def write(env):
    with lock:
        sys.stdout.write(json.dumps(env, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def log(text):
    sys.stderr.write(time.strftime("%Y/%m/%d %H:%M:%S ") + text + "\n")
    sys.stderr.flush()


def read_stdin():
    for line in sys.stdin:
        env = json.loads(line)
        if env["type"] == "app:exit":
            log("main finished: synthetic eof")
            os._exit(0)
        write(env)
        with seen_cv:
            seen.append(env["type"])
            seen_cv.notify_all()
    os._exit(0)


def main():
    if sys.argv[1:] == ["info"]:
        print("config dir: " + os.environ["TANDREL_CONFIG_DIR"])
        print("suggested owner: Ann\nsuggested device name: Desktop")
        print("suggested device variant: imac\nsuggested device color: cyan")
        return
    threading.Thread(target=read_stdin, daemon=True).start()
    with open(os.environ["FAKE_AGENT_SCRIPT"]) as f:
        steps = json.load(f)
    for step in steps:
        if "out" in step:
            write(step["out"])
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "wait" in step:
            with seen_cv:
                seen_cv.wait_for(lambda: seen.count(step["wait"]) >= step.get("count", 1),
                                 timeout=20)
        elif "log" in step:
            log(step["log"])
        elif "exit" in step:
            os._exit(step["exit"])
    time.sleep(3600)


main()
