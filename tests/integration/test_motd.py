"""The message of the day at the end of the server's banner, fetched from a local HTTP server
named by TAMZO_MOTD_BASE_URL, and cached in the home directory."""

import os

import pytest

from conftest import tail, wait_for
from motdhttp import cache_kept_aside, cache_path, serve_motd

CACHE = cache_path(".tamzo-server-motd")


@pytest.fixture
def motd_http():
    with serve_motd("/motd/motd_server.txt", b"Have a nice day from the test\n") as served:
        yield served


@pytest.fixture
def saved_cache():
    with cache_kept_aside(CACHE):
        yield


def test_banner_ends_with_the_message_and_caches_it(start_server, motd_http, saved_cache, monkeypatch):
    base, requests = motd_http
    monkeypatch.setenv("TAMZO_MOTD_BASE_URL", base)
    srv = start_server(always_show_logo="yes")
    wait_for(lambda: "Have a nice day from the test" in tail(srv.logfile), "the message in the banner")
    assert requests == ["/motd/motd_server.txt"]
    assert open(CACHE).read() == "Have a nice day from the test\n"


def test_switched_off_makes_no_request(start_server, motd_http, saved_cache, monkeypatch):
    base, requests = motd_http
    monkeypatch.setenv("TAMZO_MOTD_BASE_URL", base)
    srv = start_server(always_show_logo="yes", enable_motd="no")
    wait_for(lambda: "Running in standalone mode" in tail(srv.logfile), "the banner")
    assert requests == []
    assert not os.path.exists(CACHE)
