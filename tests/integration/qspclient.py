"""A small blocking client for the QSP2/QSP3 wire protocol, written for the integration tests.

Requests go out as multibulk arrays of binary-safe arguments. Replies of both protocol
versions are parsed into plain Python values:

    +text          Status (a str)             -text         ReplyError (returned or raised)
    :n             int                        $n / $-1      bytes / None
    *n / *-1       list / None                _             None
    ,x             float (inf, -inf, nan too) #t / #f       bool
    (n             BigNumber (an int)         =n            Verbatim (bytes with .format)
    %n             dict                       ~n            SetReply (a list, order kept)
    |n             attributes: recorded, then the value they annotate is returned
    >n             Push (a list)              !n            ReplyError

Map keys that are aggregates become tuples so that they can be dict keys. Attributes are
kept on the parser (`last_attributes`) rather than wrapped around the value, so a reply
reads the same with or without them.

A connection is used by one thread at a time.
"""

import collections
import select
import socket
import time

CRLF = b"\r\n"


class ProtocolError(Exception):
    """The peer sent bytes that are not a valid reply."""


class ConnectionClosedError(ConnectionError):
    """The peer closed the connection before a whole reply arrived."""


class ReplyError(Exception):
    """An error reply. `message` is the whole text, `code` its first word ("ERR", "WRONGTYPE"...)."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
        self.code = message.split(" ", 1)[0] if message else ""

    def __eq__(self, other):
        return isinstance(other, ReplyError) and other.message == self.message

    def __hash__(self):
        return hash(self.message)

    def __repr__(self):
        return "ReplyError(%r)" % self.message


class Status(str):
    """A simple-string reply, so that +OK and a bulk "OK" can be told apart."""

    def __repr__(self):
        return "Status(%s)" % str.__repr__(self)


class BigNumber(int):
    def __repr__(self):
        return "BigNumber(%d)" % int(self)


class Verbatim(bytes):
    """Verbatim text; `format` is its three-character format, such as "txt"."""

    def __new__(cls, data, fmt):
        obj = super().__new__(cls, data)
        obj.format = fmt
        return obj

    def __repr__(self):
        return "Verbatim(%r, %s)" % (self.format, bytes.__repr__(self))


class SetReply(list):
    def __repr__(self):
        return "SetReply(%s)" % list.__repr__(self)


class Push(list):
    """An out-of-band push message."""

    def __repr__(self):
        return "Push(%s)" % list.__repr__(self)


def encode_arg(arg):
    if isinstance(arg, (bytes, bytearray, memoryview)):
        return bytes(arg)
    if isinstance(arg, str):
        return arg.encode("utf-8")
    if isinstance(arg, bool):
        raise TypeError("bool is ambiguous as a command argument; pass 0/1 or a string")
    if isinstance(arg, int):
        return str(arg).encode()
    if isinstance(arg, float):
        return repr(arg).encode()
    raise TypeError("cannot send %r as a command argument" % type(arg).__name__)


def encode_command(*args):
    """The multibulk form of one request."""
    if not args:
        raise ValueError("a command needs at least one argument")
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = encode_arg(arg)
        parts.append(b"$%d\r\n" % len(data))
        parts.append(data)
        parts.append(CRLF)
    return b"".join(parts)


class _Incomplete(Exception):
    pass


# What ReplyParser.get returns while no whole reply is buffered.
INCOMPLETE = object()


class ReplyParser:
    """Incremental parser: feed() bytes as they arrive, get() whole replies.

    A reply that is not complete yet stays buffered and is parsed again from its start
    once more bytes arrive; simple, and cheap enough for test-sized replies.
    """

    def __init__(self):
        self._buf = bytearray()
        self.last_attributes = []

    def feed(self, data):
        self._buf += data

    def buffered(self):
        return len(self._buf)

    def get(self):
        """The next whole reply, or INCOMPLETE."""
        attributes = []
        try:
            value, pos = self._parse(0, attributes)
        except _Incomplete:
            return INCOMPLETE
        del self._buf[:pos]
        self.last_attributes = attributes
        return value

    def _line(self, pos):
        end = self._buf.find(CRLF, pos)
        if end < 0:
            raise _Incomplete()
        return bytes(self._buf[pos:end]), end + 2

    def _int(self, text, what):
        try:
            return int(text)
        except ValueError:
            raise ProtocolError("bad %s %r" % (what, text)) from None

    def _bulk(self, pos, length):
        end = pos + length
        if len(self._buf) < end + 2:
            raise _Incomplete()
        if self._buf[end:end + 2] != CRLF:
            raise ProtocolError("bulk data not followed by CRLF")
        return bytes(self._buf[pos:end]), end + 2

    def _parse(self, pos, attributes):
        if pos >= len(self._buf):
            raise _Incomplete()
        kind = chr(self._buf[pos])
        line, pos = self._line(pos + 1)

        if kind == "+":
            return Status(line.decode("utf-8", "replace")), pos
        if kind == "-":
            return ReplyError(line.decode("utf-8", "replace")), pos
        if kind == ":":
            return self._int(line, "integer"), pos
        if kind == "(":
            return BigNumber(self._int(line, "big number")), pos
        if kind == "_":
            if line:
                raise ProtocolError("null with a payload %r" % line)
            return None, pos
        if kind == "#":
            if line not in (b"t", b"f"):
                raise ProtocolError("bad boolean %r" % line)
            return line == b"t", pos
        if kind == ",":
            try:
                return float(line), pos
            except ValueError:
                raise ProtocolError("bad double %r" % line) from None
        if kind in "$=!":
            length = self._int(line, "length")
            if length < 0:
                if kind == "$" and length == -1:
                    return None, pos
                raise ProtocolError("bad length %d for %r" % (length, kind))
            data, pos = self._bulk(pos, length)
            if kind == "$":
                return data, pos
            if kind == "!":
                return ReplyError(data.decode("utf-8", "replace")), pos
            if length < 4 or data[3:4] != b":":
                raise ProtocolError("verbatim reply without a format: %r" % data)
            return Verbatim(data[4:], data[:3].decode("ascii", "replace")), pos
        if kind in "*~>%|":
            count = self._int(line, "count")
            if count < 0:
                if kind == "*" and count == -1:
                    return None, pos
                raise ProtocolError("bad count %d for %r" % (count, kind))
            if kind in "%|":
                mapping = {}
                for _ in range(count):
                    key, pos = self._parse(pos, attributes)
                    val, pos = self._parse(pos, attributes)
                    mapping[_hashable(key)] = val
                if kind == "|":
                    attributes.append(mapping)
                    return self._parse(pos, attributes)
                return mapping, pos
            items = []
            for _ in range(count):
                item, pos = self._parse(pos, attributes)
                items.append(item)
            if kind == "~":
                return SetReply(items), pos
            if kind == ">":
                return Push(items), pos
            return items, pos
        raise ProtocolError("unknown reply type %r" % kind)


def _hashable(value):
    if isinstance(value, list):
        return tuple(_hashable(v) for v in value)
    if isinstance(value, dict):
        return tuple((k, _hashable(v)) for k, v in value.items())
    return value


class Client:
    """One connection. `execute` sends a command and returns its reply, raising ReplyError
    for an error reply; push messages met while waiting are queued for `next_push`."""

    def __init__(self, host="127.0.0.1", port=6379, unix_socket=None, timeout=10.0, ssl_context=None,
                 server_hostname=None):
        self.timeout = timeout
        if unix_socket is not None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.address = unix_socket
        else:
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
            self.address = (host, port)
        try:
            self.sock.settimeout(timeout)
            self.sock.connect(self.address)
            if unix_socket is None:
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if ssl_context is not None:
                self.sock = ssl_context.wrap_socket(self.sock, server_hostname=server_hostname)
        except BaseException:
            self.sock.close()
            raise
        self.parser = ReplyParser()
        self.pushes = collections.deque()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def last_attributes(self):
        """Attribute maps that preceded the last reply read, outermost first."""
        return self.parser.last_attributes

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_command(self, *args):
        self.send_raw(encode_command(*args))

    def read_reply(self, timeout=None):
        """The next reply of any kind, push messages and errors included, as a value."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            value = self.parser.get()
            if value is not INCOMPLETE:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no whole reply from %s within the timeout (%d bytes buffered)"
                                   % (self.address, self.parser.buffered()))
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError as e:
                raise ConnectionClosedError("connection to %s reset: %s" % (self.address, e)) from None
            if not data:
                raise ConnectionClosedError("connection to %s closed by the server%s" % (
                    self.address,
                    " in the middle of a reply (%d bytes buffered)" % self.parser.buffered()
                    if self.parser.buffered() else ""))
            self.parser.feed(data)

    def read_response(self, timeout=None):
        """The next reply that is not a push message; pushes are queued."""
        while True:
            value = self.read_reply(timeout)
            if isinstance(value, Push):
                self.pushes.append(value)
                continue
            return value

    def execute(self, *args, timeout=None):
        self.send_command(*args)
        value = self.read_response(timeout)
        if isinstance(value, ReplyError):
            raise value
        return value

    def next_push(self, timeout=None):
        """The next push message, waiting for one if none is queued. Other replies read
        meanwhile are a protocol misuse and raise ProtocolError."""
        if self.pushes:
            return self.pushes.popleft()
        value = self.read_reply(timeout)
        if not isinstance(value, Push):
            raise ProtocolError("expected a push message, got %r" % (value,))
        return value

    def has_pending_data(self):
        """True when bytes are buffered or readable without blocking."""
        if self.parser.buffered():
            return True
        readable, _, _ = select.select([self.sock], [], [], 0)
        return bool(readable)

    def pipeline(self):
        return Pipeline(self)


class Pipeline:
    """Commands sent together in one write; `execute` returns their replies in order, with
    errors left in place as ReplyError values."""

    def __init__(self, client):
        self.client = client
        self.commands = []

    def __call__(self, *args):
        self.commands.append(encode_command(*args))
        return self

    def execute(self, timeout=None):
        commands, self.commands = self.commands, []
        self.client.send_raw(b"".join(commands))
        return [self.client.read_response(timeout) for _ in commands]

