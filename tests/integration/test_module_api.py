"""The module API table as a module sees it: every published name resolves through the
context's lookup, and a name that is not published does not."""

import os

from test_modules import module_path

NAMES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "module-api-names.txt")


def published_names():
    with open(NAMES_FILE) as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    assert names, "no names in %s" % NAMES_FILE
    return ["QuarvModule_" + name for name in names]


def unresolved(c, names):
    return [n.decode() if isinstance(n, bytes) else n for n in c.execute("apinames.unresolved", *names)]


def test_a_module_resolves_every_published_name(start_server):
    c = start_server(loadmodule=module_path("apinames")).client()
    assert unresolved(c, published_names()) == []


def test_names_that_are_not_published_do_not_resolve(start_server):
    c = start_server(loadmodule=module_path("apinames")).client()
    # The lookup itself is never published, and names match byte for byte.
    names = ["QuarvModule_Alloc", "QuarvModule_GetApi", "QuarvModule_Call", "QuarvModule_NoSuchFunction",
             "quarvmodule_alloc", "QuarvModule_Alloc ", "Alloc", "QuarvModule_Alloc\0x", "QuarvModule_OpenKey"]
    assert unresolved(c, names) == ["QuarvModule_GetApi", "QuarvModule_NoSuchFunction", "quarvmodule_alloc",
                                    "QuarvModule_Alloc ", "Alloc", "QuarvModule_Alloc\0x"]
