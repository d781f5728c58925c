#include "tools/quorvin/layer/library_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// QUORVIN_LIBRARY: the library's file, or the folder that holds it; empty when unset.
std::string NamedLibrary() {
  const char* named = std::getenv("QUORVIN_LIBRARY");
  if (named == nullptr || *named == '\0') return "";
  std::error_code error;
  return std::filesystem::is_directory(ToPath(named), error) ? Join(named, kLibraryName) : std::string(named);
}

std::string Folder(const std::string& file) {
  const std::string folder = FromPath(ToPath(file).parent_path());
  return folder.empty() ? "." : folder;
}

#if !defined(_WIN32)
// Whether a folder of LD_LIBRARY_PATH holds the device library's soname: the loader takes that one first.
bool LoaderPathOffersDeviceLibrary() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr) return false;
  std::string folders = path;
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, colon - start);
    if (!folder.empty() && IsRegularFile(Join(folder, kDeviceLibraryName))) return true;
    start = colon + 1;
  }
  return false;
}
#endif

std::string DeviceLibraryLine(bool sim) {
  std::string file, message, error;
  if (sim) {
    if (LoadVirtualInstrument(file, message) == nullptr) return "device library: none (" + message + ")";
  } else {
    LoadInstalledDeviceLibrary(file, error);
  }
  std::string library_file;
  void* library = LoadShippedLibrary(sim, library_file, message);
  std::string shown = library_file;
  if (library != nullptr) {
    const std::string loaded = FileOfSymbol(FindSymbol(library, "ZRUSBCheckConnect"));
    if (!loaded.empty()) shown = loaded;
  }
  if (library == nullptr && !library_file.empty() && library_file != kLibraryName) {
    std::error_code ignored;
    const auto canonical = std::filesystem::canonical(ToPath(library_file), ignored);
    if (!ignored) shown = FromPath(canonical);
  }
  if (shown.empty()) shown = kLibraryName;
  const std::string version = shown == kLibraryName ? "" : FileVersion(shown);  // a bare soname names no file
  const std::string text = "library: " + shown + (version.empty() ? "" : ", version " + version) + "\n";
  if (library == nullptr) return text + "device library: none (" + message + ")";
  std::string device_file;
  void* device = BoundDeviceLibrary(device_file);
  if (sim) device_file = file;  // as found, not where its links lead
  if (device_file.empty()) device_file = kDeviceLibraryName;
  switch (KindOfDeviceLibrary(device)) {
    case DeviceLibraryKind::kVirtual:
      return text + "device library: the virtual instrument, " + device_file;
    case DeviceLibraryKind::kReal:
      return text + "device library: real, " + device_file;
    case DeviceLibraryKind::kNone:
      break;
  }
  return text + "device library: none";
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
  const std::string named = NamedLibrary();
  if (!named.empty()) return {named};
  return {Join(ProgramFolder(), kLibraryName), Join(InstalledLibraryFolder(), kLibraryName), kLibraryName};
}

