#pragma once
// tamzo-cli --pipe: sends the raw wire-protocol text of standard input to the server as fast
// as it accepts it, reading the replies at the same time on the one non-blocking socket, and
// finds the end by a final ECHO of 20 random bytes. Prints every error reply, then
// "errors: N, replies: N"; exit status 1 when there was an error, else 0.
//
// The connection is switched to non-blocking for good. With pipe_timeout above 0 the wait
// for the final reply gives up that many seconds after the last reply (counted an error).
//
// Thread rules: single-threaded; uses the main connection.

[[noreturn]] void pipeMode();
