// Where the tool finds the shipped library and the device libraries, how it loads them, and what a loaded
// device library is.
//
// The shipped library: QUORVIN_LIBRARY when it is set (the library's file, or the folder that holds it), and
// nothing else then; otherwise, in this order, the first file that exists wins:
//   beside the tool          the build tree, or a Windows installation (quorvin.exe beside QuorvinDLL.dll)
//   <bin>/<to libdir>/       an installation: <prefix>/bin/quorvin and <prefix>/<libdir>/libquorvin.so.1
//   the soname               libquorvin.so.1 (QuorvinDLL.dll) wherever the system's loader finds it
// The virtual instrument (--sim): sim/ beside the library QUORVIN_LIBRARY names, then sim/ beside the tool,
// then <prefix>/<libdir>/quorvin/sim/. The real device library: the loader's, except that an installed tool
// takes the one installed beside it (<prefix>/<libdir>/libquorvindev.so.1) whatever the prefix, unless
// LD_LIBRARY_PATH offers one.
//
// A device library is the virtual instrument when it exports the virtual instrument's functions, wherever it
// was found (sim/, PATH, LD_LIBRARY_PATH); any other is a real instrument's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tool {

// A UTF-8 name as a path and back (on Windows through UTF-16, elsewhere unchanged).
std::filesystem::path ToPath(const std::string& name);
std::string FromPath(const std::filesystem::path& path);

// The folder of the running program.
std::string ProgramFolder();

// The files to try for the shipped library, and for the virtual instrument's device library, in order; the
// last candidate of the library is its bare soname, unless QUORVIN_LIBRARY names the one file to try.
std::vector<std::string> LibraryCandidates();
std::vector<std::string> VirtualDeviceCandidates();

// The shipped library's and the device library's file names, as the loader looks for them.
const char* LibraryName();
const char* DeviceLibraryName();

bool IsRegularFile(const std::string& file);

// Why the ELF file `file` cannot be loaded whole: it is shorter than its headers say (a half-finished copy);
// empty when it is whole, not ELF, or cannot be read (the loader then gives its own reason).
std::string CutShort(const std::string& file);

// dlopen / LoadLibrary, after CutShort; `global` makes the symbols available to libraries loaded later
// (Linux). On failure nullptr, with the system's reason in `error` (on Windows its message text).
void* LoadFile(const std::string& file, bool global, std::string& error);
void* FindSymbol(void* library, const std::string& name);
// The file a loaded library came from, found from one of its symbols; empty when unknown.
std::string FileOfSymbol(void* symbol);
// The version of the library file: its version resource on Windows, the suffix of the file the soname names
// on Linux (libquorvin.so.1.0.0.2 gives 1.0.0.2); empty when unknown.
std::string FileVersion(const std::string& file);

// Which device library the shipped library runs on.
enum class DeviceLibraryKind { kNone, kReal, kVirtual };
// What the loaded device library `device` is, by what it exports.
DeviceLibraryKind KindOfDeviceLibrary(void* device);

// The virtual instrument, loaded globally from the first candidate that exists (so that the shipped library,
// loaded next, binds to it); nullptr with the reason in `message` when it is missing, does not load or is not
// the virtual instrument.
void* LoadVirtualInstrument(std::string& file, std::string& message);
// Without --sim, before the shipped library: the real device library an installed tool takes from beside it
// (see above), loaded globally; nullptr when the loader is left to find one, or when that file does not load
// (`error` then says why).
void* LoadInstalledDeviceLibrary(std::string& file, std::string& error);
// The device library a run without --sim binds to, loaded as the shipped library would find it (the installed
// one, else the loader's); nullptr with the system's reason in `error` when there is none. `file`: the file
// it came from.
void* LoadDeviceLibrary(std::string& file, std::string& error);
// The shipped library from the first candidate that loads; nullptr with the whole message in `message` (the
// candidates, the system's reason, and what to set). `sim`: the virtual instrument is loaded already.
void* LoadShippedLibrary(bool sim, std::string& file, std::string& message);
// The device library the loaded shipped library is bound to (null when none is loaded yet), and its file.
void* BoundDeviceLibrary(std::string& file);

// The --version text: the tool, the shipped library and the device library it loads (with --sim, the
// virtual instrument).
std::string VersionText(bool sim);
// The tool's own version ("1.0.0.2"), the project's.
const char* ToolVersion();

}  // namespace tool
