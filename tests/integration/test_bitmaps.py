"""Bitmap commands and BITFIELD seen from a client: SETBIT, GETBIT, BITCOUNT and BITPOS
with byte and bit ranges, BITOP with every operation and the shifts, BITFIELD and
BITFIELD_RO with every type, offset form and overflow policy, their errors and the
wrong-type replies, and the key positions COMMAND GETKEYS reports for BITOP."""

import pytest

from qspclient import ReplyError, Status

OK = Status("OK")
WRONGTYPE = "WRONGTYPE Operation against a key holding the wrong kind of value"
BIT_OFFSET_ERR = "ERR bit offset is not an integer or out of range"
NOT_INTEGER = "ERR value is not an integer or out of range"
BAD_TYPE = ("ERR Invalid bitfield type. Use something like i16 u8. "
            "Note that u64 is not supported but i64 is.")


@pytest.fixture
def c(server):
    return server.client()


def make_other_type(c, key):
    """Stores a value of a type other than string at key: whichever such type the server
    has built."""
    for args in (["SADD", key, "m"], ["RPUSH", key, "m"], ["HSET", key, "f", "v"]):
        try:
            c.execute(*args)
            return
        except ReplyError:
            pass
    pytest.skip("no type other than strings in this build")


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def test_setbit_builds_bytes_from_the_most_significant_bit(c):
    assert c.execute("SETBIT", "k", 7, 1) == 0
    assert c.execute("GET", "k") == b"\x01"
    assert c.execute("SETBIT", "k", 0, 1) == 0
    assert c.execute("GET", "k") == b"\x81"
    assert c.execute("SETBIT", "k", 0, 1) == 1
    assert c.execute("SETBIT", "k", 0, 0) == 1
    assert c.execute("GET", "k") == b"\x01"
    # Growing pads with zero bytes.
    assert c.execute("SETBIT", "k", 23, 1) == 0
    assert c.execute("GET", "k") == b"\x01\x00\x01"


def test_the_largest_offset_follows_proto_max_bulk_len(start_server):
    c = start_server(proto_max_bulk_len="1mb").client()
    assert c.execute("SETBIT", "big", 8 * 1048576 - 1, 1) == 0
    assert c.execute("STRLEN", "big") == 1048576
    assert c.execute("GETBIT", "big", 8 * 1048576 - 1) == 1
    assert error_of(c, "SETBIT", "big", 8 * 1048576, 1) == BIT_OFFSET_ERR
    assert error_of(c, "BITFIELD", "big", "SET", "u8", "#1048576", 1) == BIT_OFFSET_ERR
    assert c.execute("BITFIELD", "big", "SET", "u8", "#1048575", 1) == [1]


def test_setbit_on_an_integer_value_writes_its_text(c):
    c.execute("SET", "n", 1)  # stored as the integer 1: the byte "1" is 0x31
    assert [c.execute("GETBIT", "n", i) for i in range(8)] == [0, 0, 1, 1, 0, 0, 0, 1]
    assert c.execute("SETBIT", "n", 6, 1) == 0
    assert c.execute("GET", "n") == b"3"


@pytest.mark.parametrize("args, error", [
    (["SETBIT", "k", -1, 1], BIT_OFFSET_ERR),
    (["SETBIT", "k", 4294967296, 1], BIT_OFFSET_ERR),
    (["SETBIT", "k", "abc", 1], BIT_OFFSET_ERR),
    (["SETBIT", "k", "#1", 1], BIT_OFFSET_ERR),
    (["SETBIT", "k", 0, 2], "ERR bit is not an integer or out of range"),
    (["SETBIT", "k", 0, -1], "ERR bit is not an integer or out of range"),
    (["SETBIT", "k", 0, "x"], "ERR bit is not an integer or out of range"),
    (["GETBIT", "k", -1], BIT_OFFSET_ERR),
    (["SETBIT", "list", 0, 1], WRONGTYPE),
    (["GETBIT", "list", 0], WRONGTYPE),
    (["BITCOUNT", "list"], WRONGTYPE),
    (["BITPOS", "list", 1], WRONGTYPE),
    (["BITOP", "AND", "d", "k", "list"], WRONGTYPE),
    (["BITOP", "NOT", "d", "list"], WRONGTYPE),
    (["BITFIELD", "list", "GET", "u8", 0], WRONGTYPE),
    (["BITFIELD", "list"], WRONGTYPE),
    (["BITFIELD_RO", "list", "GET", "u8", 0], WRONGTYPE),
])
def test_argument_and_type_errors_change_nothing(c, args, error):
    c.execute("SET", "k", "\x0f")
    c.execute("SET", "d", "keep")
    if error == WRONGTYPE:
        make_other_type(c, "list")
    assert error_of(c, *args) == error
    assert c.execute("GET", "k") == b"\x0f"
    assert c.execute("GET", "d") == b"keep"


