// Tests of the Windows platform part of host statistics: a Windows program of
// its own (GoogleTest is not built for Windows here), run under Wine by
// scripts/test-windows. Stand-ins replace kernel32.dll's operations through
// the Kernel32 table; the live cases read the system itself. Prints every
// failure and a closing "N passed, N failed" line; exits 1 on any failure.
#include "sysinfo/sysinfo_windows.h"

#include <windows.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "sysinfo/stats.h"

namespace sysinfo {
namespace {

int passed = 0;
int failed = 0;

void expect(bool ok, const std::string& label, const std::string& detail = {}) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::cout << "FAIL " << label << (detail.empty() ? "" : ": " + detail) << "\n";
}

template <typename T>
void expectEq(const T& got, const T& want, const std::string& label) {
  std::ostringstream detail;
  if (!(got == want)) {
    detail << "got " << got << ", want " << want;
  }
  expect(got == want, label, detail.str());
}

FILETIME ft(uint64_t ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

// ---- stand-ins for kernel32.dll ----

struct Fake {
  bool timesOk = true;
  uint64_t idle = 0, kernel = 0, user = 0;  // 100 ns units

  bool memOk = true;
  uint64_t memTotal = 0, memAvail = 0;
  DWORD memLengthSeen = 0;
  bool memZeroedSeen = false;

  bool diskOk = true;
  uint64_t diskTotal = 0, diskTotalFree = 0, diskFreeToCaller = 0;
  int diskCalls = 0;
  std::wstring diskRootSeen;

  ULONGLONG ticks = 0;
};
Fake fake;

BOOL WINAPI fakeGetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
  if (!fake.timesOk) {
    return FALSE;
  }
  *idle = ft(fake.idle);
  *kernel = ft(fake.kernel);
  *user = ft(fake.user);
  return TRUE;
}

BOOL WINAPI fakeGlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  fake.memLengthSeen = status->dwLength;
  fake.memZeroedSeen = status->dwMemoryLoad == 0 && status->ullTotalPhys == 0 &&
                       status->ullAvailPhys == 0 && status->ullAvailExtendedVirtual == 0;
  // Windows refuses a record whose length is not its own size.
  if (!fake.memOk || status->dwLength != 64) {
    return FALSE;
  }
  status->ullTotalPhys = fake.memTotal;
  status->ullAvailPhys = fake.memAvail;
  return TRUE;
}

BOOL WINAPI fakeGetDiskFreeSpaceExW(const wchar_t* root, ULARGE_INTEGER* freeToCaller,
                                    ULARGE_INTEGER* total, ULARGE_INTEGER* totalFree) {
  ++fake.diskCalls;
  fake.diskRootSeen = root;
  if (!fake.diskOk) {
    return FALSE;
  }
  freeToCaller->QuadPart = fake.diskFreeToCaller;
  total->QuadPart = fake.diskTotal;
  totalFree->QuadPart = fake.diskTotalFree;
  return TRUE;
}

ULONGLONG WINAPI fakeGetTickCount64() { return fake.ticks; }

// Puts the stand-ins in place, with `f` as their answers, for its lifetime.
class StandIns {
 public:
  explicit StandIns(const Fake& f) : saved_(kernel32()) {
    fake = f;
    kernel32() = {fakeGetSystemTimes, fakeGlobalMemoryStatusEx, fakeGetDiskFreeSpaceExW,
                  fakeGetTickCount64};
  }
  ~StandIns() { kernel32() = saved_; }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

 private:
  Kernel32 saved_;
};

// ---- pure conversions ----

void filetimeTicksCases() {
  struct Case {
    const char* label;
    DWORD low, high;
    uint64_t want;
  } cases[] = {
      {"zero", 0, 0, 0},
      {"low half only", 0xFFFFFFFF, 0, 0xFFFFFFFFull},
      {"high half counts 2^32 each", 0, 1, 1ull << 32},
      {"both halves", 0x89ABCDEF, 0x01234567, 0x0123456789ABCDEFull},
      {"largest", 0xFFFFFFFF, 0xFFFFFFFF, UINT64_MAX},
  };
  for (const auto& c : cases) {
    expectEq(filetimeTicks(FILETIME{c.low, c.high}), c.want,
             std::string("filetimeTicks: ") + c.label);
  }
}

void cpuSampleCases() {
  struct Case {
    const char* label;
    uint64_t idle, kernel, user;  // 100 ns units
    uint64_t total, idleMs;
  } cases[] = {
      {"whole milliseconds", 40000, 100000, 30000, 13, 4},
      // Summed first, 9999 + 9999 would make 1 ms.
      {"each value rounded down on its own", 9999, 9999, 9999, 0, 0},
      {"kernel and user remainders do not add up", 5, 10000 * 5 + 9999, 10000 * 3 + 9999, 8, 0},
      {"beyond 32 bits", (1ull << 40) + 12345, (1ull << 41) + 5, (1ull << 33),
       (1ull << 41) / 10000 + (1ull << 33) / 10000, ((1ull << 40) + 12345) / 10000},
  };
  for (const auto& c : cases) {
    CPUSample s = cpuSample(ft(c.idle), ft(c.kernel), ft(c.user));
    expectEq(s.Total, c.total, std::string("cpuSample total: ") + c.label);
    expectEq(s.Idle, c.idleMs, std::string("cpuSample idle: ") + c.label);
  }
}

