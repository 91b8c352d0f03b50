"""HyperLogLog seen from a client: PFADD, PFCOUNT over one and several keys, PFMERGE,
PFDEBUG and PFSELFTEST; the stored bytes of new, sparse and dense sketches; promotion from
sparse to dense; values that are not sketches and corrupt sketches refused with their
errors."""

import pytest

from conftest import TIME_SCALE
from qspclient import ReplyError, Status

OK = Status("OK")
NOT_HLL = "WRONGTYPE Key is not a valid HyperLogLog string value."
CORRUPT = "INVALIDOBJ Corrupted HLL object detected"
HEADER_SPARSE = b"HYLL\x01\x00\x00\x00"
DENSE_SIZE = 12304
# One XZERO over every register, behind a stale cache.
NEW_SKETCH = HEADER_SPARSE + b"\x00" * 7 + b"\x80" + b"\x7f\xff"


@pytest.fixture
def c(server):
    return server.client()


def error_of(c, *args):
    with pytest.raises(ReplyError) as e:
        c.execute(*args)
    return e.value.message


def elements(prefix, n):
    return ["%s%d" % (prefix, i) for i in range(n)]


def test_a_new_sketch_is_the_eighteen_byte_sparse_form(c):
    assert c.execute("PFADD", "h") == 1
    # Creating the sketch counts as an update, which marks the cached count stale.
    assert c.execute("GET", "h") == NEW_SKETCH
    assert c.execute("PFADD", "h") == 0
    assert c.execute("PFCOUNT", "h") == 0
    assert c.execute("GET", "h") == HEADER_SPARSE + b"\x00" * 8 + b"\x7f\xff"
    assert c.execute("PFDEBUG", "DECODE", "h") == b"Z:16384"
    assert c.execute("PFDEBUG", "ENCODING", "h") == Status("sparse")


def test_pfadd_reports_whether_a_register_changed(c):
    assert c.execute("PFADD", "h", "a", "a") == 1
    assert c.execute("PFADD", "h", "a") == 0
    assert c.execute("PFADD", "h", "b", "c") == 1
    assert c.execute("PFCOUNT", "h") == 3
    # The count is cached: the top bit of the last header byte is clear once it is valid.
    value = c.execute("GET", "h")
    assert value[8:16] == (3).to_bytes(8, "little")
    assert c.execute("PFADD", "h", "d") == 1
    assert c.execute("GET", "h")[15] & 0x80


def test_counts_stay_within_the_error_bound_and_the_cache_follows_adds(c):
    total = 0
    for n in (10, 100, 1000, 10000):
        batch = elements("e", n)[total:]
        for i in range(0, len(batch), 1000):
            c.execute("PFADD", "h", *batch[i:i + 1000])
        total = n
        count = c.execute("PFCOUNT", "h")
        assert abs(count - n) <= max(1, 0.04875 * n), (n, count)
        assert c.execute("PFCOUNT", "h") == count  # from the cache


def test_pfcount_of_several_keys_counts_the_union_without_storing(c):
    c.execute("PFADD", "a", *elements("x", 300))
    c.execute("PFADD", "b", *elements("x", 600)[300:])
    c.execute("PFADD", "c", *elements("x", 100))
    before = {k: c.execute("GET", k) for k in ("a", "b", "c")}
    union = c.execute("PFCOUNT", "a", "b", "c", "missing")
    assert abs(union - 600) <= 0.04875 * 600
    assert {k: c.execute("GET", k) for k in ("a", "b", "c")} == before
    assert c.execute("PFCOUNT", "missing1", "missing2") == 0
    assert c.execute("PFCOUNT", "missing") == 0
    assert c.execute("EXISTS", "missing") == 0


def test_pfmerge_unions_into_the_destination(c):
    c.execute("PFADD", "a", *elements("x", 50))
    c.execute("PFADD", "b", *elements("x", 100)[50:])
    c.execute("PFADD", "d", "x0", "extra")
    assert c.execute("PFMERGE", "d", "a", "b", "missing") == OK
    merged = c.execute("PFCOUNT", "d")
    assert abs(merged - 101) <= 5
    assert c.execute("PFDEBUG", "ENCODING", "d") == Status("sparse")
    # The destination counts as a source too.
    assert c.execute("PFMERGE", "d") == OK
    assert c.execute("PFCOUNT", "d") == merged
    assert c.execute("PFMERGE", "new") == OK
    assert c.execute("GET", "new") == NEW_SKETCH


def test_pfmerge_with_a_dense_source_makes_a_dense_destination(c):
    c.execute("PFADD", "a", "one", "two")
    c.execute("PFDEBUG", "TODENSE", "a")
    c.execute("PFADD", "b", "three")
    assert c.execute("PFMERGE", "d", "a", "b") == OK
    assert c.execute("PFDEBUG", "ENCODING", "d") == Status("dense")
    assert c.execute("STRLEN", "d") == DENSE_SIZE
    assert c.execute("PFCOUNT", "d") == 3


