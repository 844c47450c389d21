"""A first start journals and shows "app:init" and "device:identify" with ids 1 and 2 after
"db:finished"; a restart shows the same journal lines again from the replay, then
"db:finished", continues the stamps where the journal left off, and introduces nothing new."""

import re

from conftest import journal_lines

ID_RE = re.compile(r"I am \{([A-Za-z0-9+/=]{44})\}$", re.M)


def own_id(stderr):
    m = ID_RE.search(stderr)
    assert m, stderr
    return m.group(1)


def test_first_start_then_restart(agent, config_dir):
    a = agent()
    a.wait_for("db:finished")
    init = a.wait_for("app:init")
    ident = a.wait_for("device:identify")
    a.send("app:exit")
    assert a.wait_exit() == 0

    assert [e["type"] for e in a.out] == ["db:finished", "app:init", "device:identify"]
    assert (init["id"], ident["id"]) == (1, 2)
    assert init["time"] > 0 and ident["time"] >= init["time"]
    me = own_id(a.stderr)
    assert init["did"] == me
    assert ident["src"] == ""
    assert set(ident["info"]) == {"name", "owner", "variant", "color"}
    assert all(ident["info"].values())
    assert journal_lines(config_dir) == a.out[1:]
    first_raw = a.raw[1:]

    b = agent()
    b.wait_for("db:finished")
    b.send("app:setup")
    setup = b.wait_for("app:setup")
    b.send("app:exit")
    assert b.wait_exit() == 0

    assert own_id(b.stderr) == me
    # The replay, byte for byte, then the end of the replay, then only what was sent.
    assert b.raw[:2] == first_raw
    assert [e["type"] for e in b.out] == ["app:init", "device:identify", "db:finished",
                                          "app:setup"]
    assert setup["id"] == 3
    assert journal_lines(config_dir)[-1] == b.out[-1]
