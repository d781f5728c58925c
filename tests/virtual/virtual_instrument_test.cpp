// The virtual instrument, in-process through the library's transport: what it answers, what it keeps, and how
// it rejects traffic that breaks the protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/catalogue.h"
#include "data/generator.h"
#include "devices/virtual/meanings.h"
#include "devices/virtual/virtual_instrument.h"
#include "transport/block.h"
#include "transport/command.h"
#include "transport/discovery.h"

namespace quorvin {
namespace {

// Copies the instrument's fault log into strings, by index from 0, so that a test can compare it
// or search its first entry. The log itself is left as it is.
std::vector<std::string> Faults() {
  std::vector<std::string> faults;
  for (uint32_t i = 0; i < VirtualFaultCount(); ++i) {
    char text[200] = {};
    VirtualFaultText(i, text, sizeof text);
    faults.emplace_back(text);
  }
  return faults;
}

// Each test starts on an instrument reset with seed 1 and must end with an empty fault log, which
// TearDown checks. A test that provokes faults therefore has to take them with TakeFaults before
// it returns, or it fails at the end even if its own checks pass.
class VirtualInstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override { VirtualReset(1); }
  void TearDown() override { EXPECT_EQ(Faults(), std::vector<std::string>{}) << "protocol faults"; }

  // The faults so far, and a fresh instrument for the rest of the test.
  static std::vector<std::string> TakeFaults() {
    // The copy comes first because the reset empties the log. The reset also drops settings,
    // waveform and open slots, so a test cannot rely on what it set before this call.
    std::vector<std::string> faults = Faults();
    VirtualReset(1);
    return faults;
  }

  // Returns the first word of the reply. A code without a reading still completes the exchange, so
  // the caller sees 0x85 as the value and not a failed expectation here.
  static uint32_t Get(uint32_t code) {
    std::array<uint8_t, kReplyAreaSize> reply{};
    EXPECT_TRUE(DevGet(device, 0, code, 0, reply));
    return ReplyWord(reply);
  }

  // The length has to be the block's own, since a request for another length is refused and logged
  // as a fault. A failed read does not stop the test: the expectation is recorded and the buffer
  // is returned anyway.
  static std::vector<uint8_t> Block(uint32_t length, uint32_t block) {
    std::vector<uint8_t> data(length);
    EXPECT_TRUE(DevBulkRead(device, 0, length, block, data.data()));
    return data;
  }

