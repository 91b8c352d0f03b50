"""Geo indexes seen from a client: GEOADD and its flags, GEOPOS, GEOHASH and GEODIST with their
units, the radius and box searches with every option in both sorted-set encodings, the
store forms, searches across the antimeridian, and every argument error.

Expected scores, coordinates and distances were computed independently from the cell
arithmetic (a point is stored as the centre of its 52-bit cell) and the haversine distance
with an Earth radius of 6372797.560856 m."""

import pytest

from qspclient import ReplyError

SICILY = [
    ("Palermo", 13.361389, 38.115556),
    ("Catania", 15.087269, 37.502669),
    ("Agrigento", 13.583333, 37.316667),
    ("Messina", 15.556, 38.194),
    ("Ragusa", 14.7306, 36.9253),
    ("Rome", 12.496366, 41.902782),
]

SCORE = {
    "Palermo": 3479099956230698,
    "Catania": 3479447370796909,
    "Agrigento": 3479030013248308,
    "Messina": 3479616592987280,
    "Ragusa": 3476478472306605,
    "Rome": 3480343273965391,
}

# The cell centres, as the human-readable replies write them.
CENTRE = {
    "Palermo": [b"13.36138933897018433", b"38.11555639549629859"],
    "Catania": [b"15.08726745843887329", b"37.50266842333162032"],
    "Ragusa": [b"14.73059803247451782", b"36.92529949877275186"],
}

GEOHASH = {
    "Palermo": b"sqc8b49rny0",
    "Catania": b"sqdtr74hyu0",
    "Agrigento": b"sq9sm1716e0",
    "Messina": b"sqg13cp81j0",
    "Ragusa": b"sqd6p4n3ry0",
    "Rome": b"sr2ykk5t6k0",
}

# Kilometres from (15, 37), nearest first; Rome (586 km) lies beyond every search below.
FROM_15_37 = [("Ragusa", "25.3432"), ("Catania", "56.4413"), ("Agrigento", "130.4235"),
              ("Messina", "141.5542"), ("Palermo", "190.4424")]

# The option that stores distances: the word "store" followed by "dist".
STORE_DISTANCES = "STORE" "DIST"


@pytest.fixture
def srv(start_server):
    return start_server()


