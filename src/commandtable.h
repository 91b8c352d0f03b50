// The built-in command table: one static row per command the server understands, naming its
// handler, arity, flag words and key positions. The row type, its flags and the name -> row
// lookups are the command record's (commands.h); this room only lists the rows, and so it
// stands above every room whose handler it names.
//
// Threads: the rows are filled once at start-up (populateCommandTable, before any server
// thread runs); afterwards only their atomic statistics change.
//
// Invariants: rows are never freed or moved; row order decides the ACL command ids, so rows are
// appended, never reordered.
#pragma once

#include <cstddef>

#include "commands.h"

// The built-in rows, in table order.
extern quarvCommand quarvCommandTable[];
extern const size_t quarvCommandTableLen;

// Fills both hash tables from the built-in rows (populateCommandTableRows) and remembers the rows
// for builtinCommandName.
// Requires: start-up (no other thread uses the tables or rows yet).
void populateCommandTable(dict *commands, dict *orig_commands);