  // Announces a stream, waits for the acknowledgement and then sends the bytes. The announced
  // length is separate from the number of bytes so that a test can overrun it. If the announcement
  // is refused, the result is false and no data is sent.
  static bool Download(const std::vector<uint8_t>& bytes, uint32_t announced) {
    std::array<uint8_t, kReplyAreaSize> reply{};
    if (!DevExchange(device, 0, kHeaderBulkWrite, announced, 9, reply) || ReplyWord(reply) != kAckCode)
      return false;
    return DevBulkWrite(device, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // Asks twice: the call without a buffer gives the number of samples, and the second fills a
  // vector of that size. An empty waveform gives an empty vector.
  static std::vector<uint16_t> Waveform() {
    std::vector<uint16_t> samples(VirtualWaveform(0, nullptr, 0));
    VirtualWaveform(0, samples.data(), static_cast<uint32_t>(samples.size()));
    return samples;
  }

  // Static, so that the static helpers, and lambdas that capture nothing of the fixture, can use
  // it, including those run on other threads.
  static inline const DeviceLibrary device = sim::Library();
};

// A set code the library sends and the export that sends it: the codes of the table of the control exports,
// and those of the exports with a function of their own.
struct SentCode {
  uint32_t code;
  std::string_view control;
};

std::vector<SentCode> CodesTheLibrarySends() {
  std::vector<SentCode> codes;
  for (const controls::Control& control : controls::kControls)
    if (control.code >= 0) codes.push_back({static_cast<uint32_t>(control.code), control.name});
  for (SentCode own : {SentCode{kCodeShutDownSelOne, "ZRShutDown"},
                       {kCodeShutDownSelOther, "ZRShutDown"},
                       {kCodeMathSourceSelZero, "DSOSetMathSource"},
                       {kCodeMathSourceSelOther, "DSOSetMathSource"},
                       {kCodeTdc, "ZRWriteTDC"},
                       {kCodeWaveCal, "ZRWriteWaveCalData"},
                       {kCodeEtsUpdate, "ZRSetETSUpdate"},
                       {kFrequencyCode, "DDSSetFrequency"}})
    codes.push_back(own);
  return codes;
}

// Exactly the codes the library's exports send are acknowledged; every other code is answered 85 00 00 00.
// The instrument goes by a list of its own, so a code that the host's table gets wrong is refused here.
TEST_F(VirtualInstrumentTest, AcknowledgesExactlyTheCodesTheLibrarySends) {
  const std::vector<SentCode> sent = CodesTheLibrarySends();
  auto sent_by_library = [&](uint32_t code) {
    return std::any_of(sent.begin(), sent.end(), [&](const SentCode& c) { return c.code == code; });
  };
  for (uint32_t code = 0; code <= 80; ++code) {
    SCOPED_TRACE(code);
    std::array<uint8_t, kReplyAreaSize> reply{};
    ASSERT_TRUE(IndexExchange(device, 0, kHeaderSet, code, 0, reply));
    EXPECT_EQ(ReplyWord(reply), sent_by_library(code) ? 0x84u : 0x85u);
    if (code == 7) VirtualReset(1);  // auto setup changes what the later codes start from; that is all
  }
  EXPECT_FALSE(DevSet(device, 0, 0x10011, 5)) << "the whole code word is compared";
}

// What the instrument's own list says against a column of the host's table, for one control with a code of
// its own: empty when they agree. A column of exports/controls.txt that the instrument knows too gets a row.
struct ColumnCheck {
  const char* column;
  std::string (*disagreement)(const controls::Control& control, const sim::Meaning& meaning);
};

const ColumnCheck kColumnChecks[] = {
    {"code",
     [](const controls::Control& control, const sim::Meaning& meaning) {
       if (sim::ExportOf(meaning) == control.name) return std::string();
       return "the instrument's code names " + std::string(sim::ExportOf(meaning));
     }},
    {"layout",
     [](const controls::Control& control, const sim::Meaning& meaning) {
       const bool two_fields = control.layout == Layout::kPair8x8 || control.layout == Layout::kPair8x16;
       if (two_fields == (meaning.sel != nullptr)) return std::string();
       return std::string(two_fields ? "two fields; the instrument reads no sel"
                                     : "one field; the instrument reads a sel");
     }},
};

// The instrument's own list and the host's table agree on every code the library sends: the instrument takes
// it and names the same export, and column by column for the table's controls.
TEST_F(VirtualInstrumentTest, ItsListAgreesWithTheTableOnEveryCode) {
  for (const SentCode& sent : CodesTheLibrarySends()) {
    SCOPED_TRACE(sent.code);
    const sim::Meaning* meaning = sim::MeaningOfCode(sent.code);
    ASSERT_NE(meaning, nullptr) << sent.control << " sends a code the instrument does not take";
    EXPECT_EQ(sim::ExportOf(*meaning), sent.control);
  }
  for (const controls::Control& control : controls::kControls) {
    if (control.code < 0) continue;
    const sim::Meaning* meaning = sim::MeaningOfCode(static_cast<uint32_t>(control.code));
    if (meaning == nullptr) continue;  // reported above
    for (const ColumnCheck& check : kColumnChecks)
      EXPECT_EQ(check.disagreement(control, *meaning), "") << control.name << ", column " << check.column;
  }
}

// DSOFactorySetup puts every setting of the oscilloscope family (the manifest's family column) back to its
// power-on value and leaves the multimeter's, the generator's and the instrument's as they were.
TEST_F(VirtualInstrumentTest, FactorySetupResetsTheOscilloscopeFamilyAlone) {
  std::vector<const controls::Control*> set;
  for (const controls::Control& control : controls::kControls) {
    if (control.code < 0 || control.layout == Layout::kConstant) continue;
    // sel 1, val 1: channel 1 (where there is a channel) at a value that is not every power-on value.
    ASSERT_TRUE(DevSet(device, 0, static_cast<uint32_t>(control.code), PackValue(control.layout, 1, 1)))
        << control.name;
    set.push_back(&control);
  }
  ASSERT_TRUE(SetControl(device, 0, Control("DSOFactorySetup")));
  for (const controls::Control* control : set) {
    SCOPED_TRACE(control->name);
    const bool oscilloscope = manifest::Lookup(control->name)->family == manifest::Family::kOscilloscope;
    const uint32_t sel = sim::HasSel(static_cast<uint32_t>(control->code)) ? 1 : 0;
    EXPECT_EQ(VirtualSetting(0, static_cast<uint32_t>(control->code), sel, nullptr), oscilloscope ? 0 : 1);
  }
}

// The virtual instrument powers on with the reset column of the table of the control exports: each call of a
// control's reset, sent as the library sends it, finds the setting at the value it sets.
TEST_F(VirtualInstrumentTest, PowersOnWithTheResetValues) {
  // Every setting the instrument remembers, as (code, sel) -> value, set or at its power-on value.
  const auto state = [] {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> all;
    for (uint32_t code = 0; code <= 80; ++code)
      for (uint32_t sel = 0; sel <= 4; ++sel) VirtualSetting(0, code, sel, &all[{code, sel}]);
    return all;
  };
  const auto power_on = state();
  int calls = 0;
  for (const controls::Control& control : controls::kControls) {
    if (control.reset != controls::Reset::kValues) continue;
    for (int i = 0; i < control.reset_count; ++i) {
      SCOPED_TRACE(std::string(control.name) + " call " + std::to_string(i));
      const controls::ResetCall& call = control.resets[static_cast<std::size_t>(i)];
      const auto sel = static_cast<int32_t>(call.sel), value = static_cast<int32_t>(call.value);
      if (control.name == "DSOSetMathSource") {
        EXPECT_TRUE(SetMathSource(device, 0, sel, value));
      } else if (control.name == "ZRSetETSUpdate") {
        EXPECT_TRUE(SetEtsUpdate(device, 0, value));
      } else {
        ASSERT_GE(control.code, 0);
        EXPECT_TRUE(DevSet(device, 0, static_cast<uint32_t>(control.code),
                           PackValue(control.layout, call.sel, call.value, control.constant)));
      }
      ++calls;
    }
  }
  EXPECT_GT(calls, 50);
  EXPECT_EQ(state(), power_on) << "a reset value that is not the power-on value";
  // The power-on state the virtual instrument has always had.
  for (const auto& [code, sel, value] : {std::tuple{16u, 1u, 1u},
                                         {17u, 2u, 6u},
                                         {20u, 1u, 130u},
                                         {20u, 2u, 50u},
                                         {26u, 0u, 1u},
                                         {27u, 0u, 2u},
                                         {28u, 0u, 11u},
                                         {31u, 0u, 125u},
                                         {34u, 0u, 1u},
                                         {39u, 1u, 142u},
                                         {39u, 2u, 75u},
                                         {51u, 0u, 1u},
                                         {60u, 0u, 48u},
                                         {62u, 0u, 1u},
                                         {59u, 0u, 0u}}) {
    EXPECT_EQ(power_on.at({code, sel}), value) << code << "/" << sel;
  }
}

TEST_F(VirtualInstrumentTest, GetsAnswerFromWhatWasSet) {
  struct Case {
    uint32_t code, word, expected;
  };
  // Codes 43 and 68 give back the whole word that was set. Code 61 does not: 0x102 comes back as
  // 2, its low byte.
  for (const Case& c : {Case{43, 0x12345678, 0x12345678}, Case{68, 0x04030201, 0x04030201},
                        Case{61, 0x102, 2}, Case{73, 1, 1}}) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(DevSet(device, 0, c.code, c.word));
    EXPECT_EQ(Get(c.code), c.expected);
  }
  EXPECT_EQ(Get(17), 0x85u) << "a code that has no reading";

  EXPECT_TRUE(DevSet(device, 0, 17, 0x00020003));  // channel 2 at volts/div step 3
  EXPECT_TRUE(DevSet(device, 0, 20, 0x00010077));  // channel 1 lever at 0x77
  std::array<uint8_t, kReplyAreaSize> status{};
  // Filled with a value the reply is not expected to hold, so that a byte the read leaves
  // untouched shows up. Without it the zero expected at offset 63 would prove nothing, as the
  // array starts out zeroed.
  status.fill(0xEE);
  EXPECT_TRUE(DevGet(device, 0, 6, 0, status));
  EXPECT_EQ(status[5], 3);
  EXPECT_EQ(status[8], 0x77);
  EXPECT_EQ(status[9], 0);
  EXPECT_EQ(status[63], 0) << "all 64 bytes come";
}

TEST_F(VirtualInstrumentTest, ReadsEveryBlockAtItsLength) {
  // Each of these blocks is read at the one length given for it; the check that the read succeeds
  // is inside Block. The protocol test below shows block 5 refused at 38399 bytes, one short.
  for (auto [length, block] : {std::pair{10116u, 3u}, {38400u, 5u}, {176u, 6u}, {22u, 8u}}) {
    SCOPED_TRACE(block);
    Block(length, block);
  }

  const std::vector<uint8_t> info = Block(176, 6);
  // Word n lies at byte 2n, low byte first, and the texts hold one character a word up to a zero
  // word. The model starts at word 3, which is byte 6, and the serial at word 23, which is byte
  // 46.
  auto word = [&](int n) { return info[2 * n] | info[2 * n + 1] << 8; };
  std::string model, serial;
  for (int n = 3; word(n) != 0; ++n) model += static_cast<char>(word(n));
  for (int n = 23; word(n) != 0; ++n) serial += static_cast<char>(word(n));
  EXPECT_EQ(model, "QUORVIN-SIM");
  EXPECT_EQ(serial, "QVS-2407-0000");
  // These six words must be digits, but their values are left open. Words 49 and 52, which lie
  // between the pairs, are not checked.
  for (int n : {47, 48, 50, 51, 53, 54}) EXPECT_TRUE(word(n) >= '0' && word(n) <= '9') << n;
}

// The settings block keeps its listed words with their halves exchanged, so that the upload restores them.
TEST_F(VirtualInstrumentTest, SettingsBlockKeepsListedWordsHalvesExchanged) {
  EXPECT_TRUE(DevSet(device, 0, 17, 0x00010007));  // channel 1 volts/div step 7: the word at offset 12
  EXPECT_TRUE(DevSet(device, 0, 39, 0x00021234));  // channel 2 trigger level: the word at offset 444
  const std::vector<uint8_t> block = Block(10116, 3);
  // Step 7 as a 32-bit word, low byte first, would be 07 00 00 00; with its 16-bit halves
  // exchanged it is 00 00 07 00. In the same way 0x1234 goes from 34 12 00 00 to 00 00 34 12.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 12, block.begin() + 16), (std::vector<uint8_t>{0, 0, 7, 0}));
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 444, block.begin() + 448),
            (std::vector<uint8_t>{0, 0, 0x34, 0x12}));
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "QVSB");
}

