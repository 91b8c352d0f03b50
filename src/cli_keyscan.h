#pragma once
// tamzo-cli's key-scanning modes: --scan lists key names, --bigkeys and --memkeys find the
// largest key of each type by element count or by memory use, --hotkeys the 16 keys with
// the highest access-frequency counters. All walk the selected database with SCAN (with
// MATCH when --pattern or --quoted-pattern is given), pipeline one follow-up command per key
// and end the process: status 0 after the summary, 1 on any connection or protocol error.
//
// Thread rules: single-threaded; they use the main connection only.

[[noreturn]] void scanMode();
[[noreturn]] void findBigKeys(int memkeys, unsigned memkeys_samples);
[[noreturn]] void findHotKeys();
