"""Module INFO sections (chosen by module name, by full section name and by "everything"), their
field forms, and the server's INFO fields read by a module."""

import signal

import pytest

from qspclient import Status
from test_diagnostics import assert_in_order, crash
from test_modules import module_path

MAIN = (b"# infomod\r\n"
        b"infomod_greeting:hello\r\n"
        b"infomod_negative:-5\r\n"
        b"infomod_big:18446744073709551615\r\n"
        b"infomod_ratio:0.5\r\n"
        b"infomod_text:value\r\n"
        b"infomod_crash:0\r\n")
EXTRA = (b"# infomod_extra\r\n"
         b"infomod_dict_x:a=1,b=two\r\n"
         b"infomod_open:c=1.25\r\n")


@pytest.fixture
def srv(start_server, threads):
    return start_server(server_threads=threads, loadmodule=module_path("infomod"))


def info(c, *section):
    return bytes(c.execute("INFO", *section))


@pytest.mark.parametrize("section,text", [
    ("infomod", MAIN + b"\r\n" + EXTRA),
    ("INFOMOD_EXTRA", EXTRA),
    ("infomod_", b""),
    ("nosuchsection", b""),
    ("server", None),
    ("default", None),
    ("all", None),
])
def test_sections_chosen_by_name(srv, section, text):
    got = info(srv.client(), section)
    if text is not None:
        assert got == text
    else:
        assert b"# infomod" not in got and b"infomod_" not in got


@pytest.mark.parametrize("section", ["everything", "modules"])
def test_every_section_follows_the_servers_own(srv, section):
    got = info(srv.client(), section)
    assert got.endswith(b"\r\n\r\n" + MAIN + b"\r\n" + EXTRA)
    assert b"module:name=infomod,ver=1,api=1,filters=0,usedby=[],using=[],options=[]\r\n" in got


def test_a_field_outside_a_section_is_dropped(srv):
    c = srv.client()
    info(c, "infomod")
    assert c.execute("infomod.dropped") == 1
    assert b"infomod_before" not in info(c, "everything")


def test_after_unload_no_section_remains(srv):
    c = srv.client()
    assert c.execute("MODULE", "UNLOAD", "infomod") == Status("OK")
    assert info(c, "infomod") == b""
    assert b"# infomod" not in info(c, "everything")


@pytest.mark.parametrize("section,field,expect", [
    ("memory", "mem_allocator", lambda v: v[0] is not None and v[1:3] == [0, 1] and v[4] == 1 and v[6] == 1),
    ("memory", "used_memory", lambda v: int(v[0]) > 0 and v[1] == int(v[0]) and v[2] == 0 and v[3] == int(v[0])
     and v[4] == 0 and float(v[5]) == int(v[0]) and v[6] == 0 and int(v[7]) > 0),
    ("memory", "nosuchfield", lambda v: v == [None, 0, 1, 0, 1, b"0", 1, None]),
    ("server", "used_memory", lambda v: v[0] is None and v[2] == 1),
    ("everything", "infomod_negative", lambda v: v[:5] == [b"-5", -5, 0, 0, 1] and v[5:7] == [b"-5", 0]),
    ("everything", "infomod_big", lambda v: v[:5] == [b"18446744073709551615", 0, 1, -1, 0]),
])
def test_server_information_fields(srv, section, field, expect):
    values = srv.client().execute("infomod.serverinfo", section, field)
    assert expect(values), values


def test_crash_report_holds_the_module_sections(start_server):
    srv = start_server(loadmodule=module_path("infomod"))
    code, log = crash(srv, "DEBUG", "SEGFAULT")
    assert code == -signal.SIGSEGV
    crash_main = MAIN.replace(b"infomod_crash:0", b"infomod_crash:1").decode().replace("\r\n", "\n")
    assert_in_order(log.replace("\r\n", "\n"),
                    ["------ MODULES INFO OUTPUT ------", crash_main, EXTRA.decode().replace("\r\n", "\n"),
                     "------ FAST MEMORY TEST ------"])
