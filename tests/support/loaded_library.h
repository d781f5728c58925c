// Loads the shipped library as a user does (dlopen / LoadLibrary) and looks exports up by their exact names.
//
// The test programs that use this link the shared fake device library, so the library binds to it: the loader
// matches the library's need for libquorvindev.so.1 / QuorvinDev.DLL with the one already in the process.
#pragma once

#include <stdexcept>
#include <string>

#include "quorvin.h"
#include "quorvin_manifest.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The shipped library's file. On Windows the test programs and the fake QuorvinDev.DLL live in bin/fake/, one
// folder below the shipped DLL, so that nothing else in bin/ (the tool) ever binds to the fake.
inline std::string LibraryFile() {
#if defined(_WIN32)
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path);
  folder.erase(folder.find_last_of("\\/"));
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + "QuorvinDLL.dll";
#else
  return QUORVIN_LIBRARY_FILE;
#endif
}

class LoadedLibrary {
 public:
  LoadedLibrary() {
#if defined(_WIN32)
    handle_ = LoadLibraryA(LibraryFile().c_str());
#else
    handle_ = dlopen(LibraryFile().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (handle_ == nullptr) throw std::runtime_error("cannot load the library");
  }
  ~LoadedLibrary() {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // The address exported under exactly `name`, or null.
  void* Address(const std::string& name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
#else
    return dlsym(handle_, name.c_str());
#endif
  }

  // The export as the function type the public header declares, e.g. Get<decltype(&DSOSetVOLTDIV)>(...).
  template <typename Function>
  Function Get(const std::string& name) const {
    void* address = Address(name);
    if (address == nullptr) throw std::runtime_error("no export named " + name);
    return reinterpret_cast<Function>(address);
  }

 private:
  void* handle_ = nullptr;
};

// Looks up an export by the name the export table gives it on this platform (the manifest's, decorated where
// the Windows table decorates it), typed by the header's declaration. A name the manifest does not hold fails
// to build.
#define QUORVIN_GET(library, function)  \
  (library).Get<decltype(&::function)>( \
      std::string(quorvin::manifest::ExportTableName(quorvin::manifest::Find(#function))))
