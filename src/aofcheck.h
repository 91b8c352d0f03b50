#pragma once
// The append-only file checker: walks an append-only file's commands (multibulk form, MULTI
// and EXEC paired), after checking a snapshot preamble with the snapshot checker when the
// file starts with one, prints the first problem and how much of the file is sound, and with
// --fix, once the user confirms, truncates the file to that sound part. It runs as a mode of
// the server program (program name containing "tamzo-check-aof"). Corrupt input is what it
// exists for: no length read from the file is trusted for an allocation.
//
// Thread safety: single-threaded. The checker runs as its own process mode, before the server
// is built; the scan's state (line, item offset, problem text) is one static record.
//
// Output goes to standard output; the exit status is 0 for a valid file or a done truncation,
// 1 otherwise. The file is opened read-only unless --fix is given.

#include <cstdio>

// Runs the check with the program's arguments and ends the process with aofCheckRun's status.
[[noreturn]] void quarv_check_aof_main(int argc, char **argv);

// The whole check: argv is "[--fix] <file.aof>" after the program name; the confirmation of
// --fix is one character read from confirm. Returns the exit status. A corrupt snapshot
// preamble may still end the process from inside the snapshot checker's decoders.
int aofCheckRun(int argc, char **argv, FILE *confirm);

// Opens filename for reading, or for reading and writing when fFix (truncation needs it).
// Returns null with errno set on failure.
FILE *aofCheckOpen(const char *filename, bool fFix);

// Walks the commands from fp's position to the first problem or the end of the file, prints
// the problem (if any) and returns the offset where the sound part ends: the end of the last
// complete command outside a MULTI block.
long long aofCheckProcess(FILE *fp);
// What the last aofCheckProcess found: the line it reached (lines start at 1) and the problem
// text, "0x%16llx: <what>" with the offset of the item, or "" when none.
long long aofCheckLine();
const char *aofCheckError();
