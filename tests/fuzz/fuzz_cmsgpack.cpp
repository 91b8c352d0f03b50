// Any input to cmsgpack.unpack, unpack_one and unpack_limit either decodes or raises a Lua
// error; nothing reads past it. What decodes packs again.

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "corehooks.h"
#include "scriptmsgpack.h"

namespace {

lua_State *interpreter() {
    static lua_State *L = [] {
        lua_State *s = luaL_newstate();
        luaL_openlibs(s);
        lua_pushcfunction(s, luaopen_cmsgpack);
        lua_call(s, 0, 0);
        // Every value decoded packs again, and what it packs to decodes to as many values,
        // unless a table nested past the packing limit became a nil map key (a Lua error).
        const char *check =
            "local function count(ok, ...)\n"
            "  if ok then return select('#', ...) end\n"
            "  assert(tostring(...):find('table index is nil'), ...)\n"
            "end\n"
            "local function repack(ok, ...)\n"
            "  local n = select('#', ...)\n"
            "  if ok and n > 0 and n < 1000 then\n"
            "    local c = count(pcall(cmsgpack.unpack, cmsgpack.pack(...)))\n"
            "    assert(c == nil or c == n)\n"
            "  end\n"
            "end\n"
            "return function(s, limit, offset)\n"
            "  pcall(cmsgpack.unpack_one, s, offset)\n"
            "  pcall(cmsgpack.unpack_limit, s, limit, offset)\n"
            "  repack(pcall(cmsgpack.unpack, s))\n"
            "end\n";
        if (luaL_loadstring(s, check) != 0 || lua_pcall(s, 0, 1, 0) != 0) serverPanic("fuzz set-up");
        lua_setglobal(s, "check");
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lua_State *L = interpreter();
    lua_getglobal(L, "check");
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    lua_pushinteger(L, size > 0 ? data[0] % 4 : 0);
    lua_pushinteger(L, size > 1 ? data[1] % (size + 2) : 0);
    // A failed assertion is the only error that reaches here.
    if (lua_pcall(L, 3, 0, 0) != 0) serverPanic("%s", lua_tostring(L, -1));
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
