// One exported function per input, any of the manifest's, with any arguments, against the hostile device: the
// exports themselves, linked in, reaching the device through CH375OpenDevice and its siblings defined below.
// Every buffer the caller passes has exactly its promised size; any pointer may be null; the screenshot goes
// to /dev/null, into a folder, into a missing folder or to an empty name.
#include <cstring>
#include <string_view>
#include <type_traits>

#include "quorvin.h"
#include "quorvindev.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/command.h"

namespace {

// Global because the exports take no device table; the CH375 functions below forward to it. It
// must be set from Begin before an export is called, and it is replaced for each input.
quorvin::DeviceLibrary device;

struct Arguments {
  explicit Arguments(uint32_t first) : a(first), samples(2 * (first & 0xFFFFu)) {}
  uint32_t handle = 0, a, b = 0;
  double frequency = 0;
  uint8_t nulls = 0;  // bit i: the i-th pointer argument is null
  const char* file_name = nullptr;
  SentinelBuffer list{QUORVIN_DEVICE_LIST_SIZE}, status{QUORVIN_STATUS_SIZE}, settings{QUORVIN_SETTINGS_SIZE},
      byte{1}, words{8}, counts{4};
  Sentinel<DmmInfo> dmm;
  Sentinel<DeviceInfo> info;
  Sentinel<WaveCalData> wave;
  SentinelBuffer samples;  // exactly count & 0xFFFF samples, count being the first argument

  template <typename T>
  T* Pointer(T* pointer, int bit) const {
    return (nulls >> bit) & 1 ? nullptr : pointer;
  }
  // The k-th integer argument after the handle: the input's two words, then each with its halves exchanged.
  uint32_t Integer(int k) const {
    const uint32_t word = k % 2 == 0 ? a : b;
    return k < 2 ? word : word >> 16 | word << 16;
  }
  template <typename P>
  P Memory(int bit) {
    using T = std::remove_const_t<std::remove_pointer_t<P>>;
    if constexpr (std::is_same_v<T, uint32_t>) {
      return Pointer(reinterpret_cast<uint32_t*>(words.data()) + bit, bit);
    } else if constexpr (std::is_same_v<T, int16_t>) {
      return Pointer(reinterpret_cast<int16_t*>(counts.data()) + bit, bit);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      return Pointer(reinterpret_cast<const uint16_t*>(samples.data()), bit);
    } else if constexpr (std::is_same_v<T, char>) {
      return Pointer(file_name, bit);
    } else if constexpr (std::is_same_v<T, DmmInfo>) {
      return Pointer(dmm.get(), bit);
    } else if constexpr (std::is_same_v<T, DeviceInfo>) {
      return Pointer(info.get(), bit);
    } else {
      static_assert(std::is_same_v<T, WaveCalData>, "an export takes memory the mixed target has none of");
      return Pointer(wave.get(), bit);
    }
  }
};

// Not constexpr: an export with a uint8_t* argument that BufferOf does not know does not build.
void NoBufferForThisExport() {}

// The buffer for each export's uint8_t* argument: exactly the bytes it promises to fill.
consteval SentinelBuffer Arguments::*BufferOf(std::string_view name) {
  if (name == "ZRGetUSBDeviceList") return &Arguments::list;
  if (name == "DSOGetStatus") return &Arguments::status;
  if (name == "DSOUploadSetting") return &Arguments::settings;
  if (name == "ZRGetETSUpdate") return &Arguments::byte;
  NoBufferForThisExport();
  return nullptr;
}

struct Export {
  // False where the first argument is not a device handle; the refused-transport check is then
  // skipped, since x.handle never reaches the export.
  bool takes_handle;
  // DDSDownload has 0 here although its samples may be null, so a null sample pointer is not held
  // to this rule.
  int pointers;  // pointer arguments, of which a null one means no device call at all
  int32_t (*call)(Arguments& x);
};

// The pointer arguments of which a null one means no device call: all of them but DDSDownload's samples,
// which may be null with a count of zero (an empty download is announced all the same).
consteval int NullMeansNoCall(std::string_view name, int pointers) {
  return name == "DDSDownload" ? 0 : pointers;
}

// Every export of the manifest, in its order, with its arguments made up by kind (quorvin_export_calls.inc,
// generated from exports/exports.txt): a new export has its row without anyone writing it.
#define QUORVIN_EXPORT_CALL(name, takes_handle, pointers, arguments) \
  {takes_handle, NullMeansNoCall(#name, pointers), [](Arguments& x) -> int32_t { return name arguments; }},
#define QUORVIN_HANDLE x.handle
#define QUORVIN_INTEGER(type, k) static_cast<type>(x.Integer(k))
#define QUORVIN_REAL(k) x.frequency
#define QUORVIN_BYTES(name, k) x.Pointer((x.*BufferOf(#name)).data(), k)
#define QUORVIN_MEMORY(type, k) x.Memory<type>(k)

const Export kExports[] = {
#include "quorvin_export_calls.inc"
};

#undef QUORVIN_EXPORT_CALL
#undef QUORVIN_HANDLE
#undef QUORVIN_INTEGER
#undef QUORVIN_REAL
#undef QUORVIN_BYTES
#undef QUORVIN_MEMORY

// One byte of the input picks the name, whichever export is chosen, so the bytes that follow keep
// their place.
const char* const kFileNames[] = {"/dev/null", "/tmp", "/nonexistent-quorvin-folder/screen.bmp", ""};

}  // namespace

// The device library the exports import, bound to the hostile device of the current input.
extern "C" {
// The table is read at the time of the call, so each run reaches the device that Begin bound for
// it.
uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  return device.open(index);
}
void QUORVIN_CALL CH375CloseDevice(uint32_t index) {
  device.close(index);
}
int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count) {
  return device.write(index, data, count);
}
int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count) {
  return device.read(index, buffer, count);
}
}