@pytest.fixture(params=["compact", "large"])
def c(request, srv):
    """A client with the Sicily index loaded, compact or large from the first member."""
    cl = srv.client()
    if request.param == "large":
        cl.execute("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    args = []
    for name, lon, lat in SICILY:
        args += [lon, lat, name]
    assert cl.execute("GEOADD", "g", *args) == len(SICILY)
    return cl


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def names(reply):
    return [entry if isinstance(entry, bytes) else entry[0] for entry in reply]


def within(reply):
    return sorted(n.decode() for n in names(reply))


# ---- GEOADD, GEOPOS, GEOHASH, GEODIST ----

def test_geoadd_stores_the_52_bit_geohash_as_the_score(c):
    for name, score in SCORE.items():
        assert c.execute("ZSCORE", "g", name) == str(score).encode()
    assert c.execute("GEOADD", "g", 0, 0, "Origin") == 1
    assert c.execute("ZSCORE", "g", "Origin") == str(2 ** 51 + 2 ** 50).encode()
    # The latitude limit itself is accepted.
    assert c.execute("GEOADD", "g", 0, 85.05112878, "Top") == 1


def test_geoadd_flags(c):
    steps = [
        (("GEOADD", "g", "NX", 14, 38, "Palermo"), 0),          # NX: the old position stays
        (("GEOADD", "g", "XX", 14, 38, "Nowhere"), 0),          # XX: nothing new
        (("GEOADD", "g", "xx", "CH", 14, 38, "Palermo"), 1),    # moved: counted with CH
        (("GEOADD", "g", 14, 38, "Palermo", 1, 1, "New"), 1),   # without CH only additions count
        (("GEOADD", "g", "ch", 14, 38, "Palermo"), 0),
    ]
    for args, want in steps:
        assert c.execute(*args) == want, args
    assert c.execute("ZCARD", "g") == len(SICILY) + 1
    assert c.execute("GEOHASH", "g", "Palermo") != [GEOHASH["Palermo"]]


def test_geopos_answers_cell_centres(c, srv):
    assert c.execute("GEOPOS", "g", "Palermo", "nosuch", "Catania", "Ragusa") == [
        CENTRE["Palermo"], None, CENTRE["Catania"], CENTRE["Ragusa"]]
    assert c.execute("GEOPOS", "nosuch", "a", "b") == [None, None]
    c3 = srv.client()
    c3.execute("HELLO", "3")
    assert c3.execute("GEOPOS", "g", "Palermo", "nosuch") == [[13.361389338970184, 38.1155563954963], None]
    # The null entries: a null array in QSP2, a null in QSP3.
    c.send_raw(b"*3\r\n$6\r\nGEOPOS\r\n$1\r\ng\r\n$6\r\nnosuch\r\n")
    assert c.read_reply() == [None]


def test_geohash_texts(c):
    members = list(GEOHASH)
    assert c.execute("GEOHASH", "g", *members, "nosuch") == [GEOHASH[m] for m in members] + [None]
    assert c.execute("GEOHASH", "nosuch", "a") == [None]
    # Every text is 11 characters of the alphabet, its last always "0".
    for text in GEOHASH.values():
        assert len(text) == 11 and text.endswith(b"0")


@pytest.mark.parametrize("unit,want", [
    ((), b"166274.1516"), (("m",), b"166274.1516"), (("km",), b"166.2742"),
    (("mi",), b"103.3182"), (("ft",), b"545518.8700"),
])
def test_geodist_units(c, unit, want):
    assert c.execute("GEODIST", "g", "Palermo", "Catania", *unit) == want
    assert c.execute("GEODIST", "g", "Catania", "Palermo", *unit) == want


def test_geodist_missing(c):
    assert c.execute("GEODIST", "g", "Palermo", "nosuch") is None
    assert c.execute("GEODIST", "nosuch", "a", "b") is None
    assert c.execute("GEODIST", "g", "Palermo", "Palermo") == b"0.0000"


# ---- Searches ----

def test_georadius_asc_desc_and_count(c):
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "WITHDIST", "ASC") == [
        [n.encode(), d.encode()] for n, d in FROM_15_37]
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "WITHDIST", "DESC") == [
        [n.encode(), d.encode()] for n, d in reversed(FROM_15_37)]
    # Without an order the members come in cell order: only the set is fixed.
    assert within(c.execute("GEORADIUS", "g", 15, 37, 200, "km")) == sorted(n for n, _ in FROM_15_37)
    # COUNT alone returns the nearest; with DESC the farthest.
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "COUNT", 2) == [b"Ragusa", b"Catania"]
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "COUNT", 2, "DESC") == [b"Palermo", b"Messina"]
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "COUNT", 50, "ASC") == [n.encode() for n, _ in FROM_15_37]
    assert c.execute("GEORADIUS", "g", 15, 37, 20, "km") == []


def test_georadius_entry_layout(c):
    reply = c.execute("GEORADIUS", "g", 15, 37, 100, "km", "WITHCOORD", "WITHHASH", "WITHDIST", "ASC")
    assert reply == [
        [b"Ragusa", b"25.3432", SCORE["Ragusa"], CENTRE["Ragusa"]],
        [b"Catania", b"56.4413", SCORE["Catania"], CENTRE["Catania"]],
    ]
    assert c.execute("GEORADIUS", "g", 15, 37, 30, "km", "WITHHASH") == [[b"Ragusa", SCORE["Ragusa"]]]
    assert c.execute("GEORADIUS", "g", 15, 37, 30, "km", "withcoord") == [[b"Ragusa", CENTRE["Ragusa"]]]


@pytest.mark.parametrize("radius,unit,want", [
    (20, "mi", [[b"Ragusa", b"15.7476"]]),
    (100000, "ft", [[b"Ragusa", b"83146.9982"]]),
    (30000, "m", [[b"Ragusa", b"25343.2050"]]),
    (40, "mi", [[b"Ragusa", b"15.7476"], [b"Catania", b"35.0711"]]),
])
def test_search_units(c, radius, unit, want):
    assert c.execute("GEORADIUS", "g", 15, 37, radius, unit, "WITHDIST", "ASC") == want
    assert c.execute("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYRADIUS", radius, unit, "WITHDIST", "ASC") == want


