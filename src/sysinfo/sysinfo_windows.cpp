// The Windows platform part of host statistics: kernel32.dll's counters for
// CPU, memory, disk and uptime.
#include "sysinfo/sysinfo_windows.h"

#include <filesystem>
#include <system_error>

namespace sysinfo {

namespace {

// The record length that GlobalMemoryStatusEx requires to be set.
static_assert(sizeof(MEMORYSTATUSEX) == 64);

template <typename Fn>
Fn lookup(const char* name) {
  // FARPROC stands for any export; the caller names the real signature.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(kernel32Proc(name)));
}

// Each operation is looked up on its first call rather than imported, so a
// system without one of them still loads the program and reports 0 for the
// figure it would give.
BOOL WINAPI lazyGetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
  static const auto fn = lookup<decltype(Kernel32::GetSystemTimes)>("GetSystemTimes");
  return fn ? fn(idle, kernel, user) : FALSE;
}

BOOL WINAPI lazyGlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  static const auto fn = lookup<decltype(Kernel32::GlobalMemoryStatusEx)>("GlobalMemoryStatusEx");
  return fn ? fn(status) : FALSE;
}

BOOL WINAPI lazyGetDiskFreeSpaceExW(const wchar_t* root, ULARGE_INTEGER* freeToCaller,
                                    ULARGE_INTEGER* total, ULARGE_INTEGER* totalFree) {
  static const auto fn = lookup<decltype(Kernel32::GetDiskFreeSpaceExW)>("GetDiskFreeSpaceExW");
  return fn ? fn(root, freeToCaller, total, totalFree) : FALSE;
}

ULONGLONG WINAPI lazyGetTickCount64() {
  static const auto fn = lookup<decltype(Kernel32::GetTickCount64)>("GetTickCount64");
  return fn ? fn() : 0;
}

// UTF-8 to UTF-16; false when the text cannot be converted. Invalid UTF-8
// sequences become U+FFFD.
bool widen(const std::string& s, std::wstring* out) {
  out->clear();
  if (s.empty()) {
    return true;
  }
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) {
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out->data(), n) ==
         n;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) {
    return {};
  }
  int len = static_cast<int>(s.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

Kernel32& kernel32() {
  static Kernel32 table{lazyGetSystemTimes, lazyGlobalMemoryStatusEx, lazyGetDiskFreeSpaceExW,
                        lazyGetTickCount64};
  return table;
}

FARPROC kernel32Proc(const char* name) {
  // kernel32.dll is mapped into every Windows process, so no reference to
  // it needs to be taken or released.
  HMODULE module = ::GetModuleHandleW(L"kernel32.dll");
  return module ? ::GetProcAddress(module, name) : nullptr;
}

uint64_t filetimeTicks(FILETIME ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

CPUSample cpuSample(FILETIME idle, FILETIME kernel, FILETIME user) {
  constexpr uint64_t kTicksPerMs = 10000;
  return {filetimeTicks(kernel) / kTicksPerMs + filetimeTicks(user) / kTicksPerMs,
          filetimeTicks(idle) / kTicksPerMs};
}

std::string volumeRootOf(std::wstring_view workingDir) {
  if (workingDir.size() < 3 || workingDir[1] != L':') {
    return "C:\\";
  }
  return narrow(workingDir.substr(0, 3));
}

std::string volumeRoot() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return volumeRootOf(ec ? std::wstring_view() : std::wstring_view(cwd.native()));
}

DiskUsage diskUsage(const std::string& root) {
  std::wstring wide;
  if (root.find('\0') != std::string::npos || !widen(root, &wide)) {
    return {};
  }
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!kernel32().GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, &total, &totalFree) ||
      total.QuadPart == 0) {
    return {};
  }
  uint64_t used = totalFree.QuadPart <= total.QuadPart ? total.QuadPart - totalFree.QuadPart : 0;
  return {total.QuadPart, used};
}

std::pair<Stats, CPUSample> readPlatform() {
  const Kernel32& k = kernel32();
  Stats s;
  CPUSample cpu;
  FILETIME idle{}, kernel{}, user{};
  if (k.GetSystemTimes(&idle, &kernel, &user)) {
    cpu = cpuSample(idle, kernel, user);
  }
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof(mem);
  if (k.GlobalMemoryStatusEx(&mem)) {
    s.MemTotalBytes = mem.ullTotalPhys;
    // More available than installed would wrap the difference; report no
    // use rather than a huge figure.
    s.MemUsedBytes = mem.ullAvailPhys <= mem.ullTotalPhys ? mem.ullTotalPhys - mem.ullAvailPhys : 0;
  }
  DiskUsage disk = diskUsage(volumeRoot());
  s.DiskTotalBytes = disk.TotalBytes;
  s.DiskUsedBytes = disk.UsedBytes;
  return {s, cpu};
}

uint64_t UptimeSeconds() { return kernel32().GetTickCount64() / 1000; }

}  // namespace sysinfo
