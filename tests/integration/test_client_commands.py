"""CLIENT and its subcommands seen from clients, with one and with four server threads."""

import pytest

from qspclient import ReplyError

THREADS = [1, 4]


@pytest.fixture(params=THREADS, ids=lambda n: "threads%d" % n)
def srv(request, start_server):
    return start_server(server_threads=request.param, min_clients_per_thread=1)


def test_client_id_is_unique_and_grows_with_each_connection(srv):
    ids = [srv.client().execute("CLIENT", "ID") for _ in range(6)]
    assert all(isinstance(i, int) for i in ids)
    assert ids == sorted(set(ids))
    c = srv.client()
    assert c.execute("client", "id") == c.execute("CLIENT", "ID")


@pytest.mark.parametrize("args", [("NOSUCH",), ("ID", "extra"), ("iD", "1", "2")])
def test_unknown_subcommand_or_wrong_count_is_refused(srv, args):
    with pytest.raises(ReplyError) as err:
        srv.client().execute("CLIENT", *args)
    assert str(err.value) == "ERR Unknown subcommand or wrong number of arguments for '%s'. Try CLIENT HELP." % args[0]
