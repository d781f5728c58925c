// Every control export of the shipped library, looked up by its exact export-table name (decorated where the
// Windows table decorates it), called through that pointer and checked byte for byte at the shared fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin_controls.h"
#include "support/fake_fixture.h"
#include "support/loaded_library.h"

namespace {

// Where the read exports put what they read.
struct Outputs {
  // As large as the 64-byte read that each transaction asks for, so even a full reply fits.
  uint8_t status[64];
  uint32_t low, high;
  WaveCalData record;
  uint8_t byte;
};

// Four different bytes, so the 01 02 03 04 that ends the ZRWriteWaveCalData packet proves their
// order as well as their presence. It sits at namespace scope because the captureless lambdas in
// the table take its address.
constexpr WaveCalData kCalRecord = {{1, 2, 3, 4}};

using Call = int32_t (*)(const LoadedLibrary& library, uint32_t handle, Outputs& out);

// One export with its expected packet and results. EXPORT supplies the first two fields from a
// single name, so the name shown in a failure and the function called cannot drift apart.
struct Row {
  const char* name;
  Call call;
  // Twelve bytes written as fake::Hex prints them, since they are compared as text. Rows that read
  // start with A1, the others with A0; the fifth byte differs by command and the last four carry
  // the arguments. For ZRWriteTDC the first argument, 0x1234, lands in the last two bytes as 34
  // 12, after the second, 0x5678, as 78 56.
  const char* packet;
  // 0 for most exports. The two ETS exports report success as 1, and ZRGetFunction returns the
  // first reply byte itself, hence 0x84.
  int32_t acknowledged;      // reply 84 00 00 00
  // Exports that only set something take 85 as a failure: 1, or 0 for ZRSetETSUpdate. For those
  // that read, the same byte is data, so DSOGetStatus, ZRReadTDC and ZRReadWaveCalData still give
  // 0, ZRGetETSUpdate still gives 1, and ZRGetFunction returns 0x85.
  int32_t not_acknowledged;  // reply 85 00 00 00
  // 1 for most exports, 0 for the ETS pair, whose success value is 1, and -1 for ZRGetFunction,
  // which no reply byte can equal.
  int32_t refused;           // transport field 1 or 2
};

// The export's name and a call of it through the pointer that its export-table name gives, with the handle
// first and the remaining arguments after it.
#define EXPORT(function, ...)                                  \
#function, [](const LoadedLibrary& library, uint32_t handle, \
                [[maybe_unused]] Outputs&                      \
                    out) { return QUORVIN_GET(library, function)(handle __VA_OPT__(, ) __VA_ARGS__); }

