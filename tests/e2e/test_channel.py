"""The front-end channel: what ends the agent ("app:exit", closed input, an undecodable line,
an interrupt) and with which result, that nothing journaled is lost when a bad line ends it,
that untouched messages are echoed and refused ones are not, and that commands sent before the
replay has finished are handled after it, in order, with stamps that continue the journal.
Then a front end that misbehaves: a line over the cap ends the agent without the agent holding
it; a front end that stops reading the output or the log cannot keep an interrupt from
stopping the agent; a closed output is noticed and stops the agent; a burst comes back whole
and in order."""

import json
import os
import re
import select
import signal
import subprocess
import threading
import time

import pytest

from conftest import FACTOR, TIMEOUT, binary, journal_lines

FINISHED = re.compile(r"main finished: (.*)")


def finished_with(stderr):
    m = FINISHED.findall(stderr)
    assert len(m) == 1, stderr
    return m[0]


@pytest.mark.parametrize(
    "ending, result",
    [
        (lambda a: a.send("app:exit"), "synthetic eof"),
        (lambda a: a.send_line('{"type":"app:exit","data":null}\n'), "synthetic eof"),
        (lambda a: a.close_stdin(), "EOF"),
        (lambda a: a.send_line("not json\n"), None),
        (lambda a: a.send_line("\n"), None),
        (lambda a: a.send_line('{"type":"app:exit"}\n'), "unexpected end of JSON input"),
        (lambda a: a.send_line('{"type":"no:such","data":{}}\n'),
         "message type no:such is not registered"),
        (lambda a: a.interrupt(), "context canceled"),
    ],
    ids=["exit", "exit-null", "closed-input", "not-json", "empty-line", "exit-without-data",
         "unregistered", "interrupt"],
)
def test_what_ends_the_agent(agent, config_dir, ending, result):
    a = agent()
    a.wait_for("device:identify")
    ending(a)
    assert a.wait_exit() == 0
    got = finished_with(a.stderr)
    if result is None:
        assert got not in ("<nil>", "EOF", "synthetic eof", "context canceled")
    else:
        assert got == result
    # What was journaled before the end is all there, and the next start replays it.
    assert [e["type"] for e in journal_lines(config_dir)] == ["app:init", "device:identify"]
    b = agent()
    b.wait_for("db:finished")
    b.send("app:exit")
    b.wait_exit()
    assert [e["type"] for e in b.out] == ["app:init", "device:identify", "db:finished"]


def test_bad_line_ends_after_what_came_before(agent, config_dir):
    a = agent()
    a.wait_for("device:identify")
    a.send_line('{"type":"app:setup","data":{}}\n{"type":"app:reset","data":{}}\n{bad\n')
    assert a.wait_exit() == 0
    assert [e["type"] for e in a.out][-2:] == ["app:setup", "app:reset"]
    assert journal_lines(config_dir)[-1]["data"]["id"] == 3


def test_echo_and_skip(agent):
    a = agent()
    a.wait_for("device:identify")
    # Nobody acts on app:reset: it comes back unchanged.
    a.send("app:reset")
    assert a.wait_for("app:reset") == {}
    # Accepting a transfer that does not exist is skipped: nothing comes back for it.
    a.send("transfer:accept", {"tid": "3b241101-e2bb-4255-8caf-4136c566a962", "dst_dir": "/tmp"})
    a.send("app:reset")
    a.wait_for("app:reset")
    a.send("app:exit")
    a.wait_exit()
    assert [e["type"] for e in a.out][-2:] == ["app:reset", "app:reset"]
    assert "transfer:accept" not in [e["type"] for e in a.out]
    # It was handled all the same: the chain logged it.
    assert re.search(r"\] transfer:accept$", a.stderr, re.M), a.stderr


def test_commands_before_replay_end_are_held(agent, config_dir):
    # The lines are written before the agent has even started its replay.
    a = agent()
    a.send("app:setup")
    a.send("app:reset")
    a.send("app:setup")
    a.wait_for("app:setup")
    a.send("app:exit")
    a.wait_exit()
    assert [e["type"] for e in a.out] == ["db:finished", "app:init", "device:identify",
                                          "app:setup", "app:reset", "app:setup"]
    assert [e["data"].get("id") for e in a.out] == [None, 1, 2, 3, None, 4]
    assert [e["data"]["id"] for e in journal_lines(config_dir)] == [1, 2, 3, 4]

    # On a restart the same holds while a real journal is being replayed.
    b = agent()
    b.send("app:setup")
    b.wait_for("app:setup", lambda d: d["id"] == 5)
    b.send("app:exit")
    b.wait_exit()
    types = [e["type"] for e in b.out]
    assert types.index("db:finished") == 4
    assert [e["data"]["id"] for e in journal_lines(config_dir)] == [1, 2, 3, 4, 5]


def test_output_lines_are_compact_envelopes(agent):
    a = agent()
    a.wait_for("device:identify")
    a.send("app:exit")
    a.wait_exit()
    for raw in a.raw:
        assert raw.endswith("\n")
        env = json.loads(raw)
        assert list(env) == ["type", "data"]
        assert raw == json.dumps(env, separators=(",", ":"), ensure_ascii=False) + "\n"


# ---- a front end that misbehaves: huge lines, a reader that stalls or goes away ----------


