#pragma once
// The scripts' `struct` library: binary records packed and unpacked by a format string.
//   pack(fmt, ...)         a string
//   unpack(fmt, s [, init]) the values, then the 1-based position after the last byte read
//   size(fmt)              the byte size; an error for formats of variable size
// Format letters: ">" big-endian, "<" little-endian, "=" native; "!n" maximum alignment n (a
// power of two; "!" alone the native one); "x" a zero byte (skipped when unpacking); "b"/"B"
// char, "h"/"H" short, "l"/"L" long, "T" size_t, "i"/"I" an int of n bytes (1 to 8, default
// 4), lower case signed; "f" float, "d" double; "s" a zero-terminated string; "cn" exactly n
// bytes ("c0": the whole string when packing, the previous unpacked number as the length when
// unpacking); blanks are ignored.
//
// Thread safety: none of its own; it runs inside the interpreter that opened it.
//
// Every size, count and offset is checked before use: nothing reads past the input, no size
// computation overflows, and every failure is a Lua error.

struct lua_State;

// Opens the library as the table `struct` (also returned).
int luaopen_struct(lua_State *L);
