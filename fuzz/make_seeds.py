#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/NAME/.

The files are committed; run this again after changing a seed here. The gob
and RPC seeds come from the gobcheck fixtures instead, which fuzz/run.sh turns
into seeds at run time (fixture_seeds below, called by run.sh).

  fuzz/make_seeds.py              write the hand-made seeds
  fuzz/make_seeds.py fixtures FIXTURES_DIR OUT_DIR
                                  write the fixture-derived seeds
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# --- multiplexer frames -------------------------------------------------------

DATA, WINDOW, PING, GOAWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8


def frame(kind, flags, sid, length, payload=b"", version=0):
    return struct.pack(">BBHII", version, kind, flags, sid, length) + payload


def data(sid, payload, flags=0):
    return frame(DATA, flags, sid, len(payload), payload)


MUX = {
    "open-send-close": frame(WINDOW, SYN, 1, 0) + data(1, b"hello") + data(1, b"", FIN),
    "syn-on-data": data(1, b"request", SYN) + data(3, b"x", SYN) + frame(DATA, RST, 3, 0),
    "ping": frame(PING, SYN, 0, 7) + frame(PING, ACK, 0, 99),
    "window-update": frame(WINDOW, SYN, 1, 0) + frame(WINDOW, 0, 1, 131072) + data(1, b"ab"),
    "own-stream-ack": frame(WINDOW, ACK, 2, 0) + data(2, b"reply") + frame(WINDOW, FIN, 2, 0),
    "own-stream-reset": frame(WINDOW, RST, 2, 0) + data(2, b"late"),
    "go-away-normal": frame(GOAWAY, 0, 0, 0),
    "go-away-error": frame(GOAWAY, 0, 0, 2),
    "bad-version": frame(PING, SYN, 0, 1, version=1),
    "bad-type": frame(9, 0, 0, 0),
    "unknown-stream": data(77, b"discarded") + frame(WINDOW, 0, 79, 5) + frame(PING, SYN, 0, 3),
    "duplicate-syn": frame(WINDOW, SYN, 1, 0) + frame(WINDOW, SYN, 1, 0),
    "window-exceeded": frame(WINDOW, SYN, 1, 0) + frame(DATA, 0, 1, 300000) + b"z" * 64,
    "cut-short": frame(WINDOW, SYN, 1, 0) + frame(DATA, 0, 1, 100) + b"only-this",
    "half-header": frame(WINDOW, SYN, 1, 0)[:7],
    "many-streams": b"".join(frame(WINDOW, SYN, i, 0) + data(i, b"%d" % i, FIN)
                             for i in range(1, 40, 2)),
    "fin-then-data": frame(WINDOW, SYN, 1, 0) + data(1, b"a", FIN) + data(1, b"b"),
}

# --- numbers ------------------------------------------------------------------
# byte 0: parser (0 int, 1 uint, 2 float, 3 bool, 4 duration); byte 1: base;
# byte 2: bit width - 1.

NUMBERS = {
    "int-dec": b"\x00\x0a\x3f" + b"-9223372036854775808",
    "int-hex": b"\x00\x00\x3f" + b"0x7fffffffffffffff",
    "int-oct8": b"\x00\x00\x07" + b"-0200",
    "int-b36": b"\x00\x24\x1f" + b"zik0zj",
    "int-badbase": b"\x00\x01\x3f" + b"1",
    "uint-max": b"\x01\x0a\x3f" + b"18446744073709551615",
    "uint-16": b"\x01\x10\x0f" + b"ffff",
    "float-exp": b"\x02\x00\x00" + b"1.5e-7",
    "float-hex": b"\x02\x00\x00" + b"0x1.8p3",
    "float-big": b"\x02\x00\x00" + b"1e400",
    "float-sub": b"\x02\x00\x00" + b"4.9406564584124654e-324",
    "float-inf": b"\x02\x00\x00" + b"-Infinity",
    "float-long": b"\x02\x00\x00" + b"0." + b"1" * 40 + b"e-5",
    "bool-true": b"\x03\x00\x00" + b"True",
    "bool-bad": b"\x03\x00\x00" + b"yes",
    "dur-mixed": b"\x04\x00\x00" + b"1h30m0.5s",
    "dur-micro": b"\x04\x00\x00" + "1.5µs".encode(),
    "dur-min": b"\x04\x00\x00" + b"-2562047h47m16.854775808s",
    "dur-max": b"\x04\x00\x00" + b"9223372036854775807ns",
    "dur-frac": b"\x04\x00\x00" + b"0.000000001s",
    "dur-unit": b"\x04\x00\x00" + b"10d",
}

