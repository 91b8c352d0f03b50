"""Module strings and replies: the exact bytes each reply function writes in QSP2 and QSP3,
postponed array lengths and their misuse, strings made from other forms, the strict number
conversions and the in-place append rules."""

import time

import pytest

from conftest import wait_for
from qspclient import ReplyError, encode_command
from test_modules import module_path

PONG = b"+PONG\r\n"


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("strings"))


def raw_reply(c, *command):
    """The bytes of one reply, exactly: the command is followed by PING, whose reply ends them."""
    c.send_raw(encode_command(*command) + encode_command("PING"))
    got = b""
    deadline = time.monotonic() + c.timeout
    while not got.endswith(PONG):
        assert time.monotonic() < deadline, "no whole reply: %r" % got
        chunk = c.sock.recv(65536)
        assert chunk, "connection closed after %r" % got
        got += chunk
    return got[:-len(PONG)]


def connect(srv, qsp):
    c = srv.client()
    if qsp == 3:
        c.execute("HELLO", "3")
    return c


REPLIES = [
    # kind, QSP2 bytes, QSP3 bytes
    ("longlong", b":-42\r\n", b":-42\r\n"),
    ("error", b"-ERR something went wrong\r\n", b"-ERR something went wrong\r\n"),
    ("simple", b"+fine\r\n", b"+fine\r\n"),
    ("array", b"*2\r\n:1\r\n$3\r\ntwo\r\n", b"*2\r\n:1\r\n$3\r\ntwo\r\n"),
    ("nullarray", b"*-1\r\n", b"_\r\n"),
    ("emptyarray", b"*0\r\n", b"*0\r\n"),
    ("string", b"$4\r\na\r\nb\r\n", b"$4\r\na\r\nb\r\n"),
    ("emptystring", b"$0\r\n\r\n", b"$0\r\n\r\n"),
    ("verbatim", b"$9\r\nsome text\r\n", b"=13\r\ntxt:some text\r\n"),
    ("buffer", b"$3\r\nx\x00y\r\n", b"$3\r\nx\x00y\r\n"),
    ("cstring", b"$5\r\nhello\r\n", b"$5\r\nhello\r\n"),
    ("null", b"$-1\r\n", b"_\r\n"),
    ("double", b"$3\r\n3.5\r\n", b",3.5\r\n"),
    ("longdouble", b"$4\r\n2.25\r\n", b",2.25\r\n"),
    ("nested", b"*3\r\n:1\r\n:2\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n", b"*3\r\n:1\r\n:2\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"),
    ("nullptr", b"$40\r\n(NULL string reply referenced in module)\r\n",
     b"$40\r\n(NULL string reply referenced in module)\r\n"),
]


@pytest.mark.parametrize("kind,qsp2,qsp3", REPLIES, ids=[r[0] for r in REPLIES])
def test_reply_bytes(srv, kind, qsp2, qsp3):
    assert raw_reply(connect(srv, 2), "strings.reply", kind) == qsp2
    assert raw_reply(connect(srv, 3), "strings.reply", kind) == qsp3


def test_wrong_arity_names_the_command(srv):
    assert raw_reply(srv.client(), "Strings.Reply") == b"-ERR wrong number of arguments for 'Strings.Reply' command\r\n"


@pytest.mark.parametrize("kind,written,line", [
    ("badlength", b"*0\r\n", "API misuse detected in module strings: QuarvModule_ReplyWithArray() called with length -5."),
    ("setlength", b"+after\r\n",
     "API misuse detected in module strings: QuarvModule_ReplySetArrayLength() called without previous "
     "QuarvModule_ReplyWithArray(ctx,QUARVMODULE_POSTPONED_ARRAY_LEN) call."),
])
def test_array_length_misuse_is_logged(srv, kind, written, line):
    c = srv.client()
    assert raw_reply(c, "strings.reply", kind) == written
    wait_for(lambda: line in srv.log(), what="the misuse line")
    assert c.execute("strings.reply", "longlong") == -42


PARSES = [
    # kind, text, value text or None when refused
    ("longlong", "123", -1),
    ("longlong", "-9223372036854775808", -1),
    ("longlong", "9223372036854775808", None),
    ("longlong", " 1", None),
    ("longlong", "01", None),
    ("longlong", "+1", None),
    ("longlong", "1 ", None),
    ("longlong", "", None),
    ("longlong", "0", -1),
    ("double", "1.5", b"1.5"),
    ("double", "-1e3", b"-1000"),
    ("double", "inf", b"inf"),
    ("double", "nan", None),
    ("double", "1.5x", None),
    ("double", " 1.5", None),
    ("double", "", None),
    ("longdouble", "0.25", b"0.25"),
    ("longdouble", "1e3", b"1000"),
    ("longdouble", "", None),
    ("longdouble", " 1", None),
    ("longdouble", "1" * 5120, None),
    ("longdouble", "abc", None),
    ("streamid", "12-3", b"12-3"),
    ("streamid", "12", b"12-0"),
    ("streamid", "-", b"0-0"),
    ("streamid", "+", b"18446744073709551615-18446744073709551615"),
    ("streamid", "12-x", None),
    ("streamid", "a-1", None),
    ("streamid", "-1", None),
]


@pytest.mark.parametrize("kind,text,value", PARSES)
def test_strict_conversions(srv, kind, text, value):
    c = srv.client()
    if value is None:
        with pytest.raises(ReplyError) as err:
            c.execute("strings.parse", kind, text)
        assert err.value.message == "ERR refused"
    elif value == -1:
        assert c.execute("strings.parse", kind, text) == int(text)
    else:
        assert c.execute("strings.parse", kind, text) == value


@pytest.mark.parametrize("args,value", [
    (["printf", "k"], b"k=-7;002.5"),
    (["double"], b"0.33333333333333331"),
    (["longdouble"], b"1e+20"),
    (["longdoublehuman"], b"100000000000000000000"),
    (["copy", "orig"], [b"orig", b"orig+"]),
])
def test_strings_made_from_other_forms(srv, args, value):
    assert srv.client().execute("strings.make", *args) == value


@pytest.mark.parametrize("a,b,sign", [
    ("abc", "abd", -1),
    ("abc", "abc", 0),
    ("abc", "ab", 1),
    ("ab", "abc", -1),
    ("b", "abc", 1),
    ("a\x00", "a", 1),
])
def test_compare_is_bytewise(srv, a, b, sign):
    assert srv.client().execute("strings.compare", a, b) == sign


SHARED_LINE = ("Module attempted to use an in-place string modify operation with a string referenced "
               "multiple times. Please check the code for API usage correctness.")


@pytest.mark.parametrize("case,code,result", [
    ("short", 0, b"abc-tail"),
    ("long", 0, b"0123456789012345678901234567890123456789012345678901234567-tail"),
    ("number", 0, b"42-tail"),
    ("retained", 0, b"kept-tail"),
    ("held", 1, b"held"),
])
def test_append_in_place(srv, case, code, result):
    c = srv.client()
    assert c.execute("strings.append", case, "-tail") == [code, result]
    if code:
        wait_for(lambda: SHARED_LINE in srv.log(), what="the refusal line")
