#pragma once
// tamzo-cli --eval <file>: runs a script file on the server with EVAL, the words after the
// options giving the key names and, after a lone ",", the arguments. With --ldb (or
// --ldb-sync-mode) the run goes through the server's script debugger, driven from the
// prompt; "restart" there reads the file again and starts over.
//
// Thread rules: single-threaded; uses the main connection.

// The result of sending the EVAL (0, or -1). An unreadable file ends the process with status
// 1, and so does a debugging run that could not start (after the server's error is printed).
int evalMode(int argc, char **argv);
