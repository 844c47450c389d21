"""The command line: "info" and "i" print the same five lines and do not start the agent; the
"debug" flag keeps standard output silent while the chain still logs; every stderr line starts
with the local date and time; the exit status is 0 whatever the result, even when the
configuration directory cannot be made; the first interrupt stops the agent in order; a second
agent on a configuration directory in use refuses to start, with a non-zero status."""

import os
import re
import subprocess

from conftest import TIMEOUT, binary

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
CHAIN = re.compile(r"^\S+ \S+ \[fs → perm → model → db → net → local(?: → tx)?\] (\S+)$")


def run(args, config_dir, env=None):
    e = dict(os.environ, TANDREL_CONFIG_DIR=config_dir, NO_COLOR="1")
    e.update(env or {})
    return subprocess.run([binary(), *args], capture_output=True, text=True, env=e,
                          timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def test_info_and_its_alias(config_dir):
    target = os.path.join(config_dir, "made-by-info")
    outs = []
    for cmd in ("info", "i"):
        p = run([cmd], target)
        assert p.returncode == 0
        lines = p.stdout.splitlines()
        labels = [ln.split(":")[0] for ln in lines]
        assert labels == ["config dir", "suggested owner", "suggested device name",
                          "suggested device variant", "suggested device color"]
        assert lines[0] == f"config dir: {target}"
        assert lines[4].split(": ")[1] in {"red", "green", "blue", "cyan", "orange", "fuchsia"}
        assert (lines[2], lines[3]) in {("suggested device name: Macbook",
                                         "suggested device variant: macbook"),
                                        ("suggested device name: Desktop",
                                         "suggested device variant: imac")}
        assert p.stderr.splitlines()[-1].endswith("main finished: <nil>")
        assert "I am" not in p.stderr
        outs.append(lines[:4])
    assert outs[0] == outs[1]
    assert os.path.isdir(target)
    assert not os.path.exists(os.path.join(target, "events-v2.jsonl"))


def test_debug_keeps_stdout_silent(agent, config_dir):
    a = agent(args=["--debug"])
    a.send("app:reset")
    a.send("app:exit")
    assert a.wait_exit() == 0
    assert a.raw == []
    handled = [m.group(1) for m in map(CHAIN.match, a.stderr.splitlines()) if m]
    assert handled == ["db:finished", "app:init", "device:identify", "app:reset"]
    # The journal works as usual.
    assert os.path.getsize(os.path.join(config_dir, "events-v2.jsonl")) > 0


def test_log_line_format(agent):
    a = agent()
    a.wait_for("device:identify")
    a.send("app:exit")
    a.wait_exit()
    lines = a.stderr.splitlines()
    assert lines, a.stderr
    for ln in lines:
        assert STAMP.match(ln), ln
        assert "\x1b" not in ln  # NO_COLOR: no codes at all, the device id's included
    assert re.search(r" I am \{[A-Za-z0-9+/=]{44}\}$", lines[0]), lines[0]
    assert lines[-1].endswith("main finished: synthetic eof")


def test_colours_without_no_color(config_dir):
    e = dict(os.environ, TANDREL_CONFIG_DIR=config_dir)
    e.pop("NO_COLOR", None)
    p = subprocess.run([binary()], input='{"type":"app:exit","data":{}}\n', capture_output=True,
                       text=True, env=e, timeout=TIMEOUT)
    assert p.returncode == 0
    line = next(ln for ln in p.stderr.splitlines() if ln.endswith("db:finished"))
    assert "\x1b[32mfs\x1b[0m" in line  # "fs" enabled itself on db:finished: green
    assert "\x1b[2m → \x1b[0m" in line
    assert re.search(r" I am \x1b\[32m\x1b\[1m\{[A-Za-z0-9+/=]{44}\}\x1b\[0m$",
                     p.stderr.splitlines()[0])


def test_config_dir_that_cannot_be_made(config_dir):
    blocker = os.path.join(config_dir, "file")
    open(blocker, "w").close()
    p = run([], os.path.join(blocker, "sub"))
    assert p.returncode == 0
    assert p.stdout == ""
    last = p.stderr.splitlines()[-1]
    assert "main finished: " in last and blocker in last and "<nil>" not in last


def test_unknown_flag_is_a_usage_error(config_dir):
    p = run(["--nope"], config_dir)
    assert p.returncode == 0
    assert "main finished: " in p.stderr.splitlines()[-1]
    assert "<nil>" not in p.stderr
    assert not os.path.exists(os.path.join(config_dir, "events-v2.jsonl"))


def test_second_agent_on_one_directory_refuses(agent, config_dir):
    a = agent()
    a.wait_for("device:identify")
    before = open(os.path.join(config_dir, "events-v2.jsonl"), "rb").read()
    p = run([], config_dir, env={})
    assert p.returncode != 0
    assert p.stdout == ""
    assert f"configuration directory {config_dir} is in use by another agent" in p.stderr
    assert "I am" not in p.stderr  # refused before the identity is even read
    # The first agent is untouched and goes on; once it has ended, the directory is free.
    a.send("app:setup")
    assert a.wait_for("app:setup")["id"] == 3
    a.send("app:exit")
    assert a.wait_exit() == 0
    assert open(os.path.join(config_dir, "events-v2.jsonl"), "rb").read().startswith(before)
    b = agent()
    b.wait_for("db:finished")
    b.send("app:exit")
    assert b.wait_exit() == 0
    assert [e["type"] for e in b.out] == ["app:init", "device:identify", "app:setup",
                                          "db:finished"]


def test_killed_agent_leaves_no_lock(agent):
    a = agent()
    a.wait_for("device:identify")
    a.stop()  # SIGKILL
    b = agent()
    b.wait_for("db:finished")
    b.send("app:exit")
    assert b.wait_exit() == 0
