"""Real agents on one network, each device in a namespace of its own (lan.py): they discover each
other by mDNS, keep exactly one control stream per pair, replicate identities and transfer
events to the devices they concern, catch up after a restart, and reconnect by themselves after
their link went down and up again."""

import time

from conftest import TIMEOUT

CONNECT = 30  # seconds from start to "local:connected": discovery plus the dial schedule


def start(lan, i, config=None):
    a = lan.agent(i, config=config)
    init = a.wait_for("db:finished")
    return a


def set_up(a):
    """A first start's set-up: identify, then app:setup, which lets networking start."""
    ident = a.wait_for("device:identify")
    a.send("app:setup", {})
    a.wait_for("app:setup")
    return ident


def own_id(a):
    return next(e["data"]["did"] for e in a.out if e["type"] == "app:init")


def of_type(a, type_, pred=lambda d: True):
    return [e["data"] for e in a.out if e["type"] == type_ and pred(e["data"])]


def seen(a, type_, pred, timeout=CONNECT):
    """A message already written, or the next one: for what may come in any order."""
    got = of_type(a, type_, pred)
    return got[0] if got else a.wait_for(type_, pred, timeout=timeout)


def settle(a, seconds=1.0):
    """Reads what the agent writes for a while (a marker line bounds it)."""
    time.sleep(seconds)
    a.send("app:reset", {})
    a.wait_for("app:reset")


def offer(a, to, path):
    a.send("staging:add", {"paths": [str(path)]})
    a.wait_for("staging:set", lambda d: d.get("entries"))
    a.send("transfer:create", {"dst_did": to})
    return a.wait_for("transfer:create", lambda d: d["src"] == "")


def test_pair_connects_once_and_replicates(lan, tmp_path):
    """Two agents started together: one control stream each, the greater id leads; identities
    and transfer events replicate; a restart catches up from its mark; a transfer offered
    while the receiver is down reaches it when it comes back; "local:chat" stays local."""
    net = lan(2)
    a, b = start(net, 0), start(net, 1)
    ia, ib = set_up(a), set_up(b)
    da, db = own_id(a), own_id(b)

    ca = a.wait_for("local:connected", timeout=CONNECT)
    cb = b.wait_for("local:connected", timeout=CONNECT)
    assert (ca["did"], cb["did"]) == (db, da)
    assert ca["last_id"] == 0 and cb["last_id"] == 0
    # The peer's identity comes over the control stream with its source.
    assert b.wait_for("device:identify", lambda d: d["src"] == da)["info"] == ia["info"]
    assert a.wait_for("device:identify", lambda d: d["src"] == db)["info"] == ib["info"]

    # Exactly one control stream, the same one on both sides: one dialled, one accepted.
    settle(a, 2.0)
    settle(b)
    conns_a = of_type(a, "net:conn", lambda d: d["topic"] == "local_ctl")
    conns_b = of_type(b, "net:conn", lambda d: d["topic"] == "local_ctl")
    assert len(conns_a) == 1 and len(conns_b) == 1, (conns_a, conns_b)
    assert conns_a[0]["did"] == db and conns_b[0]["did"] == da
    assert conns_a[0]["dialed"] != conns_b[0]["dialed"]
    assert len(of_type(a, "local:connected")) == 1 and len(of_type(b, "local:connected")) == 1
    leader, follower = (a, b) if da > db else (b, a)
    assert leader.wait_log("\"local_ctl\" established as leader")
    assert "as leader" not in follower.stderr
    assert follower.wait_log("\"local_ctl\" established as follower")

    # A chat typed in a front end is echoed there and goes nowhere.
    a.send("local:chat", {"text": "hello"})
    assert a.wait_for("local:chat") == {"src": "", "text": "hello"}
    settle(b)
    assert not of_type(b, "local:chat")

    # An offer reaches the other device with its source, without local paths.
    (tmp_path / "one.txt").write_bytes(b"12345")
    t1 = offer(a, db, tmp_path / "one.txt")
    got = b.wait_for("transfer:create", lambda d: d["tid"] == t1["tid"])
    assert got["src"] == da and got["id"] == t1["id"] and "src_paths" not in got

    # b stops; a offers again meanwhile; b's restart says the last id it has from a and gets
    # only what is newer: the second offer, not the identity or the first offer again.
    b.send("app:exit")
    assert b.wait_exit() == 0
    a.wait_for("local:disconnected", lambda d: d["did"] == db, timeout=TIMEOUT)
    (tmp_path / "two.txt").write_bytes(b"xy")
    t2 = offer(a, db, tmp_path / "two.txt")
    b2 = start(net, 1)
    replayed = len(b2.out)
    again = a.wait_for("local:connected", lambda d: d["did"] == db, timeout=CONNECT)
    assert again["last_id"] == t1["id"]
    got2 = b2.wait_for("transfer:create", lambda d: d["tid"] == t2["tid"], timeout=CONNECT)
    assert got2["src"] == da
    settle(b2, 2.0)
    live = b2.out[replayed:]
    from_a = [(e["type"], e["data"].get("id")) for e in live if e["data"].get("src") == da]
    assert from_a == [("transfer:create", t2["id"])], from_a