std::vector<std::string> VirtualDeviceCandidates() {
  std::vector<std::string> candidates;
  const std::string named = NamedLibrary();
  if (!named.empty()) candidates.push_back(Join(Folder(named), kVirtualBesideTool));
  candidates.push_back(Join(ProgramFolder(), kVirtualBesideTool));
  candidates.push_back(Join(Join(InstalledLibraryFolder(), "quorvin"), kVirtualBesideTool));
  return candidates;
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
  if (handle == nullptr) error = WindowsError(GetLastError());
  return handle;
#else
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

DeviceLibraryKind KindOfDeviceLibrary(void* device) {
  if (device == nullptr) return DeviceLibraryKind::kNone;
  // The virtual instrument's own functions, beside the four every device library has.
  for (const char* name : {"VirtualReset", "VirtualMeanings", "VirtualFaultCount", "VirtualSaveState"})
    if (FindSymbol(device, name) == nullptr) return DeviceLibraryKind::kReal;
  return DeviceLibraryKind::kVirtual;
}

void* LoadVirtualInstrument(std::string& file, std::string& message) {
  const std::vector<std::string> candidates = VirtualDeviceCandidates();
  for (const std::string& candidate : candidates) {
    if (!IsRegularFile(candidate)) continue;
    std::string error;
    void* device = LoadFile(candidate, true, error);
    file = candidate;
    if (device == nullptr) {
      message = "cannot load the virtual instrument " + candidate + ": " + error;
      return nullptr;
    }
    if (KindOfDeviceLibrary(device) != DeviceLibraryKind::kVirtual) {
      message = candidate +
                " is not the virtual instrument (it does not export the virtual instrument's "
                "functions, VirtualReset among them)";
      return nullptr;
    }
    return device;
  }
  std::string tried;
  for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
  message = "the virtual instrument is missing: no " + tried;
  return nullptr;
}

void* LoadInstalledDeviceLibrary(std::string& file, std::string& error) {
#if defined(_WIN32)
  // The loader looks in the program's folder first, which is where an installation puts the libraries.
  (void)file;
  (void)error;
  return nullptr;
#else
  const std::string installed = Join(InstalledLibraryFolder(), kDeviceLibraryName);
  if (LoaderPathOffersDeviceLibrary() || !IsRegularFile(installed)) return nullptr;
  file = installed;
  return LoadFile(installed, true, error);
#endif
}

void* LoadDeviceLibrary(std::string& file, std::string& error) {
  void* device = LoadInstalledDeviceLibrary(file, error);
  if (device != nullptr || !file.empty()) return device;
#if defined(_WIN32)
  device = reinterpret_cast<void*>(LoadLibraryW(Widen(kDeviceLibraryName).c_str()));
  if (device == nullptr) error = WindowsError(GetLastError());
#else
  device = dlopen(kDeviceLibraryName, RTLD_NOW | RTLD_GLOBAL);
  if (device == nullptr) error = dlerror();
#endif
  if (device != nullptr) file = FileOfSymbol(FindSymbol(device, "CH375OpenDevice"));
  return device;
}

void* LoadShippedLibrary(bool sim, std::string& file, std::string& message) {
  const std::string named = NamedLibrary();
  const std::string setting = named.empty() ? "; QUORVIN_LIBRARY names the library's file or folder"
                                            : " (named by QUORVIN_LIBRARY, the library's file or folder)";
  const std::string device_hint = sim ? ""
                                      : " (is the device library " + std::string(kDeviceLibraryName) +
                                            " installed? --sim uses the virtual instrument)";
  for (const std::string& candidate : LibraryCandidates()) {
    const bool soname = candidate == kLibraryName && named.empty();
    if (!soname && named.empty() && !IsRegularFile(candidate)) continue;
    std::string error;
    void* library = LoadFile(candidate, false, error);
    file = candidate;
    if (library != nullptr) return library;
    if (!soname && !IsRegularFile(candidate)) {
      message = "cannot load the library " + candidate + ": there is no such file" + setting;
    } else if (soname) {
      // Found nowhere: not beside the tool, not in the installed layout, not where the loader looks.
      message = "cannot load the library " + candidate + ": " + error + " (not beside the tool in " +
                ProgramFolder() + ", nor in " + InstalledLibraryFolder() + ")" + setting;
    } else {
      message = "cannot load the library " + candidate + ": " + error + device_hint +
                (named.empty() ? "" : setting);
    }
    return nullptr;
  }
  message = "cannot load the library " + std::string(kLibraryName) + setting;
  return nullptr;
}

void* BoundDeviceLibrary(std::string& file) {
#if defined(_WIN32)
  void* device = reinterpret_cast<void*>(GetModuleHandleA(kDeviceLibraryName));
#else
  void* device = dlopen(kDeviceLibraryName, RTLD_NOW | RTLD_NOLOAD);
#endif
  if (device != nullptr) file = FileOfSymbol(FindSymbol(device, "CH375OpenDevice"));
  return device;
}

std::string VersionText(bool sim) {
  return std::string("quorvin ") + ToolVersion() + "\n" + DeviceLibraryLine(sim) + "\n";
}

const char* ToolVersion() {
  return QUORVIN_TOOL_VERSION;
}

}  // namespace tool