// Sample arguments carry bits above their fields: sel 0x302 keeps 02, val 0x12345 keeps 45 or 2345, a
// one-byte value 0x1A5 keeps A5.
const Row kRows[] = {
    {EXPORT(DSOGetStatus, out.status), "A1 00 00 00 06 00 00 00 00 00 00 00", 0, 0, 1},
    {EXPORT(DSOSetStatus, 0x1A5), "A0 00 00 00 06 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOAutoSetup), "A0 00 00 00 07 00 00 00 01 00 00 00", 0, 1, 1},
    {EXPORT(DSOFactorySetup), "A0 00 00 00 08 00 00 00 00 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetCHEnable, 0x302, 0x12345), "A0 00 00 00 10 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetVOLTDIV, 0x302, 0x12345), "A0 00 00 00 11 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetCoupling, 0x302, 0x12345), "A0 00 00 00 12 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetProbe, 0x302, 0x12345), "A0 00 00 00 13 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetChannelLeverPos, 0x302, 0x12345), "A0 00 00 00 14 00 00 00 45 23 02 00", 0, 1, 1},
    {EXPORT(DSOResetChannel, 0x302), "A0 00 00 00 14 00 00 00 64 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetInvert, 0x302, 0x12345), "A0 00 00 00 15 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetBWLimit, 0x302, 0x12345), "A0 00 00 00 16 00 00 00 45 00 02 00", 0, 1, 1},
    // val first, sel second: the same word as its siblings from the arguments the other way round.
    {EXPORT(DSOSetVoltDIVChange, 0x12345, 0x302), "A0 00 00 00 17 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetCoarseOrFine, 0x302, 0x12345), "A0 00 00 00 18 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetMathOperator, 0x1A5), "A0 00 00 00 19 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetMathSource, 0x302, 0x1A5), "A0 00 00 00 1B 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetTimeBase, 0x302, 0x12345), "A0 00 00 00 1C 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetFormat, 0x1A5), "A0 00 00 00 1D 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetHTriggerPos, 0x302, 0x12345), "A0 00 00 00 1F 00 00 00 45 23 02 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerMode, 0x1A5), "A0 00 00 00 20 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerSweep, 0x1A5), "A0 00 00 00 21 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerSource, 0x1A5), "A0 00 00 00 22 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerSlope, 0x302, 0x12345), "A0 00 00 00 23 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetPulseTriggerCondition, 0x302, 0x12345), "A0 00 00 00 25 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetPulseTriggerTime, 0x301, 0x12345), "A0 00 00 00 26 00 00 00 45 23 01 80", 0, 1, 1},
    {EXPORT(DSOSetVTriggerLeverPos, 0x302, 0x12345), "A0 00 00 00 27 00 00 00 45 23 02 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerHFReject, 0x302, 0x12345), "A0 00 00 00 28 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetALTTrigType, 0x302, 0x12345), "A0 00 00 00 29 00 00 00 45 00 02 00", 0, 1, 1},
    {EXPORT(DSOSetFFTWindow, 0x1A5), "A0 00 00 00 3F 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetFFTSource, 0x1A5), "A0 00 00 00 40 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetFFTScale, 0x1A5), "A0 00 00 00 41 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DSOSetTriggerLevel50, 0x1A5), "A0 00 00 00 43 00 00 00 A5 00 00 00", 0, 1, 1},

    {EXPORT(DMMSetMeasureMode, 0x1A5), "A0 00 00 00 2C 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetVoltACDC, 0x1A5), "A0 00 00 00 2D 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetVoltMode, 0x1A5), "A0 00 00 00 2E 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetVoltRange, 0x1A5), "A0 00 00 00 2F 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetVoltRel, 0x1A5), "A0 00 00 00 30 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCurrentACDC, 0x1A5), "A0 00 00 00 31 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCurrentMode, 0x1A5), "A0 00 00 00 32 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCurrentAmA, 0x1A5), "A0 00 00 00 33 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCurrentRange, 0x1A5), "A0 00 00 00 34 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCurrentRel, 0x1A5), "A0 00 00 00 35 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetOHMRel, 0x1A5), "A0 00 00 00 36 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetOHMMode, 0x1A5), "A0 00 00 00 37 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetOHMRange, 0x1A5), "A0 00 00 00 38 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMSetCapRel, 0x1A5), "A0 00 00 00 39 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DDSSetSyncOut, 0x1A5), "A0 00 00 00 3A 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DDSSetPowerOn, 0x1A5), "A0 00 00 00 3B 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(DMMOpenDMM, 0x1A5), "A0 00 00 00 3E 00 00 00 A5 00 00 00", 0, 1, 1},

    {EXPORT(ZRShutDown, 0x101), "A0 00 00 00 04 00 00 00 0A 00 00 00", 0, 1, 1},
    {EXPORT(ZRShowMenu, 0x1A5), "A0 00 00 00 0A 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(ZRWriteTDC, 0x1234, 0x5678), "A0 00 00 00 2B 00 00 00 78 56 34 12", 0, 1, 1},
    {EXPORT(ZRReadTDC, &out.low, &out.high), "A1 00 00 00 2B 00 00 00 00 00 00 00", 0, 0, 1},
    {EXPORT(ZRChangeFunction, 0x1A5), "A0 00 00 00 3D 00 00 00 A5 00 00 00", 0, 1, 1},
    {EXPORT(ZRGetFunction), "A1 00 00 00 3D 00 00 00 00 00 00 00", 0x84, 0x85, -1},
    {EXPORT(ZRWriteWaveCalData, &kCalRecord), "A0 00 00 00 44 00 00 00 01 02 03 04", 0, 1, 1},
    {EXPORT(ZRReadWaveCalData, &out.record), "A1 00 00 00 44 00 00 00 00 00 00 00", 0, 0, 1},
    {EXPORT(ZRSetETSUpdate, 0x1A5), "A0 00 00 00 49 00 00 00 A5 00 00 00", 1, 0, 0},
    {EXPORT(ZRGetETSUpdate, &out.byte), "A1 00 00 00 49 00 00 00 0A 00 00 00", 1, 1, 0},
};

// Every control of the table of the control exports (exports/controls.txt) has one row above, its packet
// written out byte for byte: a control added to the table fails here until its bytes are checked.
TEST(CommandExportsTable, HoldsEveryControlOfTheTableOnce) {
  std::map<std::string_view, int> rows;
  for (const Row& row : kRows) ++rows[row.name];
  for (const quorvin::controls::Control& control : quorvin::controls::kControls)
    EXPECT_EQ(rows[control.name], 1) << control.name << " has no byte-level row of its own";
}

// Runs the rows of the table through one loaded library. CallWithReply makes the checks that do
// not depend on the reply and hands back the result, which the test compares with the field for
// that reply.
class CommandExportsTest : public FakeDeviceTest {
 protected:
  // Transport field 3, device index 2: a USB handle that is not simply the index.
  static constexpr uint32_t kHandle = 0x00030002;