TEST_F(VirtualInstrumentTest, DownloadBecomesTheWaveform) {
  // The counts run from long to very short on purpose: going from 5000 samples to 1 shows that a
  // download replaces the waveform and does not just overwrite its beginning.
  for (uint32_t count : {1000u, 5000u, 1u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> bytes(2 * count);
    // Adding the count shifts the pattern for each download: it starts at 232 for 1000 samples, at
    // 136 for 5000 and at 1 for one sample. Samples left over from the download before would not
    // match.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + count);
    ASSERT_TRUE(Download(bytes, 2 * count));
    const std::vector<uint16_t> samples = Waveform();
    ASSERT_EQ(samples.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(samples[i], bytes[2 * i] | bytes[2 * i + 1] << 8) << i;
  }
  EXPECT_TRUE(Download({}, 0));
  EXPECT_TRUE(Waveform().empty()) << "an empty download clears the waveform";

  std::array<uint8_t, kReplyAreaSize> reply{};
  // An odd number of bytes, 131072 bytes (65536 samples) and a value of 8 in place of 9 are each
  // refused. The refusal is an ordinary 0x85 reply and not a protocol fault, so TearDown still
  // finds the log empty.
  for (auto [bytes, value] : {std::pair{3u, 9u}, {131072u, 9u}, {100u, 8u}}) {
    EXPECT_TRUE(DevExchange(device, 0, kHeaderBulkWrite, bytes, value, reply));
    EXPECT_EQ(ReplyWord(reply), 0x85u) << bytes << " bytes, value " << value;
  }
}

// Traffic that breaks the protocol fails at the step that breaks it, and is logged.
TEST_F(VirtualInstrumentTest, RejectsTrafficThatBreaksTheProtocol) {
  const CommandPacket set = MakeCommandPacket(kHeaderSet, 17, 5);
  struct Case {
    const char* what;
    std::function<bool()> steps;  // the result of the step that breaks the protocol
    const char* fault;
  };
  const Case cases[] = {
      {"a packet of 11 bytes",
       [&] {
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, set.data(), 11);
       },
       "not 12"},
      {"a packet of 13 bytes",
       [&] {
         uint8_t longer[13] = {0xA0};
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, longer, 13);
       },
       "not 12"},
      {"a read with no reply pending",
       [&] {
         uint8_t reply[64];
         uint32_t count = 64;
         static_cast<void>(IndexOpen(device, 0));
         return IndexRead(device, 0, reply, count);
       },
       "no reply pending"},
      {"a read after the whole block",
       [&] {
         uint8_t frame[64];
         uint32_t count = 64;
         const CommandPacket request = MakeCommandPacket(kHeaderBulkRead, 22, 8);
         static_cast<void>(IndexOpen(device, 0));
         static_cast<void>(IndexWrite(device, 0, request.data(), 12));
         static_cast<void>(IndexRead(device, 0, frame, count));
         static_cast<void>(IndexRead(device, 0, frame, count));
         return IndexRead(device, 0, frame, count);
       },
       "no reply pending"},
      {"a reply dropped by a close",
       [&] {
         uint8_t reply[64];
         uint32_t count = 64;
         static_cast<void>(IndexOpen(device, 0));
         static_cast<void>(IndexWrite(device, 0, set.data(), 12));
         IndexClose(device, 0);
         static_cast<void>(IndexOpen(device, 0));
         return IndexRead(device, 0, reply, count);
       },
       "no reply pending"},
      {"an unknown header",
       [&] {
         const CommandPacket packet = MakeCommandPacket(0xA4, 17, 5);
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, packet.data(), 12);
       },
       "unknown header word 0x000000A4"},
      {"a header with bytes 1 to 3 not zero",
       [&] {
         CommandPacket packet = set;
         packet[1] = 1;
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, packet.data(), 12);
       },
       "unknown header word 0x000001A0"},
      {"a packet while a reply is pending",
       [&] {
         static_cast<void>(IndexOpen(device, 0));
         static_cast<void>(IndexWrite(device, 0, set.data(), 12));
         return IndexWrite(device, 0, set.data(), 12);
       },
       "while a reply is still pending"},
      {"a block of another length",
       [&] {
         const CommandPacket request = MakeCommandPacket(kHeaderBulkRead, 38399, 5);
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, request.data(), 12);
       },
       "block 5 of 38399 bytes"},
      {"an unknown block",
       [&] {
         const CommandPacket request = MakeCommandPacket(kHeaderBulkRead, 64, 7);
         static_cast<void>(IndexOpen(device, 0));
         return IndexWrite(device, 0, request.data(), 12);
       },
       "block 7 of 64 bytes"},
      {"a stream longer than announced", [&] { return Download(std::vector<uint8_t>(4098, 1), 4000); },
       "longer than announced"},
      {"a write to a slot not open", [&] { return IndexWrite(device, 0, set.data(), 12); },
       "write while not open"},
      {"an open of an open slot",
       [&] {
         static_cast<void>(IndexOpen(device, 0));
         return IndexOpen(device, 0);
       },
       "already open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.steps());
    const std::vector<std::string> faults = TakeFaults();
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
  }

  IndexClose(device, 0);
  EXPECT_NE(TakeFaults().at(0).find("closed while not open"), std::string::npos);
}