def start_raw(config_dir, **kw):
    """The agent with raw pipes that the test reads (or does not read) itself."""
    env = dict(os.environ, TANDREL_CONFIG_DIR=config_dir, NO_COLOR="1")
    return subprocess.Popen([binary()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=config_dir, **kw)


def read_until(stream, needle, limit):
    """Bytes read from a raw pipe until `needle` has come (bounded in time)."""
    got = b""
    deadline = time.monotonic() + limit
    while needle not in got:
        assert time.monotonic() < deadline, got[-500:]
        r, _, _ = select.select([stream], [], [], 0.2)
        if r:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            got += chunk
    return got


def flood(proc, line, seconds):
    """Writes `line` to the agent's input until a write has blocked for `seconds` (the agent
    has stopped reading) or 200,000 lines; returns how many were written in whole."""
    os.set_blocking(proc.stdin.fileno(), False)
    data = line.encode()
    sent = 0
    pending = b""
    idle_since = time.monotonic()
    while sent < 200000:
        if not pending:
            pending = data
        try:
            n = os.write(proc.stdin.fileno(), pending)
        except BlockingIOError:
            if time.monotonic() - idle_since > seconds:
                break
            time.sleep(0.01)
            continue
        pending = pending[n:]
        if not pending:
            sent += 1
        idle_since = time.monotonic()
    return sent


def finish(proc, limit):
    """Waits for the agent to end, reading what is left; (status, stdout, stderr)."""
    out, err = proc.communicate(timeout=limit)
    return proc.returncode, out, err


def test_line_over_the_cap_ends_the_agent(config_dir):
    p = start_raw(config_dir)
    read_until(p.stdout, b'"device:identify"', TIMEOUT)
    # 64 MiB of one unfinished array: the agent refuses it once it passes 8 MiB, without
    # holding the rest.
    chunk = b"[" + b"1," * (1 << 20)
    try:
        p.stdin.write(b'{"type":"staging:add","data":{"paths":')
        for _ in range(32):
            p.stdin.write(chunk)
        p.stdin.write(b"]}}\n")
        p.stdin.flush()
    except BrokenPipeError:
        pass  # it has already stopped reading, as it should
    _, _, ru = os.wait4(p.pid, 0)
    err = p.stderr.read().decode()
    p.returncode = 0
    assert "main finished: standard input: a line longer than 8388608 bytes" in err, err[-2000:]
    # Without the cap the line alone took more than 600 MB; what the agent holds is the cap.
    assert ru.ru_maxrss < 400 * 1024, ru.ru_maxrss
    assert [e["type"] for e in journal_lines(config_dir)] == ["app:init", "device:identify"]


def test_stalled_output_still_stops_on_interrupt(config_dir):
    p = start_raw(config_dir)
    read_until(p.stdout, b'"device:identify"', TIMEOUT)
    # Nothing more is read from its output: every echo fills the pipe until the agent blocks,
    # and then its input.
    sent = flood(p, '{"type":"app:reset","data":{}}\n', 1.0)
    assert sent < 200000  # it did stop reading: it holds a bounded amount, not everything
    p.send_signal(signal.SIGINT)
    t0 = time.monotonic()
    while p.poll() is None and time.monotonic() - t0 < 10 * FACTOR:
        # The log is read all along: only the output stalls.
        if select.select([p.stderr], [], [], 0.1)[0]:
            os.read(p.stderr.fileno(), 65536)
    assert p.poll() == 0, "the agent did not stop"
    rest = p.stdout.read()
    assert len(rest) > 0


def test_stalled_log_still_stops_on_interrupt(config_dir):
    p = start_raw(config_dir)
    read_until(p.stdout, b'"device:identify"', TIMEOUT)
    # Its output is read, its log is not: every message logs a line until standard error fills.
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            if select.select([p.stdout], [], [], 0.1)[0] and not os.read(p.stdout.fileno(), 65536):
                return

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    sent = flood(p, '{"type":"app:reset","data":{}}\n', 1.0)
    assert sent < 200000
    p.send_signal(signal.SIGINT)
    try:
        assert p.wait(timeout=10 * FACTOR) == 0
    finally:
        stop.set()
        reader.join()
    assert p.stderr.read()  # what fitted in the pipe is there


def test_closed_output_is_noticed_and_stops_the_agent(config_dir):
    p = start_raw(config_dir)
    read_until(p.stdout, b'"device:identify"', TIMEOUT)
    p.stdout.close()
    p.stdin.write(b'{"type":"app:reset","data":{}}\n')
    p.stdin.flush()
    assert p.wait(timeout=TIMEOUT) == 0
    err = p.stderr.read().decode()
    assert "standard output: write: Broken pipe: the front end is gone, stopping" in err, err
    assert err.rstrip("\n").endswith("main finished: standard output: write: Broken pipe"), err


def test_a_burst_comes_back_whole_and_in_order(agent, config_dir):
    a = agent()
    a.wait_for("device:identify")
    # Devices described in turn: each echo carries the next stamp, so the order is visible.
    n = 200
    burst = "".join(
        json.dumps({"type": "device:identify",
                    "data": {"info": {"name": f"n{i}", "owner": "o", "variant": "imac",
                                      "color": "red"}}}) + "\n" for i in range(n))
    burst += '{"type":"app:reset","data":{}}\n' * 3000
    a.send_line(burst)
    a.send("app:exit")
    assert a.wait_exit() == 0
    idents = [e["data"] for e in a.out if e["type"] == "device:identify"][1:]
    assert [d["info"]["name"] for d in idents] == [f"n{i}" for i in range(n)]
    assert [d["id"] for d in idents] == list(range(3, 3 + n))
    assert [e["type"] for e in a.out].count("app:reset") == 3000
