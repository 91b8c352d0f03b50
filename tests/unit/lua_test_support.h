#pragma once
// A fixture for the scripts' C libraries: a bare interpreter with the standard libraries and
// the one under test, and a runner that gives a chunk's result, or its error, as a string.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

class LuaLibraryTest : public ::testing::Test {
protected:
    explicit LuaLibraryTest(lua_CFunction open) : open_(open) {}

    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, open_);
        lua_call(L, 0, 0);
    }
    void TearDown() override { lua_close(L); }

    // Runs code; its one result as a string (the error text when it fails, after "ERR ").
    std::string run(const std::string &code) {
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string err = "ERR ";
            err += lua_tostring(L, -1);
            lua_pop(L, 1);
            return err;
        }
        size_t len = 0;
        const char *s = lua_tolstring(L, -1, &len);
        std::string out = s != nullptr ? std::string(s, len) : std::string(lua_typename(L, lua_type(L, -1)));
        lua_pop(L, 1);
        return out;
    }

    lua_State *L = nullptr;

private:
    lua_CFunction open_;
};
