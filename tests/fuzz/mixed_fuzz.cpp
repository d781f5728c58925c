// One exported function per input, any of the manifest's, with any arguments, against the hostile device: the
// exports themselves, linked in, reaching the device through CH375OpenDevice and its siblings defined below.
// Every buffer the caller passes has exactly its promised size; any pointer may be null; the screenshot goes
// to /dev/null, into a folder, into a missing folder or to an empty name.
#include <cstring>

#include "quorvin.h"
#include "quorvin_manifest.h"
#include "quorvindev.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/command.h"

namespace {

// Global because the exports take no device table; the CH375 functions below forward to it. It
// must be set from Begin before an export is called, and it is replaced for each input.
quorvin::DeviceLibrary device;

// Holds every argument that an export may need, so that one function type serves the whole table.
// The sample buffer is sized in the constructor from the first argument, which therefore must be
// known at construction and not be changed afterwards: 0x12345 gives 0x2345 = 9029 samples in
// 18058 bytes, and 0x10000 gives an empty buffer.
struct Arguments {
  explicit Arguments(uint32_t first) : a(first), samples(2 * (first & 0xFFFFu)) {}
  uint32_t handle = 0, a, b = 0;
  double frequency = 0;
  uint8_t nulls = 0;  // bit i: the i-th pointer argument is null
  const char* file_name = nullptr;
  // Sizes are in bytes: words holds two 32-bit values and counts two 16-bit ones, for the exports
  // that take two pointers.
  SentinelBuffer status{64}, list{16}, settings{10116}, byte{1}, words{8}, counts{4};
  Sentinel<DmmInfo> dmm;
  Sentinel<DeviceInfo> info;
  Sentinel<WaveCalData> wave;
  SentinelBuffer samples;  // exactly count & 0xFFFF samples, count being the first argument

