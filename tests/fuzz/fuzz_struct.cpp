// Any format and data given to struct.unpack and struct.size either work or raise a Lua
// error; nothing reads past the data. The input is the format, a zero byte, then the data.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <lua.hpp>

#include "corehooks.h"
#include "scriptstruct.h"

namespace {

lua_State *interpreter() {
    static lua_State *L = [] {
        lua_State *s = luaL_newstate();
        luaL_openlibs(s);
        lua_pushcfunction(s, luaopen_struct);
        lua_call(s, 0, 0);
        const char *check =
            "return function(fmt, data)\n"
            "  pcall(struct.size, fmt)\n"
            "  local r = {pcall(struct.unpack, fmt, data)}\n"
            "  if r[1] then\n"
            "    assert(r[#r] >= 1 and r[#r] <= #data + 1)\n"
            "    pcall(struct.pack, fmt, unpack(r, 2, #r - 1))\n"
            "  end\n"
            "end\n";
        if (luaL_loadstring(s, check) != 0 || lua_pcall(s, 0, 1, 0) != 0) serverPanic("fuzz set-up");
        lua_setglobal(s, "check");
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *zero = static_cast<const char *>(memchr(p, '\0', size));
    const size_t fmtlen = zero != nullptr ? static_cast<size_t>(zero - p) : size;
    const size_t datastart = zero != nullptr ? fmtlen + 1 : size;
    lua_State *L = interpreter();
    lua_getglobal(L, "check");
    lua_pushlstring(L, p, fmtlen);
    lua_pushlstring(L, p + datastart, size - datastart);
    if (lua_pcall(L, 2, 0, 0) != 0) serverPanic("%s", lua_tostring(L, -1));
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
