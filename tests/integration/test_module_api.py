"""The module API table as a module sees it: the module header declares and resolves every
published name, every published name resolves through the context's lookup, and a name that is
not published does not."""

import os
import re

from test_modules import module_path

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES_FILE = os.path.join(HERE, "..", "module-api-names.txt")
MODULE_HEADER = os.path.join(HERE, "..", "..", "src", "quarvmodule.h")


def published_names():
    with open(NAMES_FILE) as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    assert names, "no names in %s" % NAMES_FILE
    return ["QuarvModule_" + name for name in names]


def unresolved(c, names):
    return [n.decode() if isinstance(n, bytes) else n for n in c.execute("apinames.unresolved", *names)]


def differences(listed, found):
    listed, found = set(listed), set(found)
    return {"listed, not found": sorted(listed - found), "found, not listed": sorted(found - listed)}


def test_the_module_header_declares_and_resolves_every_published_name():
    with open(MODULE_HEADER) as f:
        header = f.read()
    declared = ["QuarvModule_" + n for n in re.findall(r"\(\*QuarvModule_(\w+)\)\(", header)]
    # QuarvModule_Init resolves the first name itself, the others through QM_RESOLVE_API.
    resolved = re.findall(r'getapi\("(QuarvModule_\w+)"', header)
    resolved += ["QuarvModule_" + n for n in re.findall(r"^\s*QM_RESOLVE_API\(getapi, (\w+)\);", header, re.M)]
    none = {"listed, not found": [], "found, not listed": []}
    assert differences(published_names(), declared) == none, "declared pointers"
    assert differences(published_names(), resolved) == none, "resolved in QuarvModule_Init"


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
