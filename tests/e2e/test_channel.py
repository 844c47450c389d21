"""The front-end channel: what ends the agent ("app:exit", closed input, an undecodable line,
an interrupt) and with which result, that nothing journaled is lost when a bad line ends it,
that untouched messages are echoed and refused ones are not, and that commands sent before the
replay has finished are handled after it, in order, with stamps that continue the journal."""

import json
import re

import pytest

from conftest import journal_lines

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
