// On Windows the four functions are named here through the import library's thunks rather than through
// __declspec(dllimport), whose addresses are known only once the loader has run: the thunk addresses make the
// table a link-time constant. (The macro only drops the dllimport from the declarations; it comes first,
// since transport/device_library.h includes the header too.)
#define QUORVINDEV_BUILDING_LIBRARY
#include "exports/imported_device.h"
#include "quorvindev.h"

namespace quorvin {

constinit const DeviceLibrary kImportedDevice = {&CH375OpenDevice, &CH375CloseDevice, &CH375WriteData,
                                                 &CH375ReadData};

}  // namespace quorvin
