#pragma once
// The scripts' `cmsgpack` library: MessagePack encoding of Lua values and decoding back.
//   pack(v, ...)                      the encodings of its arguments, concatenated
//   unpack(s)                         every value encoded in s, as separate results
//   unpack_one(s [, offset])          next offset (-1 at the end of s), then one value
//   unpack_limit(s, limit [, offset]) next offset, then at most limit values (0: all)
// Offsets are 0-based. Integral numbers in the 64-bit range take the smallest integer form,
// other numbers a float 32 when they survive the round trip, else a float 64; tables whose
// keys are exactly 1..n are arrays, other tables maps; tables nested deeper than 16 and values
// of other types are nil. Decoding reads bin as strings and refuses ext types.
//
// Thread safety: none of its own; it runs inside the interpreter that opened it.
//
// Every size, count and offset is checked before use; truncated or unknown input, and a
// stack that cannot grow, are Lua errors, never reads past the input.

struct lua_State;

// Opens the library as the table `cmsgpack` (also returned).
int luaopen_cmsgpack(lua_State *L);