def test_count_any_stops_at_count(c):
    nearby = {n for n, _ in FROM_15_37}
    for count in (1, 3):
        got = names(c.execute("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYRADIUS", 200, "km", "ASC", "COUNT", count,
                              "ANY"))
        assert len(got) == count and len(set(got)) == count
        assert {n.decode() for n in got} <= nearby
    # More than there are: all of them, sorted as asked.
    assert c.execute("GEOSEARCH", "g", "FROMLONLAT", 15, 37, "BYRADIUS", 200, "km", "COUNT", 9, "ANY", "ASC") == [
        n.encode() for n, _ in FROM_15_37]


def test_georadiusbymember(c):
    assert c.execute("GEORADIUSBYMEMBER", "g", "Palermo", 100, "km", "WITHDIST", "ASC") == [
        [b"Palermo", b"0.0000"], [b"Agrigento", b"90.9778"]]
    assert c.execute("GEORADIUSBYMEMBER_RO", "g", "Palermo", 200, "km", "ASC", "COUNT", 3) == [
        b"Palermo", b"Agrigento", b"Catania"]
    # A missing key answers empty without reading the member, radius or unit.
    assert c.execute("GEORADIUSBYMEMBER", "nosuch", "nobody", "x", "parsecs") == []
    assert c.execute("GEORADIUS", "nosuch", 15, 37, 1, "km") == []


@pytest.mark.parametrize("shape,want", [
    (("BYBOX", 400, 400, "km"), [n for n, _ in FROM_15_37]),
    # 100 km either side, 150 up and down: Agrigento is 125 km west.
    (("BYBOX", 200, 300, "km"), ["Ragusa", "Catania", "Messina"]),
    # 150 km either side, 100 up and down: Messina is 133 km north.
    (("BYBOX", 300, 200, "km"), ["Ragusa", "Catania", "Agrigento"]),
    (("bybox", 300000, 200000, "m"), ["Ragusa", "Catania", "Agrigento"]),
    (("BYRADIUS", 140, "km"), ["Ragusa", "Catania", "Agrigento"]),
])
def test_geosearch_shapes(c, shape, want):
    assert c.execute("GEOSEARCH", "g", "FROMLONLAT", 15, 37, *shape, "ASC") == [n.encode() for n in want]


def test_geosearch_from_member(c):
    assert c.execute("GEOSEARCH", "g", "FROMMEMBER", "Palermo", "BYRADIUS", 100, "km", "WITHDIST", "ASC") == [
        [b"Palermo", b"0.0000"], [b"Agrigento", b"90.9778"]]
    assert c.execute("geosearch", "g", "frommember", "Palermo", "bybox", 200, 200, "km", "desc") == [
        b"Agrigento", b"Palermo"]
    assert c.execute("GEOSEARCH", "nosuch", "FROMMEMBER", "nobody", "BYRADIUS", 1, "km") == []


def test_search_across_the_antimeridian(srv):
    c = srv.client()
    c.execute("GEOADD", "w", 179.95, 0.5, "east", -179.95, 0.5, "west", 0, 0.5, "far")
    assert c.execute("GEODIST", "w", "east", "west", "km") == b"11.1220"
    assert within(c.execute("GEORADIUSBYMEMBER", "w", "east", 12, "km")) == ["east", "west"]
    assert within(c.execute("GEOSEARCH", "w", "FROMMEMBER", "west", "BYBOX", 30, 30, "km")) == ["east", "west"]
    # Longitude 180 itself: as a search centre, and as a stored point, which belongs to the
    # last column of cells.
    c.execute("GEOADD", "w", 180, 0.5, "edge")
    assert int(c.execute("ZSCORE", "w", "edge")) < 2 ** 52
    for lon in (180, -180, 179.99, -179.99):
        reply = c.execute("GEOSEARCH", "w", "FROMLONLAT", lon, 0.5, "BYRADIUS", 20, "km", "WITHDIST", "ASC")
        assert within(reply) == ["east", "edge", "west"], lon
    assert c.execute("GEOSEARCH", "w", "FROMLONLAT", 180, 0.5, "BYRADIUS", 20, "km", "WITHDIST", "DESC")[0][1] == \
        b"5.5610"


# ---- Store forms ----

def zrange_scores(c, key):
    flat = c.execute("ZRANGE", key, 0, -1, "WITHSCORES")
    return [(flat[i].decode(), float(flat[i + 1])) for i in range(0, len(flat), 2)]


