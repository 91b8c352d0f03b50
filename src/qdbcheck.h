#pragma once
// The snapshot file checker: reads a qdb file from end to end without loading it into the
// keyspace and prints, on standard output, its auxiliary fields, databases and checksum verdict,
// or at the first problem a report of where it happened and what was being read. It decodes
// every value with the real decoders under deep validation, so what it accepts the server can
// load. It runs as a mode of the server program (program name containing "tamzo-check-qdb")
// and from the loader on a file that turned out to be corrupt.
//
// Thread safety: single-threaded. The checker runs while nothing else uses the process: as its
// own mode, or from a loader that is about to end the process.

#include <cstdio>

// Set while a check runs: decoders then report through qdbCheckError and end the process.
extern int qdbCheckMode;

// Without fp: exactly program and file name, and the process ends (0 sound, 1 otherwise).
// With fp (an open file, read from its position): 0 when sound, -1 otherwise.
int quarv_check_qdb_main(int argc, char **argv, FILE *fp);
// 0 sound, 1 otherwise (also when the file cannot be opened, which is said).
int quarv_check_qdb(const char *filename, FILE *fp);
void qdbCheckInfo(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void qdbCheckError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