def test_getbit_reads_zero_past_the_end_and_on_a_missing_key(c):
    c.execute("SET", "k", b"\x80")
    assert c.execute("GETBIT", "k", 0) == 1
    assert c.execute("GETBIT", "k", 1) == 0
    assert c.execute("GETBIT", "k", 1000) == 0
    assert c.execute("GETBIT", "missing", 5) == 0
    assert c.execute("EXISTS", "missing") == 0


@pytest.mark.parametrize("args, expected", [
    (["BITCOUNT", "k"], 25),
    (["BITCOUNT", "k", 0, -1], 25),
    (["BITCOUNT", "k", 1, 1], 8),
    (["BITCOUNT", "k", -2, -1], 12),
    (["BITCOUNT", "k", -1, -5], 0),
    (["BITCOUNT", "k", 2, 1], 0),
    (["BITCOUNT", "k", -100, 100], 25),
    (["BITCOUNT", "k", 5, 100], 0),
    (["BITCOUNT", "k", 0, 0, "BYTE"], 1),
    (["BITCOUNT", "k", 0, 0, "bit"], 0),
    (["BITCOUNT", "k", 7, 7, "BIT"], 1),
    (["BITCOUNT", "k", 7, 8, "BIT"], 2),
    (["BITCOUNT", "k", 5, 30, "BIT"], 20),
    (["BITCOUNT", "k", -9, -1, "BIT"], 5),
    (["BITCOUNT", "k", 12, 11, "BIT"], 0),
    (["BITCOUNT", "missing", 1], 0),
    (["BITCOUNT", "missing"], 0),
])
def test_bitcount_ranges(c, args, expected):
    # Set bits per byte: 1, 8, 4, 8, 4.
    c.execute("SET", "k", b"\x01\xff\x0f\xff\x0f")
    assert c.execute(*args) == expected


@pytest.mark.parametrize("args", [
    ["BITCOUNT", "k", 1],
    ["BITCOUNT", "k", 0, 1, "WORD"],
    ["BITCOUNT", "k", 0, 1, "BIT", "x"],
])
def test_bitcount_syntax_errors(c, args):
    c.execute("SET", "k", "abc")
    assert error_of(c, *args) == "ERR syntax error"


def test_bitcount_range_values_must_be_integers(c):
    c.execute("SET", "k", "abc")
    assert error_of(c, "BITCOUNT", "k", "a", 1) == NOT_INTEGER


@pytest.mark.parametrize("value, args, expected", [
    (b"\xff\xff", [0], 16),
    (b"\xff\xff", [0, 0, -1], -1),
    (b"\xff\xff", [0, 0], 16),
    (b"\xff\xf0", [0], 12),
    (b"\x00\x00\x01", [1], 23),
    (b"\x00\x00\x01", [1, 0, 1], -1),
    (b"\x00\x00\x01", [1, -1], 23),
    (b"\x00\x80\x00", [1, 1, 1], 8),
    (b"\x00\x80\x00", [1, 2], -1),
    (b"\x00\x80\x00", [1, 2, 1], -1),
    (b"\x00" * 20 + b"\x10", [1], 163),
    (b"\xff" * 20 + b"\xef", [0], 163),
    (b"\x00\x80\x00", [1, 0, -1, "BYTE"], 8),
    (b"\x00\x80\x00", [1, 9, -1, "BIT"], -1),
    (b"\x00\x80\x00", [1, 8, 8, "BIT"], 8),
    (b"\x00\x80\x00", [1, 3, 15, "bit"], 8),
    (b"\xff\x7f\xff", [0, 2, 23, "BIT"], 8),
    (b"\xff\x7f\xff", [0, 9, 23, "BIT"], -1),
    (b"\xff\x7f\xff", [0, 9, -1, "BIT"], -1),
    (b"\x00" * 10 + b"\x01", [1, 3, -1, "BIT"], 87),
    (b"\xff" * 10 + b"\xfe", [0, 3, -1, "BIT"], 87),
    (b"\xff" * 10, [0, 1, 78, "BIT"], -1),
])
def test_bitpos(c, value, args, expected):
    c.execute("SET", "k", value)
    assert c.execute("BITPOS", "k", *args) == expected


def test_bitpos_on_a_missing_key_and_its_errors(c):
    assert c.execute("BITPOS", "missing", 1) == -1
    assert c.execute("BITPOS", "missing", 0) == 0
    assert c.execute("BITPOS", "missing", 0, 5, 10, "BIT") == 0
    assert error_of(c, "BITPOS", "missing", 2) == "ERR The bit argument must be 1 or 0."
    assert error_of(c, "BITPOS", "missing", "x") == NOT_INTEGER
    c.execute("SET", "k", "abc")
    assert error_of(c, "BITPOS", "k", 1, 0, 1, "BIT", "x") == "ERR syntax error"
    assert error_of(c, "BITPOS", "k", 1, 0, 1, "WORD") == "ERR syntax error"
    assert error_of(c, "BITPOS", "k", 1, "x") == NOT_INTEGER