def test_store_keeps_geohashes_and_distances(c):
    c.execute("SET", "dst", "old")
    c.execute("EXPIRE", "dst", 1000)
    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "STORE", "dst") == 5
    assert c.execute("TTL", "dst") == -1
    assert zrange_scores(c, "dst") == sorted(((n, float(SCORE[n])) for n, _ in FROM_15_37), key=lambda p: p[1])
    # The stored index is a geo index itself.
    assert c.execute("GEOPOS", "dst", "Ragusa") == [CENTRE["Ragusa"]]

    assert c.execute("GEORADIUS", "g", 15, 37, 200, "km", "COUNT", 2, STORE_DISTANCES, "dst") == 2
    got = zrange_scores(c, "dst")
    assert [n for n, _ in got] == ["Ragusa", "Catania"]
    assert [round(d, 4) for _, d in got] == [25.3432, 56.4413]

    assert c.execute("GEORADIUSBYMEMBER", "g", "Palermo", 100, "km", STORE_DISTANCES.lower(), "dst") == 2
    assert [(n, round(d, 4)) for n, d in zrange_scores(c, "dst")] == [("Palermo", 0.0), ("Agrigento", 90.9778)]


def test_geosearchstore(c):
    assert c.execute("GEOSEARCHSTORE", "dst", "g", "FROMLONLAT", 15, 37, "BYBOX", 400, 400, "km", STORE_DISTANCES) == 5
    assert [(n, "%.4f" % d) for n, d in zrange_scores(c, "dst")] == FROM_15_37
    assert c.execute("GEOSEARCHSTORE", "dst", "g", "FROMLONLAT", 15, 37, "BYRADIUS", 60, "km", "DESC") == 2
    assert zrange_scores(c, "dst") == [("Ragusa", float(SCORE["Ragusa"])), ("Catania", float(SCORE["Catania"]))]
    assert c.execute("GEOSEARCHSTORE", "dst", "g", "FROMMEMBER", "Rome", "BYRADIUS", 500, "km", "COUNT", 1) == 1
    assert zrange_scores(c, "dst") == [("Rome", float(SCORE["Rome"]))]


@pytest.mark.parametrize("args", [
    ("GEOSEARCHSTORE", "dst", "g", "FROMLONLAT", 0, 0, "BYRADIUS", 1, "km"),       # nothing found
    ("GEOSEARCHSTORE", "dst", "nosuch", "FROMLONLAT", 0, 0, "BYRADIUS", 1, "km"),  # no source
    ("GEORADIUS", "g", 0, 0, 1, "km", "STORE", "dst"),
    ("GEORADIUS", "nosuch", 0, 0, 1, "km", "STORE", "dst"),
    ("GEORADIUSBYMEMBER", "nosuch", "x", 1, "km", STORE_DISTANCES, "dst"),
])
def test_store_of_nothing_deletes_the_destination(c, args):
    c.execute("SET", "dst", "old")
    assert c.execute(*args) == 0
    assert c.execute("EXISTS", "dst") == 0
    assert c.execute(*args) == 0


# ---- Errors ----

PAIR = "ERR invalid longitude,latitude pair %s"
UNIT = "ERR unsupported unit provided. please use m, km, ft, mi"
NOT_MEMBER = "ERR could not decode requested zset member"
STORE_WITH = "ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options"
SYNTAX = "ERR syntax error"


