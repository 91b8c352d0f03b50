"""The message of the day at the end of the server's banner, fetched from a local HTTP server
named by TAMZO_MOTD_BASE_URL, and cached in the home directory."""

import http.server
import os
import pwd
import threading

import pytest

from conftest import tail, wait_for

CACHE = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".tamzo-server-motd")


@pytest.fixture
def motd_http():
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            body = b"Have a nice day from the test\n" if self.path == "/motd/motd_server.txt" else b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % httpd.server_address[1], requests
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def saved_cache():
    """Keeps any cache file the user has and puts it back afterwards."""
    old = open(CACHE, "rb").read() if os.path.exists(CACHE) else None
    if old is not None:
        os.unlink(CACHE)
    yield
    if os.path.exists(CACHE):
        os.unlink(CACHE)
    if old is not None:
        with open(CACHE, "wb") as f:
            f.write(old)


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