def test_bitop_and_or_xor_not_pad_shorter_sources(c):
    c.execute("SET", "a", b"\xff\x0f\xf0")
    c.execute("SET", "b", b"\x0f")
    assert c.execute("BITOP", "AND", "d", "a", "b") == 3
    assert c.execute("GET", "d") == b"\x0f\x00\x00"
    assert c.execute("BITOP", "or", "d", "a", "b") == 3
    assert c.execute("GET", "d") == b"\xff\x0f\xf0"
    assert c.execute("BITOP", "Xor", "d", "a", "b", "b") == 3
    assert c.execute("GET", "d") == b"\xff\x0f\xf0"
    assert c.execute("BITOP", "NOT", "d", "a") == 3
    assert c.execute("GET", "d") == b"\x00\xf0\x0f"
    assert c.execute("BITOP", "AND", "d", "a", "missing") == 3
    assert c.execute("GET", "d") == b"\x00\x00\x00"
    # The destination may be a source.
    assert c.execute("BITOP", "NOT", "a", "a") == 3
    assert c.execute("GET", "a") == b"\x00\xf0\x0f"
    # An integer value is read as its text.
    c.execute("SET", "n", 12)
    assert c.execute("BITOP", "NOT", "d", "n") == 2
    assert c.execute("GET", "d") == bytes([0xff ^ 0x31, 0xff ^ 0x32])


def test_bitop_result_replaces_the_destination_and_drops_its_expiry(c):
    c.execute("SET", "a", "x")
    c.execute("SET", "d", "old", "EX", 100)
    assert c.execute("BITOP", "OR", "d", "a") == 1
    assert c.execute("TTL", "d") == -1
    # An empty result deletes the destination.
    assert c.execute("BITOP", "OR", "d", "missing1", "missing2") == 0
    assert c.execute("EXISTS", "d") == 0
    assert c.execute("BITOP", "RSHIFT", "d", "a", 8) == 0
    assert c.execute("EXISTS", "d") == 0


@pytest.mark.parametrize("op, source, count, expected", [
    ("LSHIFT", b"\x81", 1, b"\x02\x01"),
    ("RSHIFT", b"\x01\x02", 8, b"\x02"),
    ("RSHIFT", b"\x02\x01", 1, b"\x81\x00"),
    ("LSHIFT", b"\x00\x00\x00\x08", -3, b"\x00\x00\x00\x01"),
    ("RSHIFT", b"\x01", -9, b"\x00\x02\x00"),
    ("LSHIFT", b"\xab", 0, b"\xab"),
    ("LSHIFT", None, 16, b"\x00\x00"),
])
def test_bitop_shifts(c, op, source, count, expected):
    if source is not None:
        c.execute("SET", "s", source)
    assert c.execute("BITOP", op, "d", "s", count) == len(expected)
    assert c.execute("GET", "d") == expected


@pytest.mark.parametrize("args, error", [
    (["BITOP", "NAND", "d", "a"], "ERR syntax error"),
    (["BITOP", "NOT", "d", "a", "b"], "ERR BITOP NOT must be called with a single source key."),
    (["BITOP", "LSHIFT", "d", "a"],
     "ERR BITOP SHIFT must be called with a single source key and an integer shift."),
    (["BITOP", "RSHIFT", "d", "a", "b", 1],
     "ERR BITOP SHIFT must be called with a single source key and an integer shift."),
    (["BITOP", "LSHIFT", "d", "a", "x"], "ERR BITOP SHIFT's last parameter must be an integer"),
    (["BITOP", "LSHIFT", "d", "a", 1073741825], "ERR BITOP SHIFT value is too large."),
    (["BITOP", "RSHIFT", "d", "a", -1073741825], "ERR BITOP SHIFT value is too large."),
    (["BITOP", "RSHIFT", "d", "a", -9223372036854775808], "ERR BITOP SHIFT value is too large."),
    (["BITOP", "LSHIFT", "d", "a", -9223372036854775808], "ERR BITOP SHIFT value is too large."),
])
def test_bitop_errors_write_nothing(c, args, error):
    c.execute("SET", "a", "x")
    c.execute("SET", "d", "keep")
    assert error_of(c, *args) == error
    assert c.execute("GET", "d") == b"keep"


@pytest.mark.parametrize("args, keys", [
    (["BITOP", "AND", "d", "a", "b"], [b"d", b"a", b"b"]),
    (["BITOP", "LSHIFT", "d", "s", "3"], [b"d", b"s"]),
    (["BITOP", "rshift", "d", "s", "3"], [b"d", b"s"]),
])
def test_bitop_shift_count_is_not_a_key(c, args, keys):
    assert c.execute("COMMAND", "GETKEYS", *args) == keys


