// The real chain under test: the USB device library (build/<preset>/usb/libquorvindev.so.1) loaded first and
// globally, then the shipped library, which binds to it as it would to an installed one, as the tool does
// for --sim. Both are unloaded again at the end, so that the device library releases everything while the
// test bed still stands.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/loaded_library.h"

namespace emulated {

class Chain {
 public:
  Chain() {
    device_ = dlopen(QUORVIN_USB_DEVICE_FILE, RTLD_NOW | RTLD_GLOBAL);
    if (device_ == nullptr)
      throw std::runtime_error(std::string("cannot load the USB device library: ") + dlerror());
    library_ = std::make_unique<LoadedLibrary>();
  }
  ~Chain() {
    library_.reset();
    dlclose(device_);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  const LoadedLibrary& library() const { return *library_; }
  // A function of the device library itself (the diagnostics).
  void* DeviceFunction(const char* name) const { return dlsym(device_, name); }

 private:
  void* device_ = nullptr;
  std::unique_ptr<LoadedLibrary> library_;
};

}  // namespace emulated
