/*
 * Builds the candidate paths for the shipped library and the virtual instrument from the running
 * program's folder, loads libraries, and reports which files were really used. VersionText goes
 * through DeviceLibraryLine, which loads the libraries in order to ask the system where they came
 * from, so asking for the version has that side effect. LoadFile first runs CutShort, so that an
 * incomplete ELF file ends in an error text and not in a crash.
 */
#include "tools/quorvin/layer/library_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "tools/quorvin/layer/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#ifndef QUORVIN_TOOL_VERSION
#define QUORVIN_TOOL_VERSION "unknown"
#endif
#ifndef QUORVIN_BIN_TO_LIBDIR
// Relative to the program's folder; the build can define another value.
#define QUORVIN_BIN_TO_LIBDIR "../lib"
#endif

namespace tool {
namespace {

#if defined(_WIN32)
constexpr const char* kLibraryName = "QuorvinDLL.dll";
constexpr const char* kDeviceLibraryName = "QuorvinDev.DLL";
constexpr const char* kVirtualBesideTool = "sim\\QuorvinDev.DLL";
#else
constexpr const char* kLibraryName = "libquorvin.so.1";
constexpr const char* kDeviceLibraryName = "libquorvindev.so.1";
constexpr const char* kVirtualBesideTool = "sim/libquorvindev.so.1";
#endif

// Normalizes by text alone, without touching the disk: "/opt/q/bin" with "../lib" gives
// "/opt/q/lib" even if neither exists. An absolute second part replaces the folder.
std::string Join(const std::string& folder, const std::string& file) {
  return FromPath((ToPath(folder) / ToPath(file)).lexically_normal());
}

// The installed layout's library folder, seen from the tool's folder.
std::string InstalledLibraryFolder() {
  return Join(ProgramFolder(), QUORVIN_BIN_TO_LIBDIR);
}

// With sim the virtual device library is loaded first and globally, because its symbols must
// already be available when the shipped library is loaded. The first existing file decides; if it
// does not load, no later candidate is tried.
std::string DeviceLibraryLine(bool sim) {
  std::string error;
  const std::vector<std::string> devices = sim ? VirtualDeviceCandidates() : std::vector<std::string>{};
  void* device = nullptr;
  std::string device_file;
  for (const std::string& candidate : devices) {
    if (!IsRegularFile(candidate)) continue;
    device = LoadFile(candidate, true, error);
    device_file = candidate;
    break;
  }
  if (sim && device == nullptr)
    return "device library: none (the virtual instrument is missing or does not load)";

  void* library = nullptr;
  std::string library_file;
  for (const std::string& candidate : LibraryCandidates()) {
    // The bare name is exempt from the file check, since the system's loader searches for it. It
    // is the last candidate, so the loop always ends with a name in library_file.
    if (candidate != kLibraryName && !IsRegularFile(candidate)) continue;
    library = LoadFile(candidate, false, error);
    library_file = candidate;
    break;
  }
  std::string file = library_file;
  if (library != nullptr) {
    // Asks the loaded library for its own file, which is the one way to learn what a bare name
    // resolved to.
    const std::string loaded = FileOfSymbol(FindSymbol(library, "ZRUSBCheckConnect"));
    if (!loaded.empty()) file = loaded;
  } else if (file != kLibraryName) {
    std::error_code ignored;
    // The library did not load, so there is no symbol to ask. Following the links still leads to
    // the full file name, from which FileVersion reads the version on Linux.
    const auto canonical = std::filesystem::canonical(ToPath(file), ignored);
    if (!ignored) file = FromPath(canonical);
  }
  const std::string version = file == kLibraryName ? "" : FileVersion(file);  // a bare soname names no file
  const std::string text = "library: " + file + (version.empty() ? "" : ", version " + version) + "\n";
  if (library == nullptr) return text + "device library: none (the library does not load: " + error + ")";
  if (sim) return text + "device library: the virtual instrument, " + device_file;
  std::string device_loaded;
#if defined(_WIN32)
  HMODULE module = GetModuleHandleA(kDeviceLibraryName);
  if (module != nullptr)
    device_loaded = FileOfSymbol(reinterpret_cast<void*>(GetProcAddress(module, "CH375OpenDevice")));
#else
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this reports what
  // the shipped library brought in and loads nothing itself.
  void* handle = dlopen(kDeviceLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) device_loaded = FileOfSymbol(dlsym(handle, "CH375OpenDevice"));
#endif
  return text + "device library: real, " + (device_loaded.empty() ? kDeviceLibraryName : device_loaded);
}

}  // namespace

std::filesystem::path ToPath(const std::string& name) {
#if defined(_WIN32)
  return std::filesystem::path(Widen(name));
#else
  return std::filesystem::path(name);
#endif
}

std::string FromPath(const std::filesystem::path& path) {
#if defined(_WIN32)
  return Narrow(path.wstring());
#else
  return path.string();
#endif
}

std::string ProgramFolder() {
#if defined(_WIN32)
  wchar_t path[32768] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  const std::string file = Narrow(std::wstring(path, length));
  const std::size_t slash = file.find_last_of("\\/");
#else
  char path[4096] = {};
  // readlink does not terminate the text, so its returned length sets the string's end. If it
  // fails, the name is empty, no slash is found and the folder becomes ".".
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string file = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
  const std::size_t slash = file.rfind('/');
#endif
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::vector<std::string> LibraryCandidates() {
  return {Join(ProgramFolder(), kLibraryName), Join(InstalledLibraryFolder(), kLibraryName), kLibraryName};
}

std::vector<std::string> VirtualDeviceCandidates() {
  return {Join(ProgramFolder(), kVirtualBesideTool),
          Join(Join(InstalledLibraryFolder(), "quorvin"), kVirtualBesideTool)};
}

const char* LibraryName() {
  return kLibraryName;
}
const char* DeviceLibraryName() {
  return kDeviceLibraryName;
}

// The error_code overload makes a missing or unreachable file count as false instead of throwing.
// Links are followed, so a soname link to a library passes.
bool IsRegularFile(const std::string& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(ToPath(file), error);
}

// Works out the smallest size the headers allow and compares it with the real one. For example, a
// 64-bit file with its section table at 20000 and 30 entries of 64 bytes needs 21920 bytes; a copy
// of 16384 bytes is reported.
std::string CutShort(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return "";  // the loader names the reason
  // The first 64 KiB are enough for the file header and usually the program headers; the size is
  // taken separately by seeking to the end.
  std::vector<unsigned char> bytes(1 << 16);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fseek(in, 0, SEEK_END);
  const long size = std::ftell(in);
  std::fclose(in);
  if (bytes.size() < 16 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[5] != 1)
    return "";  // not a little-endian ELF file: the loader judges it
  const bool wide = bytes[4] == 2;
  // Reads a little-endian number byte by byte, whatever the host's order or alignment. Past the
  // bytes read it gives 0, so such a field adds nothing to the needed size: a 20-byte stub of a
  // 64-bit file still needs the 64 bytes of its header.
  const auto field = [&bytes](std::size_t at, std::size_t width) -> uint64_t {
    if (at + width > bytes.size()) return 0;
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    return value;
  };
  const std::size_t word = wide ? 8 : 4;
  const uint64_t header = wide ? 64 : 52;
  // The pairs of offsets here and below are the 64-bit and the 32-bit ELF layout.
  const uint64_t phoff = field(wide ? 32 : 28, word), shoff = field(wide ? 40 : 32, word);
  const uint64_t phentsize = field(wide ? 54 : 42, 2), phnum = field(wide ? 56 : 44, 2);
  const uint64_t shentsize = field(wide ? 58 : 46, 2), shnum = field(wide ? 60 : 48, 2);
  uint64_t needed = std::max<uint64_t>({header, phoff + phentsize * phnum, shoff + shentsize * shnum});
  for (uint64_t i = 0; i < phnum; ++i) {
    const std::size_t entry = static_cast<std::size_t>(phoff + i * phentsize);
    const uint64_t offset = field(entry + (wide ? 8 : 4), word);
    // The segment's size in the file, not in memory: zero-initialized data takes no room in the
    // file, and counting it would reject whole libraries.
    const uint64_t file_size = field(entry + (wide ? 32 : 16), word);
    needed = std::max(needed, offset + file_size);
  }
  if (size >= 0 && static_cast<uint64_t>(size) >= needed) return "";
  return "the file is cut short: " + std::to_string(size) + " bytes, where its headers say " +
         std::to_string(needed) + " (a copy that did not finish?)";
}

// On failure error is set and nullptr returned; on success error is left as it was.
void* LoadFile(const std::string& file, bool global, std::string& error) {
  // The loader maps a file that is shorter than its headers say, and the process dies of SIGBUS when it
  // touches the missing part: such a file is refused first.
  const std::string cut = CutShort(file);
  if (!cut.empty()) {
    error = cut;
    return nullptr;
  }
#if defined(_WIN32)
  (void)global;
  void* handle = reinterpret_cast<void*>(LoadLibraryW(Widen(file).c_str()));
  if (handle == nullptr) error = "Windows error " + std::to_string(GetLastError());
  return handle;
#else
  // RTLD_NOW resolves the symbols here, so a missing one shows up as a load error and not in the
  // middle of a later call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) error = dlerror();
  return handle;
#endif
}

void* FindSymbol(void* library, const std::string& name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
#else
  return dlsym(library, name.c_str());
#endif
}

std::string FileOfSymbol(void* symbol) {
  if (symbol == nullptr) return "";
#if defined(_WIN32)
  HMODULE module = nullptr;
  // The flags make the call take an address instead of a name and leave the module's reference
  // count alone, so nothing has to be released.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(symbol), &module))
    return "";
  wchar_t path[32768] = {};
  const DWORD length = GetModuleFileNameW(module, path, 32768);
  return Narrow(std::wstring(path, length));
#else
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code error;
  // Turns the soname link the loader used into the real file, such as libquorvin.so.1.0.0.2. If
  // that fails, the loader's own name is returned.
  const auto canonical = std::filesystem::canonical(info.dli_fname, error);
  return error ? std::string(info.dli_fname) : canonical.string();
#endif
}

std::string FileVersion(const std::string& file) {
#if defined(_WIN32)
  const std::wstring wide = Widen(file);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return "";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr)
    return "";
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) +
         "." + std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionLS));
#else
  // Goes by the file name alone, so callers should pass the resolved file: the link
  // libquorvin.so.1 would give just "1". A name without the stem gives an empty version.
  const std::string name = std::filesystem::path(file).filename().string();
  const std::string stem = "libquorvin.so.";
  return name.rfind(stem, 0) == 0 ? name.substr(stem.size()) : "";
#endif
}

std::string VersionText(bool sim) {
  return std::string("quorvin ") + ToolVersion() + "\n" + DeviceLibraryLine(sim) + "\n";
}

const char* ToolVersion() {
  return QUORVIN_TOOL_VERSION;
}

}  // namespace tool