def test_three_devices_route_and_fresh_catch_up(lan, tmp_path):
    """With three agents, an accept goes only to the transfer's other device and a new
    identity to both; a fresh agent (empty journal) receives every identity of its peers and
    every transfer message that concerns it, none of the others."""
    net = lan(3)
    a, b = start(net, 0), start(net, 1)
    set_up(a), set_up(b)
    da, db = own_id(a), own_id(b)
    a.wait_for("local:connected", lambda d: d["did"] == db, timeout=CONNECT)
    b.wait_for("local:connected", lambda d: d["did"] == da, timeout=CONNECT)
    (tmp_path / "f.txt").write_bytes(b"abc")
    t = offer(a, db, tmp_path / "f.txt")
    b.wait_for("transfer:create", lambda d: d["tid"] == t["tid"])

    c = start(net, 2)
    ic = set_up(c)
    dc = own_id(c)
    # a's offer to c, made before c exists on the network, is caught up when it connects.
    (tmp_path / "g.txt").write_bytes(b"defg")
    tc = offer(a, dc, tmp_path / "g.txt")
    for x, peer in ((c, da), (c, db), (a, dc), (b, dc)):
        seen(x, "local:connected", lambda d, p=peer: d["did"] == p)
    settle(c, 1.0)
    got = of_type(c, "transfer:create", lambda d: d["tid"] == tc["tid"])
    assert [d["src"] for d in got] == [da]
    assert of_type(c, "device:identify", lambda d: d["src"] == da)
    assert of_type(c, "device:identify", lambda d: d["src"] == db)

    dst = tmp_path / "in"
    dst.mkdir()
    b.send("transfer:accept", {"tid": t["tid"], "dst_dir": str(dst)})
    acc = b.wait_for("transfer:accept")
    assert a.wait_for("transfer:accept", lambda d: d["tid"] == t["tid"])["src"] == db
    assert acc["id"] > 0

    c.send("device:identify", {"info": dict(ic["info"], name="Renamed")})
    for x in (a, b):
        got = x.wait_for("device:identify", lambda d: d["src"] == dc and d["info"]["name"] == "Renamed")
        assert got["info"]["owner"] == ic["info"]["owner"]
    settle(c, 1.0)
    # c never saw the transfer between a and b.
    assert not [e for e in c.out if e["data"].get("tid") == t["tid"]]
    assert not of_type(c, "transfer:accept")


def test_link_down_and_up_reconnects(lan):
    """A peer that goes silent (its cable pulled) is disconnected about 10 s after its last
    heartbeat; plugging the cable back reconnects both sides by themselves."""
    net = lan(2)
    a, b = start(net, 0), start(net, 1)
    set_up(a), set_up(b)
    da, db = own_id(a), own_id(b)
    a.wait_for("local:connected", timeout=CONNECT)
    b.wait_for("local:connected", timeout=CONNECT)

    net.devices[1].link_down()
    down = time.monotonic()
    a.wait_for("local:disconnected", lambda d: d["did"] == db, timeout=25)
    b.wait_for("local:disconnected", lambda d: d["did"] == da, timeout=25)
    waited = time.monotonic() - down
    assert 2 <= waited <= 25, waited
    net.devices[1].link_up()
    a.wait_for("local:connected", lambda d: d["did"] == db, timeout=40)
    b.wait_for("local:connected", lambda d: d["did"] == da, timeout=40)


def test_front_end_cannot_inject_live_connections(agent):
    """"net:lobby", "net:conn" and "local:connected" stand for live streams: a line of one from
    standard input is refused as undecodable (logged, never echoed, never handled), which ends
    the agent like any broken input."""
    for type_, data in (("net:lobby", {"did": "", "topic": "local_ctl", "dialed": True}),
                        ("net:conn", {"did": "", "topic": "local_ctl", "dialed": False}),
                        ("local:connected", {"did": "Q" * 43 + "=", "last_id": 0})):
        a = agent()
        a.wait_for("db:finished")
        a.send(type_, data)
        assert a.wait_exit() == 0
        assert type_ not in [e["type"] for e in a.out]
        assert a.wait_log(f"{type_} cannot be decoded")
        assert f"] {type_}" not in a.stderr  # never reached the chain


def test_discovery_typed_before_set_up_does_not_hold_the_agent(agent):
    """A "local:discovered" from the front end before networking has started asks for a dial
    that cannot run yet; the agent must go on handling what follows."""
    a = agent()
    a.wait_for("db:finished")
    a.send("local:discovered", {"did": "Q" * 43 + "=",
                                "addrs": [{"IP": "127.0.0.1", "Port": 9, "Zone": ""}]})
    a.send("app:reset", {})
    a.wait_for("app:reset", timeout=5)