# --- client JSON --------------------------------------------------------------
# byte 0 picks the record (see client_json.cpp).

CLIENT = {
    "space": (0, b'{"name":"Production","id":42,"extra":[1,2]}'),
    "space-null": (0, b'{"name":null,"ID":7}'),
    "chart": (1, b'{"id":9,"name":"cpu","type":"line","min":3.5,"label":"%",'
                 b'"streams":[{"metric":"cpu.user","source":"*","min":0,"period":60}]}'),
    "stream": (2, b'{"metric":"m","group_function":"average","transform_function":"x*2"}'),
    "spaces": (3, b'{"spaces":[{"name":"a","id":1},{"name":"b","id":2}],"query":{"found":2}}'),
    "metric": (4, b'{"name":"cpu","type":"gauge","period":60,"attributes":'
                  b'{"color":"#fff","display_max":100,"display_stacked":true,"aggregate":false}}'),
    "metric-attrs": (5, b'{"display_min":-1.5e3,"gap_detection":true,"created_by_ua":"x"}'),
    "metrics": (6, b'{"query":{"offset":0,"length":2,"total":9,"found":9},'
                   b'"METRICS":[{"name":"a","type":"counter"}]}'),
    "alert": (7, b'{"id":5,"name":"high","conditions":[{"type":"above","metric_name":"cpu",'
                 b'"threshold":90,"duration":300,"detect_reset":false}],"services":[{"id":1}],'
                 b'"attributes":{"runbook_url":"https://x"},"active":true,"rearm_seconds":600}'),
    "condition": (8, b'{"type":"absent","metric_name":"m","source":"s","summary_function":"max"}'),
    "service": (9, b'{"id":3,"type":"mail","title":"ops","settings":{"addresses":"a@b"}}'),
    "page": (10, b'{"offset":100,"length":100,"total":250,"found":250}'),
    "page-edge": (10, b'{"offset":18446744073709551615,"length":5,"total":1,'
                      b'"found":18446744073709551615}'),
    "alert-attrs": (14, b'{"runbook_url":"https://wiki/x","RUNBOOK_URL":null}'),
    "errors": (11, b'{"params":{"name":["is required"]},"request":["bad"],"system":["down"]}'),
    "untyped": (12, b'[1,-0,1e21,1e-7,"\\u2028\\ud800",{"b":[null,true]},123456789012]'),
    "error-body": (13, b'{"errors":{"params":{"name":["is required","is too short"]},'
                       b'"request":["Please use JSON"],"system":["Service down"]}}'),
    "bad-utf8": (12, b'"\xff\xfe"'),
    "deep": (12, b"[" * 300 + b"]" * 300),
    "large-numbers": (1, b'{"zzz":1e400,"min":-2E+999,"streams":[{"period":1e309}],"id":' +
                         b"1" * 400 + b'}'),
    "untyped-large": (12, b'{"a":[1e400,"1e400"],"b":-0}'),
}

# --- service settings ---------------------------------------------------------

SETTINGS = {
    "mail": b'{"addresses":"ops@example.com"}',
    "order": b'{ "b" : "2", "a":"1" }',
    "escapes": b'{"url":"https://x/?a=1&b=<2>","note":"\\u2028 \\ud83d\\ude00"}',
    "null": b"null",
    "nested": b'{"a":{"b":"c"}}',
    "number": b'{"port":8080}',
    "bad": b'{"a":',
    "empty-object": b"{}",
    "list": b'["a"]',
    "dup": b'{"a":"1","a":"2","A":"3"}',
    "large-number": b'{"a":"1","n":1e999}',
    "negative-zero": b'{"a":[-0,0.0,-0e1]}',
}