// A stream that overruns its announcement is abandoned: the waveform stays as it was, and the next packet is
// a command again.
TEST_F(VirtualInstrumentTest, OverrunStreamLeavesTheWaveformAlone) {
  // Four bytes make the samples 1 and 2. The second download sends ten bytes of 9 after announcing
  // eight, so any part of it that was kept would appear as 0x0909.
  ASSERT_TRUE(Download({1, 0, 2, 0}, 4));
  EXPECT_FALSE(Download(std::vector<uint8_t>(10, 9), 8));
  EXPECT_EQ(Waveform(), (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(DevSet(device, 0, 17, 5));
  // Has to come last: taking the faults resets the instrument, which would wipe the waveform
  // checked above, and without it TearDown would report the four faults.
  EXPECT_EQ(TakeFaults().size(), 4u) << "the first chunk and its three retries";
}

TEST_F(VirtualInstrumentTest, SlotsAnswerTheBitmapAndOpenAlone) {
  uint8_t list[16];
  EXPECT_EQ(EnumerateSlots(device, list), 1);
  EXPECT_EQ(list[0], 1);
  EXPECT_FALSE(IndexCheckConnect(device, 3));

  VirtualSetSlots(0x9);
  EXPECT_EQ(device.open(kSlotBitmapIndex), 0x41u);
  EXPECT_EQ(EnumerateSlots(device, list), 2);
  EXPECT_EQ(list[3], 1);
  EXPECT_TRUE(DevSet(device, 3, 17, 0x00010002));
  uint32_t value = 0;
  EXPECT_EQ(VirtualSetting(3, 17, 1, &value), 1);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(VirtualSetting(0, 17, 1, &value), 0) << "slots keep their own settings";
  EXPECT_FALSE(IndexCheckConnect(device, 16));
}

// Threads on different slots do not disturb one another.
TEST_F(VirtualInstrumentTest, SlotsServeThreadsSideBySide) {
  VirtualSetSlots(0xF);
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed, and the counts are read after the
  // joins. A vector of bool would not do here, since its elements can share a byte.
  std::vector<int> failures(4, 0);
  for (uint32_t slot = 0; slot < 4; ++slot) {
    threads.emplace_back([slot, &failures] {
      for (uint32_t i = 0; i < 50; ++i) {
        // The upper half names channel 1 and the lower half is the value. The largest value is 3 *
        // 1000 + 49 = 3049, which stays clear of the upper half.
        failures[slot] += !DevSet(device, slot, 20, 0x00010000 | (slot * 1000 + i));
        std::vector<uint8_t> frame(22);
        failures[slot] += !DevBulkRead(device, slot, 22, 8, frame.data());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (uint32_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(failures[slot], 0);
    uint32_t lever = 0;
    VirtualSetting(slot, 20, 1, &lever);
    // The last round has i = 49, so slot 2 must end at 2049. A value from another slot would
    // differ in its thousands. The clock adds 50 rounds of two transactions at 1000 each, which
    // gives 100000.
    EXPECT_EQ(lever, slot * 1000 + 49);
    EXPECT_EQ(VirtualClock(slot), 100000u) << "100 transactions of its own";
  }
}

// The same seed and the same traffic give the same frames; the clock moves only with the traffic.
TEST_F(VirtualInstrumentTest, SeededAndClockedByTheTrafficAlone) {
  // Resets with the seed and then reads 30 frames, so each call begins from the same state
  // whatever ran before it.
  auto frames = [](uint64_t seed) {
    VirtualReset(seed);
    std::vector<uint8_t> all;
    for (int i = 0; i < 30; ++i) {
      std::vector<uint8_t> frame = Block(22, 8);
      all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
  };
  EXPECT_EQ(frames(7), frames(7));
  EXPECT_NE(frames(7), frames(8));
  // The two calls above may be evaluated in either order, but whichever came last began with a
  // reset and opened the slot 30 times, so the clock reads 30 * 1000.
  EXPECT_EQ(VirtualClock(0), 30000u) << "1 ms an open";

  // With a step of 0 an open no longer moves the clock. The block read then adds nothing, and
  // 5000000 + 250 is exact; at the usual step it would be 1000 more.
  VirtualSetClockStep(0);
  VirtualSetClock(0, 5000000);
  Block(22, 8);
  VirtualAdvanceClock(0, 250);
  EXPECT_EQ(VirtualClock(0), 5000250u);
}

TEST_F(VirtualInstrumentTest, StateSurvivesSaveAndLoad) {
  const std::string path = (std::filesystem::temp_directory_path() / "virtual_state_test.txt").string();
  EXPECT_TRUE(DevSet(device, 0, 28, 0x0000000E));
  ASSERT_TRUE(Download({1, 2, 3, 4}, 4));
  VirtualAdvanceClock(0, 123456);
  Block(22, 8);
  // Read after the block, because that transaction moves the clock too, and the saved state has to
  // match this value.
  const uint64_t clock = VirtualClock(0);
  ASSERT_EQ(VirtualSaveState(path.c_str()), 0);

  // A reset with another seed clears setting, waveform and clock, so that what is found after the
  // load can have come from the file alone.
  VirtualReset(99);
  ASSERT_EQ(VirtualLoadState(path.c_str()), 0);
  uint32_t value = 0;
  EXPECT_EQ(VirtualSetting(0, 28, 0, &value), 1);
  EXPECT_EQ(value, 14u);
  EXPECT_EQ(Waveform(), (std::vector<uint16_t>{0x0201, 0x0403}));
  EXPECT_EQ(VirtualClock(0), clock);

  // The three files fail for different reasons: a wrong first line, a set entry that breaks off
  // after its code, and slot 16, one past the last slot. After each, setting 28 must still be
  // there from the good load.
  for (const char* text : {"not a state file\n", "quorvin-virtual-instrument 1\nslot 0 set 17\n",
                           "quorvin-virtual-instrument 1\nslot 16 clock 0 rng 0\n"}) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs(text, file);
    std::fclose(file);
    EXPECT_EQ(VirtualLoadState(path.c_str()), 1) << text;
    EXPECT_EQ(VirtualSetting(0, 28, 0, &value), 1) << "a failed load changes nothing";
  }
  std::filesystem::remove(path);
  // With the file removed, a load reports the same 1 as for a malformed file.
  EXPECT_EQ(VirtualLoadState(path.c_str()), 1);
}

// A saved state ends with its end line: a file cut anywhere, at a line's end too (where the lines before it
// would load as a state that silently lacks the rest), is refused like garbage, and changes nothing. Its
// numbers are unsigned as they were saved: a signed one is no saved number. A state of the first version,
// which had no end line, still loads.
TEST_F(VirtualInstrumentTest, AStateCutAnywhereOrWithSignedNumbersIsRefused) {
  const std::string path = (std::filesystem::temp_directory_path() / "virtual_cut_test.txt").string();
  auto write = [&path](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  auto read = [&path] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(DevSet(device, 0, 28, 0x00000003));
  ASSERT_TRUE(Download({1, 2, 3, 4}, 4));
  ASSERT_EQ(VirtualSaveState(path.c_str()), 0);
  const std::string whole = read();
  ASSERT_EQ(whole.substr(whole.size() - 5), "\nend\n");
  VirtualReset(5);
  uint32_t value = 0;
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    write(whole.substr(0, cut));
    ASSERT_EQ(VirtualLoadState(path.c_str()), 1) << "cut after " << cut << " bytes";
    ASSERT_EQ(errno, EINVAL);
    ASSERT_EQ(VirtualSetting(0, 28, 0, &value), 0) << "a refused load changes nothing";
  }
  write(whole + "slot 0 set 28 0 4\n");
  EXPECT_EQ(VirtualLoadState(path.c_str()), 1) << "nothing stands after the end line";
  write(whole);
  ASSERT_EQ(VirtualLoadState(path.c_str()), 0);
  EXPECT_EQ(VirtualSetting(0, 28, 0, &value), 1);
  EXPECT_EQ(value, 3u);

  const std::string body = whole.substr(whole.find('\n') + 1, whole.size() - whole.find('\n') - 5);
  for (const char* line : {"slot 0 set 28 0 -3\n", "slots -1\n", "clock-step -5\n", "slot -0 set 28 0 3\n",
                           "slot 0 clock -1 rng 5\n", "slot 0 set 28 0 +3\n", "slot 0 waveform 1 -7\n"}) {
    for (const char* signature : {"quorvin-virtual-instrument 1\n", "quorvin-virtual-instrument 2\n"}) {
      write(signature + body + line + "end\n");
      EXPECT_EQ(VirtualLoadState(path.c_str()), 1) << signature << line;
    }
  }
  write("quorvin-virtual-instrument 1\n" + body);  // the first version: no end line
  VirtualReset(5);
  ASSERT_EQ(VirtualLoadState(path.c_str()), 0);
  EXPECT_EQ(VirtualSetting(0, 28, 0, &value), 1);
  EXPECT_EQ(Waveform(), (std::vector<uint16_t>{0x0201, 0x0403}));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvin
