// The first thing each program does: PINs and keys pass through its memory, so a crash must not leave
// them in a core file, and another process of the same user must not read them through ptrace or
// /proc/PID/mem.
#pragma once

// Sets the core file size limit to zero (soft and hard, so a child cannot raise it again) and marks the
// process as not dumpable. Call it before any secret is read.
void ProtectProcessMemory();