def write_dir(name, items):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for key, blob in items.items():
        with open(os.path.join(d, key), "wb") as f:
            f.write(blob)


def random_seeds(name, count, seed, selectors=0):
    """Random bytes; with `selectors`, byte 0 cycles through that many choices."""
    rng = random.Random(seed)
    seeds = {}
    for i in range(count):
        head = bytes([i % selectors]) if selectors else b""
        seeds["random-%02d" % i] = head + bytes(rng.randrange(256) for _ in range(rng.randrange(64, 768)))
    write_dir(name, seeds)


# --- devhost's files ------------------------------------------------------------

# devhost_config.cpp: byte 0 even for a whole file, odd for one text.
DEVHOST_CONFIG = {
    "file-space-chart": b"\x00" + b"""{
  "provider": {"email": "a@b.c", "token": "t"},
  "resource": {
    "ostrelo_space": {"main": {"name": "Demo"}},
    "ostrelo_space_chart": {"cpu": {"space_id": "${ostrelo_space.main.id}", "name": "CPU",
                                    "type": "line",
                                    "stream": [{"metric": "cpu", "source": "*"}]}}
  }
}""",
    "file-alert-list": b"\x00" + b"""{"resource": {
  "ostrelo_service": {"pager": {"type": "mail", "title": "T", "settings": "{\\"a\\": 1}"}},
  "ostrelo_alert": {"high": {"name": "cpu.high", "services": ["${ostrelo_service.pager.id}"],
                             "condition": [{"type": "above", "threshold": 9.5}],
                             "depends_on": ["ostrelo_service.pager"]}}}}""",
    "file-bad-null": b"\x00" + b'{"resource": {"a": {"b": {"c": null}}}}',
    "file-cycle": b"\x00" + b'{"resource": {"x": {"a": {"v": "${x.b.id}"}, "b": {"v": "${x.a.id}"}}}}',
    "text-refs": b"\x01" + b"pre ${ostrelo_space.main.id} mid $${not} ${a.b.stream.#} end",
    "text-open": b"\x01" + b"${ostrelo_space.main.id",
    "text-dollars": b"\x01" + b"$$$${a.b.c}$",
}

# devhost_state.cpp: the text of a state file.
DEVHOST_STATE = {
    "state-full": b"""{
  "format": "devhost-state",
  "version": 1,
  "serial": 7,
  "resources": {
    "ostrelo_service.pager": {
      "type": "ostrelo_service", "depends_on": [], "id": "3", "tainted": false,
      "sensitive": ["settings"],
      "attributes": {"id": "3", "settings": "{}", "\xff": {"@bytes": "/w=="}},
      "meta": {"e2bfb730-ecaa-11e6-8f88-34363bc7c4c0": {"create": {"@int64": 600000000000}},
               "f": {"@float32": 0.5}, "n": {"@float64": "NaN"}, "m": {"@maplist": [{"k": 1}]},
               "s": {"@stringmap": {"@pairs": [["@k", "v"]]}}, "u": {"@uint64": 18446744073709551615}}
    },
    "ostrelo_space_chart.cpu": {"type": "ostrelo_space_chart", "depends_on": ["ostrelo_space.main"],
                                "id": "7", "tainted": true, "attributes": {"@pairs": [["@x", "y"]]}}
  }
}
""",
    "state-empty": b'{"format": "devhost-state", "version": 1, "serial": 0, "resources": {}}',
    "state-old": b'{"format": "devhost-state", "version": 1, "resources": {"a.b": {"type": "a"}}}',
}