# ---- BITFIELD ----

@pytest.mark.parametrize("setup, args, expected, value", [
    (None, ["SET", "u8", 0, 255, "GET", "u8", 0], [0, 255], b"\xff"),
    (None, ["SET", "u2", 0, 3, "INCRBY", "u2", 0, 1, "SET", "u2", 0, 3, "OVERFLOW", "SAT",
            "INCRBY", "u2", 0, 1], [0, 0, 0, 3], b"\xc0"),
    (b"\x00", ["OVERFLOW", "FAIL", "INCRBY", "u8", 0, 256], [None], b"\x00"),
    (b"\x00", ["OVERFLOW", "fail", "INCRBY", "i8", 0, -129, "INCRBY", "i8", 0, -128],
     [None, -128], b"\x80"),
    (b"\x00", ["OVERFLOW", "SAT", "INCRBY", "i8", 0, -200, "INCRBY", "u8", 8, -5],
     [-128, 0], b"\x80\x00"),
    (None, ["SET", "i4", 0, 8], [0], b"\x80"),
    (None, ["OVERFLOW", "SAT", "SET", "i4", 0, 8], [0], b"\x70"),
    (None, ["SET", "i8", "#2", -1], [0], b"\x00\x00\xff"),
    (None, ["SET", "u4", "#1", 15, "GET", "u8", 0], [0, 15], b"\x0f"),
    (b"\x01\x02\x03", ["GET", "i64", 0], [0x0102030000000000], None),
    (b"\x80" + b"\x00" * 7, ["GET", "i64", 0, "GET", "u63", 0, "GET", "i1", 0, "GET", "u1", 0],
     [-9223372036854775808, 4611686018427387904, -1, 1], None),
    # A field across three bytes at an odd offset.
    (b"\x00\x00\x00", ["SET", "u13", 5, 8191, "GET", "u13", 5, "GET", "i13", 5],
     [0, 8191, -1], b"\x07\xff\xc0"),
    (None, ["INCRBY", "i64", 0, 9223372036854775807, "INCRBY", "i64", 0, 1],
     [9223372036854775807, -9223372036854775808], b"\x80" + b"\x00" * 7),
    (None, [], [], None),
    (None, ["GET", "u8", 100], [0], None),
])
def test_bitfield_operations(c, setup, args, expected, value):
    if setup is not None:
        c.execute("SET", "k", setup)
    assert c.execute("BITFIELD", "k", *args) == expected
    if value is None:
        assert c.execute("GET", "k") == setup
    else:
        assert c.execute("GET", "k") == value


@pytest.mark.parametrize("args, error", [
    (["GET", "u64", 0], BAD_TYPE),
    (["GET", "i65", 0], BAD_TYPE),
    (["GET", "i0", 0], BAD_TYPE),
    (["GET", "x8", 0], BAD_TYPE),
    (["GET", "u", 0], BAD_TYPE),
    (["GET", "u8", -1], BIT_OFFSET_ERR),
    (["GET", "u8", "#-1"], BIT_OFFSET_ERR),
    (["SET", "u8", "#536870912", 1], BIT_OFFSET_ERR),
    (["SET", "i64", "#9223372036854775807", 1], BIT_OFFSET_ERR),
    (["SET", "u8", 0, "x"], NOT_INTEGER),
    (["OVERFLOW", "MAYBE", "GET", "u8", 0], "ERR Invalid OVERFLOW type specified"),
    (["OVERFLOW"], "ERR syntax error"),
    (["GET", "u8"], "ERR syntax error"),
    (["SET", "u8", 0], "ERR syntax error"),
    (["FROB", "u8", 0], "ERR syntax error"),
    (["SET", "u8", 0, 1, "GET", "u64", 0], BAD_TYPE),
])
def test_bitfield_parse_errors_come_before_any_write(c, args, error):
    assert error_of(c, "BITFIELD", "k", *args) == error
    assert c.execute("EXISTS", "k") == 0


def test_bitfield_ro(c):
    c.execute("SET", "k", b"\x0f")
    assert c.execute("BITFIELD_RO", "k", "GET", "u4", 4, "get", "i4", 4) == [15, -1]
    assert c.execute("BITFIELD_RO", "missing", "GET", "u4", 4) == [0]
    assert c.execute("BITFIELD_RO", "k") == []
    for write in (["SET", "u8", 0, 1], ["INCRBY", "u8", 0, 1]):
        assert error_of(c, "BITFIELD_RO", "k", *write) == \
            "ERR BITFIELD_RO only supports the GET subcommand"
    assert c.execute("GET", "k") == b"\x0f"
    assert c.execute("EXISTS", "missing") == 0