  LoadedLibrary library;
  // Shared by all rows and not cleared between calls. The table test looks only at results and
  // packets; what lands in the outputs is checked in ReadExportsFillTheirOutputs.
  Outputs out{};

  // The result of one call with `reply` queued; the trace and the packet must be those of one transaction.
  int32_t CallWithReply(const Row& row, const std::vector<uint8_t>& reply) {
    // Clears the calls recorded for the previous row, so that the trace and the first write below
    // belong to this call.
    FakeReset();
    // Queued at index 2, the low 16 bits of 0x00030002. An export that passed the whole handle on,
    // or used its upper half, would open another device and fail the trace check.
    fake::QueueReply(2, reply);
    const int32_t result = row.call(library, kHandle, out);
    // Exactly one command and one read, with the device closed again, whether the reply is 84 or
    // 85. A rejected command is therefore not sent a second time.
    EXPECT_EQ(fake::Trace(), "open 2, write 2 12, read 2 64, close 2");
    const std::vector<std::vector<uint8_t>> writes = fake::Writes();
    // If nothing was written, the comparison fails against an empty string instead of reading the
    // front of an empty vector.
    EXPECT_EQ(writes.empty() ? "" : fake::Hex(writes.front()), row.packet);
    EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
    return result;
  }
};

TEST_F(CommandExportsTest, EveryExportSendsItsPacketAndGivesItsResult) {
  for (const Row& row : kRows) {
    // Names the export in each failure, which matters because all rows share the checks inside
    // CallWithReply.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CallWithReply(row, Bytes({0x84, 0, 0, 0})), row.acknowledged);
    EXPECT_EQ(CallWithReply(row, Bytes({0x85, 0, 0, 0})), row.not_acknowledged);
    // Transport field 1 and then 2, both with device index 0. No reply is queued, because the call
    // must give up before it reaches the device.
    for (uint32_t refused : {0x00010000u, 0x00020000u}) {
      FakeReset();
      EXPECT_EQ(row.call(library, refused, out), row.refused) << std::hex << refused;
      EXPECT_EQ(fake::Calls().size(), 0u) << "a refused transport reaches no device function";
    }
  }
}

// The read exports hand each output to the right place: a distinct reply shows a swapped or misrouted
// pointer.
TEST_F(CommandExportsTest, ReadExportsFillTheirOutputs) {
  // Five different bytes, one more than the four-byte outputs use. The fifth shows that
  // DSOGetStatus passes on more than the first word.
  const std::vector<uint8_t> reply = Bytes({0x78, 0x56, 0x34, 0x12, 0x9A});
  auto get_status = QUORVIN_GET(library, DSOGetStatus);
  auto read_tdc = QUORVIN_GET(library, ZRReadTDC);
  auto read_cal = QUORVIN_GET(library, ZRReadWaveCalData);
  auto get_function = QUORVIN_GET(library, ZRGetFunction);
  auto get_ets = QUORVIN_GET(library, ZRGetETSUpdate);

  uint8_t status[64];
  // The EE filler marks where copying stops. Five bytes arrived, so the sixth must still be EE:
  // the status export copies what the device sent and does not pad it with zeros.
  std::fill(std::begin(status), std::end(status), 0xEE);
  fake::QueueReply(0, reply);
  EXPECT_EQ(get_status(0, status), 0);
  EXPECT_EQ(fake::Hex({status, status + 6}), "78 56 34 12 9A EE");

  uint32_t low = 0, high = 0;
  // Each call uses up one reply, so another is queued before the next export. The first four
  // bytes, lowest first, form 0x12345678, which splits into 0x5678 for low and 0x1234 for high.
  fake::QueueReply(0, reply);
  EXPECT_EQ(read_tdc(0, &low, &high), 0);
  EXPECT_EQ(low, 0x5678u);
  EXPECT_EQ(high, 0x1234u);

  WaveCalData record{};
  fake::QueueReply(0, reply);
  EXPECT_EQ(read_cal(0, &record), 0);
  EXPECT_EQ(record.element[0], 0x78u);
  EXPECT_EQ(record.element[1], 0x56u);
  EXPECT_EQ(record.element[2], 0x34u);
  EXPECT_EQ(record.element[3], 0x12u);

  fake::QueueReply(0, reply);
  // The first reply byte comes back as the result, so there is no separate success value to check.
  EXPECT_EQ(get_function(0), 0x78);

  uint8_t byte = 0;
  fake::QueueReply(0, reply);
  // Here 1 means success, unlike the 0 of the other exports in this test that fill a pointer.
  EXPECT_EQ(get_ets(0, &byte), 1);
  EXPECT_EQ(byte, 0x78);
}

}  // namespace
