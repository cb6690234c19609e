#pragma once

// The Windows platform part of host statistics (sysinfo_windows.cpp): the
// kernel32.dll operations it calls, kept in a table that tests can replace,
// and the pure conversions around them. Windows builds only.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sysinfo/stats.h"

namespace sysinfo {

// The kernel32.dll operations host statistics calls, with their Win32
// signatures. Each entry of the default table looks its operation up by name
// on its own first call; when kernel32.dll lacks it, the entry fails as the
// operation does (FALSE, or 0 ticks).
struct Kernel32 {
  BOOL(WINAPI* GetSystemTimes)(FILETIME* idle, FILETIME* kernel, FILETIME* user);
  BOOL(WINAPI* GlobalMemoryStatusEx)(MEMORYSTATUSEX* status);
  BOOL(WINAPI* GetDiskFreeSpaceExW)(const wchar_t* root, ULARGE_INTEGER* freeToCaller,
                                    ULARGE_INTEGER* total, ULARGE_INTEGER* totalFree);
  ULONGLONG(WINAPI* GetTickCount64)();
};

// The table in use. A test may replace entries to stand in for the system
// and puts the originals back before it ends; nothing else writes it.
Kernel32& kernel32();

// The export `name` of kernel32.dll; nullptr when there is none.
FARPROC kernel32Proc(const char* name);

// A FILETIME as one count of 100-nanosecond units (high half times 2^32 plus
// low half).
uint64_t filetimeTicks(FILETIME ft);

// The three counters of GetSystemTimes as a sample in milliseconds: Total is
// kernel time (which includes idle time) plus user time, Idle is idle time.
// Each counter is rounded down to whole milliseconds on its own before they
// are added.
CPUSample cpuSample(FILETIME idle, FILETIME kernel, FILETIME user);

// The volume root of a working directory: its first three characters, the
// drive letter, colon and backslash ("D:\" for "D:\work"). "C:\" when the
// directory is shorter than three characters or its second character is not
// a colon (a network share, an empty text).
std::string volumeRootOf(std::wstring_view workingDir);

// volumeRootOf the process's working directory, "C:\" when it cannot be
// read. UTF-8.
std::string volumeRoot();

}  // namespace sysinfo