void volumeRootCases() {
  struct Case {
    const char* label;
    std::wstring dir;
    std::string want;
  } cases[] = {
      {"working directory on D:", L"D:\\work\\agent", "D:\\"},
      {"drive root", L"E:\\", "E:\\"},
      {"lower-case drive letter", L"c:\\Users", "c:\\"},
      {"drive letter and colon only (short)", L"D:", "C:\\"},
      {"one character (short)", L"D", "C:\\"},
      {"empty (unreadable)", L"", "C:\\"},
      {"network share, no colon", L"\\\\server\\share\\dir", "C:\\"},
      {"long-path prefix, no colon second", L"\\\\?\\D:\\work", "C:\\"},
      {"relative text, no colon", L"work\\agent", "C:\\"},
  };
  for (const auto& c : cases) {
    expectEq(volumeRootOf(c.dir), c.want, std::string("volumeRootOf: ") + c.label);
  }
}

// ---- through stand-ins ----

void diskUsageCases() {
  struct Case {
    const char* label;
    std::string root;
    bool ok;
    uint64_t total, totalFree, freeToCaller;
    DiskUsage want;
    int calls;          // GetDiskFreeSpaceExW calls expected
    std::wstring sent;  // the root as the system received it
  } cases[] = {
      {"used is total minus total free; the caller's quota is not used",
       "D:\\",
       true,
       1000,
       400,
       100,
       {1000, 600},
       1,
       L"D:\\"},
      {"all free", "C:\\", true, 1000, 1000, 1000, {1000, 0}, 1, L"C:\\"},
      {"free above total", "C:\\", true, 1000, 1500, 1500, {1000, 0}, 1, L"C:\\"},
      {"total 0", "C:\\", true, 0, 0, 0, {0, 0}, 1, L"C:\\"},
      {"call fails", "C:\\", false, 1000, 400, 400, {0, 0}, 1, L"C:\\"},
      {"NUL in the root is refused before the call",
       std::string("C:\\\0x", 4),
       true,
       1000,
       400,
       400,
       {0, 0},
       0,
       L""},
      {"UTF-8 reaches the system as UTF-16",
       "\xC3\x84:\\Daten",
       true,
       2000,
       500,
       500,
       {2000, 1500},
       1,
       L"\u00C4:\\Daten"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.diskOk = c.ok;
    f.diskTotal = c.total;
    f.diskTotalFree = c.totalFree;
    f.diskFreeToCaller = c.freeToCaller;
    StandIns standIns(f);
    DiskUsage got = diskUsage(c.root);
    std::string label = std::string("diskUsage: ") + c.label;
    expectEq(got.TotalBytes, c.want.TotalBytes, label + " (total)");
    expectEq(got.UsedBytes, c.want.UsedBytes, label + " (used)");
    expectEq(fake.diskCalls, c.calls, label + " (calls)");
    expect(fake.diskRootSeen == c.sent, label + " (root sent)");
  }
}

void readPlatformCases() {
  Fake base;
  base.idle = 30000000;    // 3000 ms
  base.kernel = 80000000;  // 8000 ms, idle included
  base.user = 20000000;    // 2000 ms
  base.memTotal = 8000;
  base.memAvail = 3000;
  base.diskTotal = 500;
  base.diskTotalFree = 200;

  struct Case {
    const char* label;
    Fake f;
    CPUSample cpu;
    uint64_t memTotal, memUsed, diskTotal, diskUsed;
  } cases[] = {
      {"every operation answers", base, {10000, 3000}, 8000, 5000, 500, 300},
      {"GetSystemTimes fails: no sample",
       [&] {
         Fake f = base;
         f.timesOk = false;
         return f;
       }(),
       {0, 0},
       8000,
       5000,
       500,
       300},
      {"GlobalMemoryStatusEx fails: memory 0",
       [&] {
         Fake f = base;
         f.memOk = false;
         return f;
       }(),
       {10000, 3000},
       0,
       0,
       500,
       300},
      {"more memory available than installed: used 0",
       [&] {
         Fake f = base;
         f.memAvail = 9000;
         return f;
       }(),
       {10000, 3000},
       8000,
       0,
       500,
       300},
      {"GetDiskFreeSpaceExW fails: disk 0",
       [&] {
         Fake f = base;
         f.diskOk = false;
         return f;
       }(),
       {10000, 3000},
       8000,
       5000,
       0,
       0},
  };
  for (const auto& c : cases) {
    StandIns standIns(c.f);
    auto [stats, cpu] = readPlatform();
    std::string label = std::string("readPlatform: ") + c.label;
    expectEq(cpu.Total, c.cpu.Total, label + " (cpu total)");
    expectEq(cpu.Idle, c.cpu.Idle, label + " (cpu idle)");
    expectEq(stats.MemTotalBytes, c.memTotal, label + " (memory total)");
    expectEq(stats.MemUsedBytes, c.memUsed, label + " (memory used)");
    expectEq(stats.DiskTotalBytes, c.diskTotal, label + " (disk total)");
    expectEq(stats.DiskUsedBytes, c.diskUsed, label + " (disk used)");
    expectEq(stats.CPUPercent, 0.0, label + " (no percentage)");
    expectEq(fake.memLengthSeen, DWORD{64}, label + " (record length 64)");
    expect(fake.memZeroedSeen, label + " (record otherwise zeroed)");
    std::wstring wantRoot;
    for (char ch : volumeRoot()) {
      wantRoot += static_cast<wchar_t>(ch);
    }
    expect(fake.diskRootSeen == wantRoot, label + " (disk of the working directory's volume)");
  }
}

void readCases() {
  // The shared Read over the Windows counters: 1000 ms more total time and
  // 250 ms more idle time give 75 %.
  Fake first;
  first.idle = 10000 * 4000ull;
  first.kernel = 10000 * 7000ull;
  first.user = 10000 * 3000ull;
  Fake second = first;
  second.idle += 10000 * 250ull;
  second.kernel += 10000 * 600ull;
  second.user += 10000 * 400ull;

  CPUSample base;
  {
    StandIns standIns(first);
    auto [stats, sample] = Read(CPUSample{});
    expectEq(stats.CPUPercent, 0.0, "Read: first reading has no percentage");
    base = sample;
  }
  StandIns standIns(second);
  auto [stats, sample] = Read(base);
  expectEq(stats.CPUPercent, 75.0, "Read: 1000 ms more total, 250 ms more idle");
  expectEq(sample.Total, uint64_t{11000}, "Read: current sample returned");
}

void uptimeCases() {
  struct Case {
    const char* label;
    ULONGLONG ticks;
    uint64_t want;
  } cases[] = {
      {"unknown (0)", 0, 0},
      {"under a second rounds down to 0", 999, 0},
      {"one second", 1000, 1},
      {"rounds down", 123456789, 123456},
      {"beyond 32 bits of milliseconds", 1ull << 40, (1ull << 40) / 1000},
  };
  for (const auto& c : cases) {
    Fake f;
    f.ticks = c.ticks;
    StandIns standIns(f);
    expectEq(UptimeSeconds(), c.want, std::string("UptimeSeconds: ") + c.label);
  }
}

// ---- the system itself ----

void lookupCases() {
  for (const char* name :
       {"GetSystemTimes", "GlobalMemoryStatusEx", "GetDiskFreeSpaceExW", "GetTickCount64"}) {
    expect(kernel32Proc(name) != nullptr, std::string("kernel32Proc finds ") + name);
  }
  expect(kernel32Proc("NoSuchKernel32Export") == nullptr, "kernel32Proc: missing export");
}

void liveCases() {
  std::string root = volumeRoot();
  expect(root.size() == 3 && root[1] == ':' && root[2] == '\\', "live: volume root", root);

  auto [stats, first] = Read(CPUSample{});
  std::ostringstream figures;
  figures << "memory " << stats.MemUsedBytes << "/" << stats.MemTotalBytes << ", disk "
          << stats.DiskUsedBytes << "/" << stats.DiskTotalBytes << ", cpu " << first.Idle << "/"
          << first.Total;
  std::string detail = figures.str();
  expect(stats.MemTotalBytes > 0, "live: memory total above 0", detail);
  expect(stats.MemUsedBytes <= stats.MemTotalBytes, "live: memory used within total", detail);
  expect(stats.DiskTotalBytes > 0, "live: disk total above 0", detail);
  expect(stats.DiskUsedBytes <= stats.DiskTotalBytes, "live: disk used within total", detail);
  expect(first.Total > 0, "live: CPU sample taken", detail);
  expect(first.Idle <= first.Total, "live: idle time within total", detail);
  expect(UptimeSeconds() > 0, "live: uptime above 0");

  ::Sleep(300);
  auto [later, second] = Read(first);
  std::ostringstream pct;
  pct << later.CPUPercent << " over " << first.Total << " -> " << second.Total << " ms";
  expect(second.Total >= first.Total, "live: CPU counters do not go back", pct.str());
  expect(later.CPUPercent >= 0 && later.CPUPercent <= 100, "live: percentage within 0..100",
         pct.str());
}

}  // namespace
}  // namespace sysinfo

int main() {
  using namespace sysinfo;
  filetimeTicksCases();
  cpuSampleCases();
  volumeRootCases();
  diskUsageCases();
  readPlatformCases();
  readCases();
  uptimeCases();
  lookupCases();
  liveCases();
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
