#pragma once
// Small helpers shared by the client's sampling modes and the cluster manager: reading an
// integer field out of an INFO text, a short human-readable size, and the wall clock.
//
// Thread rules: pure functions; safe from any thread.

#include <cstddef>

// The integer after "field:" at its first occurrence anywhere in the text, up to the first
// "\r" or an earlier ","; the smallest 64-bit value when the field is absent.
long long getLongInfoField(const char *info, const char *field);
// Writes "1.50K"-style text for a byte count into buf (at most size bytes, always ended).
void bytesToHuman(char *buf, long long n, size_t size);
// The wall clock (gettimeofday) in microseconds and milliseconds.
long long ustime();
long long mstime();