def test_sparse_sketches_promote_to_dense_past_the_size_limit(start_server):
    c = start_server(hll_sparse_max_bytes=0).client()
    assert c.execute("PFADD", "h") == 1
    assert c.execute("PFDEBUG", "ENCODING", "h") == Status("sparse")
    assert c.execute("PFADD", "h", "a") == 1  # the first growth converts
    assert c.execute("PFDEBUG", "ENCODING", "h") == Status("dense")
    assert c.execute("STRLEN", "h") == DENSE_SIZE
    assert c.execute("PFCOUNT", "h") == 1

    c.execute("CONFIG", "SET", "hll-sparse-max-bytes", "200")
    for added in range(1, 100):
        c.execute("PFADD", "s", *elements("p%d-" % added, 10))
        length = c.execute("STRLEN", "s")
        if c.execute("PFDEBUG", "ENCODING", "s") == Status("dense"):
            break
        assert length <= 200
    else:
        pytest.fail("the sketch never left the sparse form")
    assert length == DENSE_SIZE
    assert abs(c.execute("PFCOUNT", "s") - added * 10) <= max(2, 0.04875 * added * 10)


def test_pfdebug(c):
    c.execute("PFADD", "h", "a")
    decoded = c.execute("PFDEBUG", "DECODE", "h").decode()
    vals = [op for op in decoded.split(" ") if op.startswith("v:")]
    assert len(vals) == 1 and vals[0].endswith(",1"), decoded
    regs = c.execute("PFDEBUG", "GETREG", "h")  # converts to dense
    assert len(regs) == 16384
    assert [r for r in regs if r] == [int(vals[0][2:].split(",")[0])]
    assert c.execute("PFDEBUG", "ENCODING", "h") == Status("dense")
    assert error_of(c, "PFDEBUG", "DECODE", "h") == "ERR HLL encoding is not sparse"
    assert c.execute("PFADD", "s") == 1
    assert c.execute("PFDEBUG", "todense", "s") == 1
    assert c.execute("PFDEBUG", "TODENSE", "s") == 0
    assert error_of(c, "PFDEBUG", "GETREG", "missing") == "ERR The specified key does not exist"
    assert error_of(c, "PFDEBUG", "FROB", "h") == "ERR Unknown PFDEBUG subcommand 'FROB'"
    assert error_of(c, "PFDEBUG", "ENCODING", "h", "x") == \
        "ERR Wrong number of arguments for the 'ENCODING' subcommand"


@pytest.mark.parametrize("value", [
    b"foo",
    b"123456789012345678",  # 18 bytes of text, but stored as an integer
    b"HYLL\x00\x00\x00\x00" + b"\x00" * 8 + b"\x00" * (DENSE_SIZE - 17),  # dense, a byte short
    b"HYLL\x02\x00\x00\x00" + b"\x00" * 8 + b"\x7f\xff",  # unknown encoding
    b"HYL",
])
@pytest.mark.parametrize("command", [
    ["PFADD", "k", "a"], ["PFCOUNT", "k"], ["PFCOUNT", "k", "other"], ["PFMERGE", "d", "k"],
    ["PFMERGE", "k"], ["PFDEBUG", "ENCODING", "k"],
])
def test_values_that_are_not_sketches_are_refused(c, value, command):
    c.execute("SET", "k", value)
    assert error_of(c, *command) == NOT_HLL
    assert c.execute("GET", "k") == value
    assert c.execute("EXISTS", "d") == 0


CORRUPT_SPARSE = [
    HEADER_SPARSE + b"\x00" * 8 + b"\x7f\xfe",            # covers 16383 registers
    HEADER_SPARSE + b"\x00" * 8 + b"\x7f\xff\x80",        # covers 16385
    HEADER_SPARSE + b"\x00" * 8 + b"\x7f\xfd\x83",        # a VAL run past the end
    HEADER_SPARSE + b"\x00" * 8,                          # no opcodes
]


@pytest.mark.parametrize("value", CORRUPT_SPARSE)
@pytest.mark.parametrize("command", [
    ["PFCOUNT", "k"], ["PFCOUNT", "k", "other"], ["PFMERGE", "d", "k"], ["PFDEBUG", "TODENSE", "k"],
    ["PFDEBUG", "GETREG", "k"],
])
def test_corrupt_sparse_sketches_are_refused(c, value, command):
    # A stale cache, so PFCOUNT must walk the opcodes.
    value = value[:15] + b"\x80" + value[16:]
    c.execute("SET", "k", value)
    c.execute("PFADD", "other", "x")
    assert error_of(c, *command) == CORRUPT
    assert c.execute("GET", "k") == value
    assert c.execute("EXISTS", "d") == 0


def test_pfadd_on_a_corrupt_sketch_fails_at_the_first_element_it_cannot_place(c):
    # XZERO(1): only register 0 is described, so almost any element misses the opcodes.
    value = HEADER_SPARSE + b"\x00" * 7 + b"\x80" + b"\x40\x00"
    c.execute("SET", "k", value)
    assert error_of(c, "PFADD", "k", "a", "b") == CORRUPT
    assert c.execute("GET", "k") == value


def test_pfselftest_passes(server):
    # Ten million additions under the global lock: seconds of work, minutes with the
    # sanitizers on a loaded machine.
    c = server.client(timeout=600 * TIME_SCALE)
    assert c.execute("PFSELFTEST") == OK


def test_sketches_survive_copy(c):
    c.execute("PFADD", "sparse", *elements("e", 40))
    c.execute("PFADD", "dense", *elements("e", 40))
    c.execute("PFDEBUG", "TODENSE", "dense")
    for key in ("sparse", "dense"):
        assert c.execute("COPY", key, key + "2") == 1
        assert c.execute("GET", key + "2") == c.execute("GET", key)
        assert c.execute("PFADD", key + "2", "new1", "new2") == 1
        assert c.execute("PFCOUNT", key) == c.execute("PFCOUNT", "sparse")
        assert c.execute("PFCOUNT", key + "2") > c.execute("PFCOUNT", key)
