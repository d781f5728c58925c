// The command catalogue in-process against the fake device library: how arguments are cut and packed into the
// value word, and what the read exports make of short, empty and failed replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/catalogue.h"
#include "support/fake_fixture.h"

namespace quorvin {
namespace {

// Runs the command functions against a scripted fake device and checks the exact bytes sent, the
// sequence of device calls and what is left in the caller's outputs. In the table tests a case
// resets the fake, queues a reply or a fault where it needs one, makes a call and then reads the
// fake's log, so the order of these steps matters: they share the fake's queue and log. The layout
// test stands apart; it needs no device and compares the packing with a copy made bit by bit.
class CatalogueTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

// ---- Packing ----------------------------------------------------------------------------------------------

TEST_F(CatalogueTest, ArgumentsAreCutAndPackedIntoTheValueWord) {
  // The lambdas must convert to a plain function pointer, so they capture nothing: the device
  // comes in as a parameter and the arguments under test are literals inside the lambda.
  struct Case {
    const char* what;
    Outcome (*send)(const DeviceLibrary& device);
    // Twelve bytes in hexadecimal. Byte 4 varies with the command and the last four bytes are the
    // value word, low byte first: volts/div 1, 5 packs to 0x00010005 and so ends in 05 00 01 00.
    const char* packet;
  };
  const Case cases[] = {
      {"volts/div 1, 5",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetVOLTDIV"), 1, 5); },
       "A0 00 00 00 11 00 00 00 05 00 01 00"},
      {"volts/div cuts both fields",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetVOLTDIV"), 0x101, 0x1FF); },
       "A0 00 00 00 11 00 00 00 FF 00 01 00"},
      {"negative arguments give their low bits",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetVOLTDIV"), -2, -1); },
       "A0 00 00 00 11 00 00 00 FF 00 FE 00"},
      {"lever position keeps 16 bits of val",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetChannelLeverPos"), 2, 0x12345); },
       "A0 00 00 00 14 00 00 00 45 23 02 00"},
      {"reset channel is lever position 100", [](const DeviceLibrary& d) { return ResetChannel(d, 0, 1); },
       "A0 00 00 00 14 00 00 00 64 00 01 00"},
      {"pulse time: bit 0 of sel is bit 31",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetPulseTriggerTime"), 1, 1000); },
       "A0 00 00 00 26 00 00 00 E8 03 00 80"},
      {"pulse time: even sel, bit 31 of val cut",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetPulseTriggerTime"), 2, -1); },
       "A0 00 00 00 26 00 00 00 FF FF FF 7F"},
      {"pulse time: odd sel restores bit 31",
       [](const DeviceLibrary& d) {
         // INT32_MIN + 5 is 0x80000005. Packing keeps the low 31 bits of val, which leaves 5, and
         // bit 0 of sel 3 then sets bit 31, so the word is 0x80000005 again. With an even sel the
         // top bit would stay clear.
         return SetControl(d, 0, Control("DSOSetPulseTriggerTime"), 3, INT32_MIN + 5);
       },
       "A0 00 00 00 26 00 00 00 05 00 00 80"},
      {"math source sel 0", [](const DeviceLibrary& d) { return SetMathSource(d, 0, 0, 3); },
       "A0 00 00 00 1A 00 00 00 03 00 00 00"},
      {"math source sel 1", [](const DeviceLibrary& d) { return SetMathSource(d, 0, 1, 3); },
       "A0 00 00 00 1B 00 00 00 03 00 00 00"},
      {"math source sel 7", [](const DeviceLibrary& d) { return SetMathSource(d, 0, 7, 3); },
       "A0 00 00 00 1B 00 00 00 03 00 00 00"},
      {"math source: only the low byte of sel decides",
       [](const DeviceLibrary& d) { return SetMathSource(d, 0, 0x100, 3); },
       "A0 00 00 00 1A 00 00 00 03 00 00 00"},
      {"math source cuts val to a byte", [](const DeviceLibrary& d) { return SetMathSource(d, 0, 0, 0x1FF); },
       "A0 00 00 00 1A 00 00 00 FF 00 00 00"},
      {"status keeps one byte",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DSOSetStatus"), 0x1234); },
       "A0 00 00 00 06 00 00 00 34 00 00 00"},
      {"volt range 0x103",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DMMSetVoltRange"), 0x103); },
       "A0 00 00 00 2F 00 00 00 03 00 00 00"},
      {"volt range -1",
       [](const DeviceLibrary& d) { return SetControl(d, 0, Control("DMMSetVoltRange"), -1); },
       "A0 00 00 00 2F 00 00 00 FF 00 00 00"},
      {"shut down 1", [](const DeviceLibrary& d) { return ShutDown(d, 0, 1); },
       "A0 00 00 00 04 00 00 00 0A 00 00 00"},
      {"shut down 0", [](const DeviceLibrary& d) { return ShutDown(d, 0, 0); },
       "A0 00 00 00 05 00 00 00 0A 00 00 00"},
      {"shut down 2", [](const DeviceLibrary& d) { return ShutDown(d, 0, 2); },
       "A0 00 00 00 05 00 00 00 0A 00 00 00"},
      {"shut down 0x101", [](const DeviceLibrary& d) { return ShutDown(d, 0, 0x101); },
       "A0 00 00 00 04 00 00 00 0A 00 00 00"},
      {"shut down -255 (low byte 01)", [](const DeviceLibrary& d) { return ShutDown(d, 0, -255); },
       "A0 00 00 00 04 00 00 00 0A 00 00 00"},
      {"TDC halves", [](const DeviceLibrary& d) { return WriteTdc(d, 0, 0x1234, 0x5678); },
       "A0 00 00 00 2B 00 00 00 78 56 34 12"},
      {"TDC: upper bits of low merge into the upper half",
       [](const DeviceLibrary& d) { return WriteTdc(d, 0, 0x0001, 0x00020003); },
       "A0 00 00 00 2B 00 00 00 03 00 03 00"},
      {"TDC: high keeps 16 bits", [](const DeviceLibrary& d) { return WriteTdc(d, 0, 0x12345, 0x6789); },
       "A0 00 00 00 2B 00 00 00 89 67 45 23"},
      {"wave calibration 1 2 3 4",
       [](const DeviceLibrary& d) {
         // The elements are summed, each shifted eight bits further than the one before: 1 + 0x200
         // + 0x30000 + 0x4000000 = 0x04030201, sent low byte first.
         const WaveCalData record{{1, 2, 3, 4}};
         return WriteWaveCalData(d, 0, &record);
       },
       "A0 00 00 00 44 00 00 00 01 02 03 04"},
      {"wave calibration: element 0 carries into byte 1",
       [](const DeviceLibrary& d) {
         // Elements are not cut to a byte before the sum, so the ninth bit of 0x1FF lands in byte
         // 1.
         const WaveCalData record{{0x1FF, 0, 0, 0}};
         return WriteWaveCalData(d, 0, &record);
       },
       "A0 00 00 00 44 00 00 00 FF 01 00 00"},
      {"wave calibration: carries ripple",
       [](const DeviceLibrary& d) {
         // Tells adding from OR-ing: 0x100 + 0xFF00 is 0x10000, which puts 01 in byte 2, while OR
         // would give 0xFF00.
         const WaveCalData record{{0x100, 0xFF, 0, 0}};
         return WriteWaveCalData(d, 0, &record);
       },
       "A0 00 00 00 44 00 00 00 00 00 01 00"},
      {"wave calibration: bits past bit 31 are lost",
       [](const DeviceLibrary& d) {
         // 0x1FF shifted by 24 needs 33 bits; the top one falls off and 0xFF000000 remains.
         const WaveCalData record{{0, 0, 0, 0x1FF}};
         return WriteWaveCalData(d, 0, &record);
       },
       "A0 00 00 00 44 00 00 00 00 00 00 FF"},
      {"wave calibration: the sum wraps",
       [](const DeviceLibrary& d) {
         // 0xFFFFFFFF + 0x100 is 0x1000000FF, and modulo 2^32 that leaves 0xFF.
         const WaveCalData record{{0xFFFFFFFF, 1, 0, 0}};
         return WriteWaveCalData(d, 0, &record);
       },
       "A0 00 00 00 44 00 00 00 FF 00 00 00"},
      {"ETS update keeps one byte", [](const DeviceLibrary& d) { return SetEtsUpdate(d, 0, 0x1FF); },
       "A0 00 00 00 49 00 00 00 FF 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log of the case before, so that the trace and the write at index 0 below belong
    // to this case alone.
    FakeReset();
    EXPECT_TRUE(c.send(device)) << "the fake acknowledges every command";
    // The whole exchange is pinned: one 12-byte write, one read of up to 64 bytes, and a close at
    // the end. An extra retry or a missing close would change the text.
    EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 64, close 0");
    // Fatal on purpose, because the next line indexes the first write and must not run when there
    // is none.
    ASSERT_EQ(fake::Writes().size(), 1u);
    EXPECT_EQ(fake::Hex(fake::Writes()[0]), c.packet);
  }
}

// Each layout against a bit-by-bit transcription of its field list, over generated arguments.
TEST(LayoutTest, PackValueCopiesExactlyTheNamedFields) {
  // One run of `width` bits, copied from bit `from_bit` of sel or val to bit `to_bit` of the
  // result.
  struct Field {
    bool from_sel;
    int from_bit, to_bit, width;
  };
  struct Case {
    Layout layout;
    std::vector<Field> fields;
  };
  // The fields of a layout do not overlap, so their order in the list does not matter. Bits that
  // no field covers, such as bits 24 to 31 of kPair8x8, must come out as zero.
  const Case cases[] = {
      {Layout::kOneByte, {{false, 0, 0, 8}}},
      {Layout::kPair8x8, {{true, 0, 16, 8}, {false, 0, 0, 8}}},
      {Layout::kPair8x16, {{true, 0, 16, 8}, {false, 0, 0, 16}}},
      {Layout::kFlagAnd31, {{true, 0, 31, 1}, {false, 0, 0, 31}}},
  };
  // A fixed start value gives the same arguments on every run, so a failure can be repeated.
  uint32_t state = 12345;
  // Steps the state and returns it in one expression; the unsigned arithmetic wraps modulo 2^32 by
  // design.
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    for (int i = 0; i < 2000; ++i) {
      const uint32_t sel = next(), val = next();
      // Starting from zero and only setting bits makes a stray bit in the packed word show up as a
      // mismatch.
      uint32_t expected = 0;
      for (const Field& field : c.fields)
        for (int b = 0; b < field.width; ++b)
          if (((field.from_sel ? sel : val) >> (field.from_bit + b)) & 1u)
            expected |= 1u << (field.to_bit + b);
      ASSERT_EQ(PackValue(c.layout, sel, val), expected) << std::hex << sel << " " << val;
    }
  }
  // For the constant layout the last argument is the result. With all bits of sel and val set, a
  // leak from either would change the 10.
  EXPECT_EQ(PackValue(Layout::kConstant, 0xFFFFFFFF, 0xFFFFFFFF, 10), 10u);
}

// ---- Reading ----------------------------------------------------------------------------------------------

constexpr uint32_t kUntouched = 0xEEEEEEEE;

// "ok" or "failed", then the words in hexadecimal.
std::string Words(bool done, std::initializer_list<uint32_t> words) {
  std::string text = done ? "ok" : "failed";
  for (uint32_t word : words) {
    // Room for a space, eight hexadecimal digits and the terminator, which is ten characters at
    // the most.
    char item[12];
    std::snprintf(item, sizeof item, " %X", static_cast<unsigned>(word));
    text += item;
  }
  return text;
}

// What each read export gives and leaves in its outputs (pre-filled with EE) for each outcome of its one
// transaction. Outputs read "ok values..." or "failed values...": the first five status bytes, the TDC halves
// low then high, the four calibration elements, the ETS byte.
TEST_F(CatalogueTest, ReadsOfShortEmptyAndFailedReplies) {
  // One row describes one device behaviour and what six different calls make of it. The script is
  // a function rather than data because it has to be run again before each of those calls.
  struct Case {
    const char* what;
    DeviceHandle handle;
    void (*script)();
    const char *status, *tdc, *cal;
    int32_t function;  // the byte, or -1 for none
    const char* ets_get;
    // True only for the row whose reply starts with 84 and whose read succeeds: a completed
    // exchange with another first byte, or with none, still counts as failure for a set command.
    bool ets_set;
  };
  const Case cases[] = {
      {"four-byte reply", 0,
       [] {
         // The four bytes are read in three ways: copied as they come, as two 16-bit halves with
         // the low half first (0x5678, 0x1234), and as four single-byte elements. The status
         // buffer gets just the bytes received, so its fifth byte keeps EE.
         fake::QueueReply(0, Bytes({0x78, 0x56, 0x34, 0x12}));
       },
       "ok 78 56 34 12 EE", "ok 5678 1234", "ok 78 56 34 12", 0x78, "ok 78", false},
      {"two-byte reply", 0,
       [] {
         // A short reply separates the two treatments of missing bytes: the status buffer is left
         // alone there, while the word reads take them as zero, so the upper TDC half is 0 and not
         // EEEEEEEE.
         fake::QueueReply(0, Bytes({0x78, 0x56}));
       },
       "ok 78 56 EE EE EE", "ok 5678 0", "ok 78 56 0 0", 0x78, "ok 78", false},
      {"the single byte 84", 0, [] { fake::QueueReply(0, Bytes({0x84})); }, "ok 84 EE EE EE EE", "ok 84 0",
       "ok 84 0 0 0", 0x84, "ok 84", true},
      {"empty reply", 0, [] { fake::QueueReply(0, {}); }, "ok EE EE EE EE EE", "ok 0 0", "ok 0 0 0 0", 0,
       "ok 0", false},
      {"first byte FF", 0,
       [] {
         // FF must come back as 255. The optional keeps it apart from "no byte", which this table
         // writes as -1.
         fake::QueueReply(0, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
       },
       "ok FF FF FF FF EE", "ok FFFF FFFF", "ok FF FF FF FF", 255, "ok FF", false},
      {"read fails after delivering an acknowledgement", 0,
       [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 4); }, "failed 84 00 00 00 EE",
       "failed EEEEEEEE EEEEEEEE", "failed EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE", -1, "failed 84", false},
      {"write fails", 0, [] { FakeInjectFault(kFakeWrite, 0, kFakeFail, 0); }, "failed EE EE EE EE EE",
       "failed EEEEEEEE EEEEEEEE", "failed EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE", -1, "failed 0", false},
      {"open fails", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, "failed EE EE EE EE EE",
       "failed EEEEEEEE EEEEEEEE", "failed EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE", -1, "failed 0", false},
      {"refused transport", 0x00020005, [] {}, "failed EE EE EE EE EE", "failed EEEEEEEE EEEEEEEE",
       "failed EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE", -1, "failed 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fresh script per transaction; a refused handle must reach no device function at all.
    auto fresh = [&c] {
      // Looks back at the transaction that has just run, before the reset wipes its log. The
      // checks therefore always concern the previous call and not the one about to be made.
      EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
      if (IsRefusedTransport(c.handle)) {
        // On the first pass of a row the log is already empty, because the row before ended with a
        // reset too.
        EXPECT_EQ(fake::Calls().size(), 0u);
      }
      // The reset has to come before the script; the other way round it would wipe the reply or
      // fault just queued.
      FakeReset();
      c.script();
    };

    fresh();
    uint8_t status[64];
    std::fill(std::begin(status), std::end(status), 0xEE);
    const bool status_result = GetStatus(device, c.handle, status);
    EXPECT_EQ(std::string(status_result ? "ok" : "failed") + " " + fake::Hex({status, status + 5}), c.status);
    // The other 59 bytes must still hold the fill, which shows that the copy is limited by the
    // reply's length and not by the buffer's 64 bytes.
    EXPECT_EQ(fake::Hex({status + 5, status + 64}), fake::Hex(std::vector<uint8_t>(59, 0xEE)));

    fresh();
    uint32_t low = kUntouched, high = kUntouched;
    const bool tdc_result = ReadTdc(device, c.handle, &low, &high);
    EXPECT_EQ(Words(tdc_result, {low, high}), c.tdc);

    fresh();
    // All four elements start as the fill value, so a failed read that stored even one of them
    // would show in the text.
    WaveCalData record{{kUntouched, kUntouched, kUntouched, kUntouched}};
    const bool cal_result = ReadWaveCalData(device, c.handle, &record);
    EXPECT_EQ(Words(cal_result, {record.element[0], record.element[1], record.element[2], record.element[3]}),
              c.cal);

    fresh();
    const std::optional<uint8_t> function = GetFunction(device, c.handle);
    // Widened to a signed 32-bit integer first, so that the byte 255 cannot be taken for the -1
    // that stands for no value.
    EXPECT_EQ(function ? int32_t{*function} : -1, c.function);

    fresh();
    // Unlike the word reads, this one stores its output on failure as well: the failing rows
    // expect 0, or the 84 that arrived before the fault, and not the EE set here.
    uint8_t byte = 0xEE;
    const bool get_result = GetEtsUpdate(device, c.handle, &byte);
    EXPECT_EQ(Words(get_result, {byte}), c.ets_get);

    fresh();
    EXPECT_EQ(SetEtsUpdate(device, c.handle, 1), c.ets_set);
    // No call follows. This last pass is there to check the SetEtsUpdate transaction and to leave
    // a clean log for the next row.
    fresh();
  }
}

// For ReadTdc each of the two pointers is null in turn, so checking just one of them would not be
// enough.
TEST_F(CatalogueTest, NullOutputsFailWithoutAnyDeviceCall) {
  uint32_t word = 0;
  EXPECT_FALSE(GetStatus(device, 0, nullptr));
  EXPECT_FALSE(ReadTdc(device, 0, nullptr, &word));
  EXPECT_FALSE(ReadTdc(device, 0, &word, nullptr));
  EXPECT_FALSE(ReadWaveCalData(device, 0, nullptr));
  EXPECT_FALSE(WriteWaveCalData(device, 0, nullptr));
  EXPECT_FALSE(GetEtsUpdate(device, 0, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u);
  // The valid half must not be written when the other pointer is null.
  EXPECT_EQ(word, 0u);
}

}  // namespace
}  // namespace quorvin