// Takes 23 bytes of parameters first: export 1, nulls 1, handle 4, first argument 4, second
// argument 4, frequency 8, file name 1. What is left drives the device. All are read for every
// export, used or not, so the device's part starts at the same offset; changing the order or a
// width gives stored inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  // A single byte reaches every row only while the table has at most 256 of them.
  const Export& chosen = kExports[input.Byte() % std::size(kExports)];
  const uint8_t nulls = input.Byte();
  const uint32_t handle = input.Word32();
  Arguments x(input.Word32());
  x.nulls = nulls;
  x.handle = handle;
  x.b = input.Word32();
  const uint64_t bits = input.Word64();
  // Copies raw bits, so infinities, not-a-number and subnormal values occur as well.
  std::memcpy(&x.frequency, &bits, sizeof x.frequency);
  x.file_name = kFileNames[input.Byte() % std::size(kFileNames)];

  // Must come after the last parameter is read, since the device goes on reading from the same
  // input.
  device = hostile::Begin(input);
  // The result is ignored, because success and failure are both valid answers here; what is
  // checked is the effect on the device and on the caller's memory.
  chosen.call(x);
  const uint32_t calls = hostile::Finish();
  if (chosen.takes_handle && quorvin::IsRefusedTransport(x.handle))
    HOSTILE_CHECK(calls == 0, "a refused transport called the device");
  // The mask keeps the bits of the pointers that the export really has: two pointers give 3, one
  // gives 1, none gives 0, which switches the check off. With one pointer, nulls = 2 therefore
  // demands nothing.
  if ((x.nulls & ((1 << chosen.pointers) - 1)) != 0)
    HOSTILE_CHECK(calls == 0, "a null pointer called the device");
  // Checked after every export, not just the download, as none may write to the samples.
  HOSTILE_CHECK(x.samples.Untouched(), "the samples were changed");
  return 0;
}
