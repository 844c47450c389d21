"""The journal at start: a torn last line (a write cut short) does not stop the next start,
the replay shows every whole line and the next write is whole again; a line that does not
decode, or that holds a message that is not persistent, stops the start with that error and
leaves the file as it was."""

import os

import pytest

from conftest import journal_lines, journal_path


def first_start(agent):
    a = agent()
    a.wait_for("device:identify")
    a.send("app:setup")
    a.wait_for("app:setup")
    a.send("app:exit")
    assert a.wait_exit() == 0
    return a


def test_torn_last_line(agent, config_dir):
    first = first_start(agent)
    path = journal_path(config_dir)
    with open(path, "a") as f:
        f.write('{"type":"app:setup","data":{"id":4,"ti')

    b = agent()
    b.wait_for("db:finished")
    assert b.raw[:-1] == first.raw[1:]  # every whole line, then db:finished
    b.send("app:setup")
    assert b.wait_for("app:setup")["id"] == 4
    b.send("app:exit")
    assert b.wait_exit() == 0
    assert b.wait_log("cut off a torn last line")

    c = agent()
    c.wait_for("db:finished")
    c.send("app:exit")
    c.wait_exit()
    assert [e["data"]["id"] for e in c.out[:-1]] == [1, 2, 3, 4]
    assert open(path).read().endswith("}}\n")


@pytest.mark.parametrize(
    "line, error",
    [
        ("{oops\n", None),
        ('{"type":"no:such","data":{}}\n', "message type no:such is not registered"),
        ('{"type":"transfer:status","data":{"tid":"3b241101-e2bb-4255-8caf-4136c566a962",'
         '"offset":1}}\n', "expected persistent message"),
        ('{"type":"device:identify","data":{"id":9,"time":1,"src":"short","info":{}}}\n',
         "invalid peer id"),
        ('{"type":"transfer:remove","data":{"id":9,"time":1,"tid":"not-a-uuid"}}\n', None),
    ],
    ids=["bad-json", "unregistered", "not-persistent", "bad-device-id", "bad-uuid"],
)
def test_bad_line_stops_the_start(agent, config_dir, line, error):
    first_start(agent)
    path = journal_path(config_dir)
    with open(path, "a") as f:
        f.write(line)
    before = open(path, "rb").read()

    b = agent()
    b.send("app:setup")  # held until the replay ends, which it never does
    assert b.wait_exit() == 0
    finished = [ln for ln in b.stderr.splitlines() if "main finished: " in ln]
    assert len(finished) == 1
    result = finished[0].split("main finished: ", 1)[1]
    assert result not in ("<nil>", "EOF", "synthetic eof")
    if error:
        assert error in result
    assert "db:finished" not in [e["type"] for e in b.out]
    assert "app:setup" not in [e["type"] for e in b.out[3:]]
    assert open(path, "rb").read() == before


def test_peer_stamps_are_kept_and_do_not_move_the_counter(agent, config_dir):
    first_start(agent)
    peer = "P" * 43 + "="
    with open(journal_path(config_dir), "a") as f:
        f.write('{"type":"device:identify","data":{"id":41,"time":7,"src":"%s",'
                '"info":{"name":"Desktop","owner":"Bob","variant":"imac","color":"red"}}}\n'
                % peer)
    b = agent()
    b.wait_for("db:finished")
    b.send("app:setup")
    assert b.wait_for("app:setup")["id"] == 4
    b.send("app:exit")
    b.wait_exit()
    ids = [(e["type"], e["data"]["id"]) for e in journal_lines(config_dir)]
    assert ids[-2:] == [("device:identify", 41), ("app:setup", 4)]