# sandbox_request.cpp: FuzzedDataProvider input. Numbers come from the end of
# the input (the first taken is the last byte), the bodies from the front,
# each ended by a backslash and another character.
def sandbox_calls(calls, delays=(0, 0, 0)):
    front, back = b"", list(delays)
    for op, number, body in calls:
        back += [op, number]
        front += body.replace(b"\\", b"\\\\") + b"\\x"
    return front + bytes(reversed(back))


SANDBOX = {
    "space-chart-update-delete": sandbox_calls([
        (1, 0, b'{"name": "S"}'),
        (6, 1, b'{"name": "C", "type": "line", "streams": [{"metric": "m", "source": "*"}]}'),
        (8, 1, b'{"name": "C2", "min": 1.5, "max": "x"}'),
        (3, 1, b'{"name": null}'),
        (7, 1, b'{}'),
        (4, 1, b'{}'),
        (2, 1, b'{}'),
    ], delays=(1, 1, 1)),
    "metric-service-alert": sandbox_calls([
        (12, 1, b'{"name": "m1", "type": "gauge", "attributes": {"display_max": "10"}}'),
        (20, 0, b'{"type": "mail", "title": "T", "settings": {"addresses": "a@b.c"}}'),
        (15, 0, b'{"name": "a", "services": [1, "1", 2], "conditions": [{"type": "above", '
                b'"metric_name": "m1", "threshold": 9}]}'),
        (17, 1, b'{"rearm_seconds": -1, "services": []}'),
        (22, 1, b'{"settings": 3}'),
        (13, 1, b'{}'),
    ]),
    "fault": sandbox_calls([(24, 0, b'{"method": "GET", "path": "/v1/(a|b)*", "status": 503, '
                                    b'"count": 2, "drop": true}')]),
}


# --- fixture-derived seeds (run time) ----------------------------------------

# gob_decode.cpp's selector byte per record type (first byte % 10).
GOB_SELECTOR = {
    "InstanceState": 0, "InstanceDiff": 1, "ResourceConfig": 2, "interface{}": 3,
    "ResourceProviderApplyArgs": 4, "ResourceProviderDiffArgs": 5,
    "ResourceProviderImportStateResponse": 6, "ResourceProviderValidateResponse": 9,
}


def fixture_seeds(fixtures, out):
    """gob_decode: each value/stream fixture behind the selector of its first
    type (others as a dynamic value); rpc_server: each request stream as is;
    gob_decode also gets the request and response streams as Request and
    Response streams."""
    index = os.path.join(fixtures, "index.tsv")
    gob = os.path.join(out, "gob_decode")
    rpc = os.path.join(out, "rpc_server")
    os.makedirs(gob, exist_ok=True)
    os.makedirs(rpc, exist_ok=True)
    with open(index) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    for kind, base, types, _service, _stable, *_ in rows:
        with open(os.path.join(fixtures, base + ".gob"), "rb") as g:
            blob = g.read()
        name = base.replace("/", "_")
        if kind in ("value", "stream"):
            sel = GOB_SELECTOR.get(types.split(",")[0], 3)
        elif kind == "rpc-requests":
            sel = 7
            with open(os.path.join(rpc, name), "wb") as w:
                w.write(blob)
        else:
            sel = 8
        with open(os.path.join(gob, name), "wb") as w:
            w.write(bytes([sel]) + blob)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "fixtures":
        fixture_seeds(sys.argv[2], sys.argv[3])
        return
    write_dir("mux_session", MUX)
    write_dir("numbers", NUMBERS)
    write_dir("client_json", {k: bytes([sel]) + body for k, (sel, body) in CLIENT.items()})
    write_dir("ostrelo_settings", SETTINGS)
    random_seeds("config_get", 12, 11)
    random_seeds("flatmap", 12, 12)
    random_seeds("ostrelo_state", 15, 13, selectors=5)
    write_dir("devhost_config", DEVHOST_CONFIG)
    write_dir("devhost_state", DEVHOST_STATE)
    write_dir("sandbox_request", SANDBOX)


if __name__ == "__main__":
    main()