  // Replaces a pointer by null when its bit in nulls is set. With nulls = 2, Word(0) stays valid
  // and Word(1) is null, so either pointer of a pair can be null alone. An accessor's bit must
  // match the position of its pointer among the export's pointer arguments.
  template <typename T>
  T* Pointer(T* pointer, int bit) const {
    return (nulls >> bit) & 1 ? nullptr : pointer;
  }
  uint8_t* Status() { return Pointer(status.data(), 0); }
  uint8_t* List() { return Pointer(list.data(), 0); }
  uint8_t* Settings() { return Pointer(settings.data(), 0); }
  uint8_t* Byte() { return Pointer(byte.data(), 0); }
  uint32_t* Word(int i) { return Pointer(reinterpret_cast<uint32_t*>(words.data()) + i, i); }
  int16_t* Count(int i) { return Pointer(reinterpret_cast<int16_t*>(counts.data()) + i, i); }
  DmmInfo* Dmm() { return Pointer(dmm.get(), 0); }
  DeviceInfo* Info() { return Pointer(info.get(), 0); }
  WaveCalData* Wave() { return Pointer(wave.get(), 0); }
  const uint16_t* Samples() { return Pointer(reinterpret_cast<const uint16_t*>(samples.data()), 0); }
  const char* FileName() { return Pointer(file_name, 0); }
};

struct Export {
  // False where the first argument is not a device handle; the refused-transport check is then
  // skipped, since x.handle never reaches the export.
  bool takes_handle;
  // DDSDownload has 0 here although its samples may be null, so a null sample pointer is not held
  // to this rule.
  int pointers;  // pointer arguments, of which a null one means no device call at all
  int32_t (*call)(Arguments& x);
};

// The lambda captures nothing, so it converts to the plain function pointer in Export. Its
// parameter must be called x, because the table's expressions and the macros below use that name.
#define CALL(expression) [](Arguments& x) -> int32_t { return expression; }
#define H x.handle
// The same 32 bits taken as signed, so negative arguments occur too: 0xFFFFFFFF becomes -1.
#define A static_cast<int32_t>(x.a)
#define B static_cast<int32_t>(x.b)

// An input picks its row by position, so inserting, removing or moving a row changes which export
// a stored input calls. A new row needs the right pointer count, as the null check relies on it.
const Export kExports[] = {
    {false, 1, CALL(ZRGetUSBDeviceList(x.List()))},
    {false, 0, CALL(ZRUSBCheckConnect(x.a))},
    {false, 0, CALL(ZRGetCOMDeviceList(x.a))},
    {false, 0, CALL(ZRNetCheckConnect(x.a, x.b))},
    {false, 0, CALL(ZRSetSyncWork(x.a, x.b))},
    {true, 1, CALL(DSOGetStatus(H, x.Status()))},
    {true, 0, CALL(DSOSetStatus(H, A))},
    {true, 0, CALL(DSOAutoSetup(H))},
    {true, 0, CALL(DSOFactorySetup(H))},
    {true, 0, CALL(DSOSetCHEnable(H, A, B))},
    {true, 0, CALL(DSOSetVOLTDIV(H, A, B))},
    {true, 0, CALL(DSOSetCoupling(H, A, B))},
    {true, 0, CALL(DSOSetProbe(H, A, B))},
    {true, 0, CALL(DSOSetChannelLeverPos(H, A, B))},
    {true, 0, CALL(DSOResetChannel(H, A))},
    {true, 0, CALL(DSOSetInvert(H, A, B))},
    {true, 0, CALL(DSOSetBWLimit(H, A, B))},
    {true, 0, CALL(DSOSetVoltDIVChange(H, A, B))},
    {true, 0, CALL(DSOSetCoarseOrFine(H, A, B))},
    {true, 0, CALL(DSOSetMathOperator(H, A))},
    {true, 0, CALL(DSOSetMathSource(H, A, B))},
    {true, 0, CALL(DSOSetTimeBase(H, A, B))},
    {true, 0, CALL(DSOSetFormat(H, A))},
    {true, 0, CALL(DSOSetHTriggerPos(H, A, B))},
    {true, 0, CALL(DSOSetTriggerMode(H, A))},
    {true, 0, CALL(DSOSetTriggerSweep(H, A))},
    {true, 0, CALL(DSOSetTriggerSource(H, A))},
    {true, 0, CALL(DSOSetTriggerSlope(H, A, B))},
    {true, 0, CALL(DSOSetPulseTriggerCondition(H, A, B))},
    {true, 0, CALL(DSOSetPulseTriggerTime(H, A, B))},
    {true, 0, CALL(DSOSetVTriggerLeverPos(H, A, B))},
    {true, 0, CALL(DSOSetTriggerHFReject(H, A, B))},
    {true, 0, CALL(DSOSetALTTrigType(H, A, B))},
    {true, 0, CALL(DSOSetFFTWindow(H, A))},
    {true, 0, CALL(DSOSetFFTSource(H, A))},
    {true, 0, CALL(DSOSetFFTScale(H, A))},
    {true, 0, CALL(DSOSetTriggerLevel50(H, A))},
    {true, 0, CALL(DMMSetMeasureMode(H, A))},
    {true, 0, CALL(DMMSetVoltACDC(H, A))},
    {true, 0, CALL(DMMSetVoltMode(H, A))},
    {true, 0, CALL(DMMSetVoltRange(H, A))},
    {true, 0, CALL(DMMSetVoltRel(H, A))},
    {true, 0, CALL(DMMSetCurrentACDC(H, A))},
    {true, 0, CALL(DMMSetCurrentMode(H, A))},
    {true, 0, CALL(DMMSetCurrentAmA(H, A))},
    {true, 0, CALL(DMMSetCurrentRange(H, A))},
    {true, 0, CALL(DMMSetCurrentRel(H, A))},
    {true, 0, CALL(DMMSetOHMRel(H, A))},
    {true, 0, CALL(DMMSetOHMMode(H, A))},
    {true, 0, CALL(DMMSetOHMRange(H, A))},
    {true, 0, CALL(DMMSetCapRel(H, A))},
    {true, 0, CALL(DDSSetSyncOut(H, A))},
    {true, 0, CALL(DDSSetPowerOn(H, A))},
    {true, 0, CALL(DMMOpenDMM(H, A))},
    {true, 0, CALL(ZRShutDown(H, A))},
    {true, 0, CALL(ZRShowMenu(H, A))},
    {true, 0, CALL(ZRWriteTDC(H, x.a, x.b))},
    {true, 2, CALL(ZRReadTDC(H, x.Word(0), x.Word(1)))},
    {true, 0, CALL(ZRChangeFunction(H, A))},
    {true, 0, CALL(ZRGetFunction(H))},
    {true, 1, CALL(ZRWriteWaveCalData(H, x.Wave()))},
    {true, 1, CALL(ZRReadWaveCalData(H, x.Wave()))},
    {true, 0, CALL(ZRSetETSUpdate(H, A))},
    {true, 1, CALL(ZRGetETSUpdate(H, x.Byte()))},
    {true, 1, CALL(DMMGetInfo(H, x.Dmm()))},
    {true, 1, CALL(ZRGetDeviceInfo(H, x.Info()))},
    {true, 1, CALL(ZRScreenShoot(H, x.FileName()))},
    {true, 1, CALL(DSOUploadSetting(H, x.Settings()))},
    {true, 2, CALL(DDSSetFrequency(H, x.frequency, x.Count(0), x.Count(1)))},
    {true, 0, CALL(DDSDownload(H, A, x.Samples()))},
};
// Compares the number of rows only: a row entered twice in place of another export would still
// pass.
static_assert(std::size(kExports) == quorvin::manifest::kExports.size(), "every export of the manifest");

#undef CALL
#undef H
#undef A
#undef B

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
