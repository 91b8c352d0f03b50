#pragma once
// LATENCY: the command that shows what the latency monitor (latency.h) holds: the latest
// sample of every event, one event's history and graph, the doctor report, and resetting
// events.
//
// Thread safety: the handler runs on the calling client's own thread with the global lock
// and that client's lock held, as command handlers do; the global lock guards the series.

struct client;

// LATENCY LATEST | HISTORY | RESET | GRAPH | DOCTOR | HELP.
void latencyCommand(client *c);
