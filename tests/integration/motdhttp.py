"""A local HTTP server for the message-of-the-day tests, and the home directory's cache file
kept aside while they run."""

import contextlib
import http.server
import os
import pwd
import threading


def cache_path(name):
    return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, name)


@contextlib.contextmanager
def serve_motd(path, body):
    """Answers body at path and 404 elsewhere; yields the base URL and the list of paths asked."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            data = body if self.path == path else b""
            self.send_response(200 if data else 404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % httpd.server_address[1], requests
    finally:
        httpd.shutdown()
        httpd.server_close()


@contextlib.contextmanager
def cache_kept_aside(cache):
    """Keeps any cache file the user has and puts it back afterwards."""
    old = open(cache, "rb").read() if os.path.exists(cache) else None
    if old is not None:
        os.unlink(cache)
    try:
        yield
    finally:
        if os.path.exists(cache):
            os.unlink(cache)
        if old is not None:
            with open(cache, "wb") as f:
                f.write(old)