@pytest.mark.parametrize("args,message", [
    (("GEOADD", "g", 200, 10, "p"), PAIR % "200.000000,10.000000"),
    (("GEOADD", "g", 1, 1, "ok", 10, 86, "p"), PAIR % "10.000000,86.000000"),
    (("GEOADD", "g", -180.5, "-85.1", "p"), PAIR % "-180.500000,-85.100000"),
    (("GEOADD", "g", "x", 2, "p"), "ERR value is not a valid float"),
    (("GEOADD", "g", "NX", "XX", 1, 2, "p"), SYNTAX),
    (("GEOADD", "g", 1, 2, "p", 3), SYNTAX),
    (("GEOADD", "g", "GT", 1, 2, "p"), SYNTAX),
    (("GEODIST", "g", "Palermo", "Catania", "KM"), UNIT),
    (("GEODIST", "g", "Palermo", "Catania", "km", "x"), SYNTAX),
    (("GEORADIUS", "g", 200, 10, 1, "km"), PAIR % "200.000000,10.000000"),
    (("GEORADIUS", "g", 15, 37, "x", "km"), "ERR need numeric radius"),
    (("GEORADIUS", "g", 15, 37, -1, "km"), "ERR radius cannot be negative"),
    (("GEORADIUS", "g", 15, 37, 1, "parsecs"), UNIT),
    (("GEORADIUS", "g", 15, 37, 1, "km", "COUNT", 0), "ERR COUNT must be > 0"),
    (("GEORADIUS", "g", 15, 37, 1, "km", "COUNT", "x"), "ERR value is not an integer or out of range"),
    (("GEORADIUS", "g", 15, 37, 1, "km", "COUNT"), SYNTAX),
    (("GEORADIUS", "g", 15, 37, 1, "km", "ANY"), "ERR the ANY argument requires COUNT argument"),
    (("GEORADIUS", "g", 15, 37, 1, "km", "BOGUS"), SYNTAX),
    (("GEORADIUS", "g", 15, 37, 1, "km", "STORE"), SYNTAX),
    (("GEORADIUS", "g", 15, 37, 1, "km", "STORE", "d", "WITHDIST"), STORE_WITH),
    (("GEORADIUS", "g", 15, 37, 1, "km", "WITHHASH", STORE_DISTANCES, "d"), STORE_WITH),
    (("GEORADIUS", "g", 15, 37, 1, "km", "FROMLONLAT", 1, 2), SYNTAX),
    (("GEORADIUS_RO", "g", 15, 37, 200, "km", "STORE", "dst"), SYNTAX),
    (("GEORADIUSBYMEMBER", "g", "nosuch", 1, "km"), NOT_MEMBER),
    (("GEORADIUSBYMEMBER", "g", "Palermo", "x", "km"), "ERR need numeric radius"),
    (("GEORADIUSBYMEMBER_RO", "g", "Palermo", 1, "km", STORE_DISTANCES, "d"), SYNTAX),
    (("GEOSEARCH", "g", "FROMMEMBER", "Palermo", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km"), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "FROMMEMBER", "Palermo", "BYRADIUS", 1, "km"), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km", "BYBOX", 1, 1, "km"), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYBOX", 1, 1, "km", "BYRADIUS", 1, "km"), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km", "STORE", "d"), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km", STORE_DISTANCES), SYNTAX),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1), SYNTAX),
    (("geosearch", "g", "BYRADIUS", 1, "km", "ASC", "WITHDIST"),
     "ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for geosearch"),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "ASC", "WITHDIST"),
     "ERR exactly one of BYRADIUS and BYBOX can be specified for GEOSEARCH"),
    (("GEOSEARCH", "g", "FROMMEMBER", "nosuch", "BYRADIUS", 1, "km"), NOT_MEMBER),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYBOX", "x", 1, "km"), "ERR need numeric width"),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYBOX", 1, "x", "km"), "ERR need numeric height"),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYBOX", 1, -1, "km"), "ERR height or width cannot be negative"),
    (("GEOSEARCH", "g", "FROMLONLAT", 1, 2, "BYBOX", 1, 1, "Km"), UNIT),
    (("GEOSEARCHSTORE", "d", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km", "WITHDIST"), STORE_WITH),
    (("GEOSEARCHSTORE", "d", "g", "FROMLONLAT", 1, 2, "BYRADIUS", 1, "km", "STORE", "x"), SYNTAX),
])
def test_errors_change_nothing(c, args, message):
    c.execute("SET", "d", "kept")
    assert error_of(c, *args) == message
    assert c.execute("ZCARD", "g") == len(SICILY)
    assert c.execute("GET", "d") == b"kept"


@pytest.mark.parametrize("args", [
    ("GEOADD", "s", 1, 1, "m"), ("GEOPOS", "s", "m"), ("GEOHASH", "s", "m"), ("GEODIST", "s", "a", "b"),
    ("GEORADIUS", "s", 1, 1, 1, "km"), ("GEORADIUSBYMEMBER", "s", "m", 1, "km"),
    ("GEOSEARCH", "s", "FROMLONLAT", 1, 1, "BYRADIUS", 1, "km"),
    ("GEOSEARCHSTORE", "d", "s", "FROMLONLAT", 1, 1, "BYRADIUS", 1, "km"),
])
def test_wrong_type(srv, args):
    c = srv.client()
    c.execute("SET", "s", "string")
    assert error_of(c, *args).startswith("WRONGTYPE")
