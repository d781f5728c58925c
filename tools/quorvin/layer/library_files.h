// Where the tool finds the shipped library and the virtual instrument, and how it loads them.
//
// In this order, the first file that exists wins:
//   beside the tool          the build tree, or a Windows installation (quorvin.exe beside QuorvinDLL.dll)
//   <bin>/<to libdir>/       an installation: <prefix>/bin/quorvin and <prefix>/<libdir>/libquorvin.so.1, the
//                            virtual instrument in <prefix>/<libdir>/quorvin/sim/
//   the soname               libquorvin.so.1 (QuorvinDLL.dll) wherever the system's loader finds it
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
// last candidate of the library is its bare soname.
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
// (Linux). On failure nullptr, with the system's reason in `error`.
void* LoadFile(const std::string& file, bool global, std::string& error);
void* FindSymbol(void* library, const std::string& name);
// The file a loaded library came from, found from one of its symbols; empty when unknown.
std::string FileOfSymbol(void* symbol);
// The version of the library file: its version resource on Windows, the suffix of the file the soname names
// on Linux (libquorvin.so.1.0.0.2 gives 1.0.0.2); empty when unknown.
std::string FileVersion(const std::string& file);

// The --version text: the tool, the shipped library and the device library it loads (with --sim, the
// virtual instrument).
std::string VersionText(bool sim);
// The tool's own version ("1.0.0.2"), the project's.
const char* ToolVersion();

}  // namespace tool
