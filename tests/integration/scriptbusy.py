"""What a client sees while a script holds the server: the BUSY error, and a probe for it."""

from qspclient import ReplyError

BUSY = "BUSY Tamzo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE."


def busy(c):
    """True while c's PING is refused as BUSY; False once the server answers it."""
    try:
        c.execute("PING")
    except ReplyError as e:
        assert str(e) == BUSY
        return True
    return False
