// The quorvin tool end to end: run as a user runs it, against the virtual instrument, through the shipped
// library. A session that spans several runs keeps the instrument's state in a file (--sim-state).
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST_F(ToolTest, CommandsAgainstTheVirtualInstrument) {
  struct Case {
    const char* arguments;
    int code;
    const char* out;  // lines the output holds (^ and $ at line ends); for failures, part of the stderr line
  };
  const Case cases[] = {
      {"--sim list", 0, R"(^slot 0: QUORVIN-SIM, serial QVS-2407-0000$)"},
      {"--sim --sim-slots 0,3 list --json", 0,
       R"(^\{"count":2,"instruments":\[\{"slot":0,"opens":true,"model":"QUORVIN-SIM","serial":"QVS-2407-0000"\},)"
       R"(\{"slot":3,"opens":true,"model":"QUORVIN-SIM","serial":"QVS-2407-0003"\}\],)"
       R"re("device_library":\{"file":"[^"]*sim.{1,2}(libquorvindev\.so\.1|QuorvinDev\.DLL)","virtual":true\}\}$)re"},
      {"--sim --sim-slots 0,3 --serial QVS-2407-0003 info", 0, R"(^serial: +QVS-2407-0003 )"},
      {"--sim info", 0,
       R"(^model: +QUORVIN-SIM .*\nserial: +QVS-2407-0000 .*\nbuild date: +2024-07-15 .*\nwords: +W0 0x0100  W1 0x0203 )"},
      {"--sim info --json", 0,
       R"(^\{"model":"QUORVIN-SIM","serial":"QVS-2407-0000","build_date":"2024-07-15",.*\}$)"},
      {"--sim status", 0, R"(^channel 1 volts/div step: 6$[^]*^raw: 00 00 01 01 06 06 )"},
      {"--sim gen freq 1000", 0, R"(^1000 Hz: divider 48, 2083 points, 1 cycle, plays 1000\.16 Hz$)"},
      {"--sim gen freq 200000 --json", 0,
       R"(^\{"frequency":200000,"divider":0,"points":4000,"cycles":4,"produced_frequency":200000,"warnings":\[\]\}$)"},
      {"--sim scope volt-div 1 5", 0, R"(^DSOSetVOLTDIV\(sel=1, val=5\): acknowledged$)"},
      {"--sim scope volt-div-change 1 2", 0, R"(^DSOSetVoltDIVChange\(val=1, sel=2\): acknowledged$)"},
      {"--sim scope fft-window 2", 0, R"(^DSOSetFFTWindow\(value=2\): acknowledged$)"},
      {"--sim instrument set-ets-update 1", 0, R"(^ZRSetETSUpdate\(value=1\): acknowledged$)"},
      {"--sim instrument get-function", 0, R"(^function: 0$)"},
      {"--sim gen power on", 0, R"(^generator output on$)"},
      {"--sim gen shape triangle --points 100 --cycles 2", 0,
       R"(^downloaded a triangle of 100 points over 2 cycles$)"},
      {"--sim gen shape sine --freq 50000", 0,
       R"(^50000 Hz: divider 0, 4000 points, 1 cycle, plays 50000 Hz\n)"
       R"(downloaded a sine of 4000 points over 1 cycle$)"},
      {"--sim dmm --count 3", 0, R"(^(1\.[5-7]\d\d V  DC auto\n){3}$)"},
      {"--sim scope settings", 0, R"(^ch1 volts/div \(offset 12\): 6$[^]*^time/div \(offset 388\): 11$)"},
      {"--sim --sim-slots 0,3 --device 3 info", 0, R"(^serial: +QVS-2407-0003 )"},

      {"--sim --device 3 info", 1, "no instrument answers at slot 3"},
      {"--sim --sim-slots 0,3 --serial QVS-0 info", 1,
       "no instrument has the serial QVS-0; found QVS-2407-0000 \\(slot 0\\), QVS-2407-0003 \\(slot 3\\)"},
      {"--sim --serial QVS-2407-0000 --device 0 info", 2, "excludes"},
      {"--sim scope volt-div 1", 2, "val is required"},
      // An argument must fit its field: the export would cut it, the tool refuses it.
      {"--sim scope volt-div 1 0x1ZZ", 2,
       "DSOSetVOLTDIV val must be a whole number from 0 to 255, not '0x1ZZ'"},
      {"--sim scope volt-div 1 4294967296", 2,
       "DSOSetVOLTDIV val must be a whole number from 0 to 255, not 4294967296"},
      {"--sim scope volt-div 1 256", 2, "DSOSetVOLTDIV val must be a whole number from 0 to 255, not 256"},
      {"--sim meter volt-range -1", 2, "DMMSetVoltRange value must be a whole number from 0 to 255, not -1"},
      {"--sim scope lever-pos 1 65536", 2,
       "DSOSetChannelLeverPos val must be a whole number from 0 to 65535"},
      {"--sim scope pulse-trigger-time 2 5", 2,
       "DSOSetPulseTriggerTime sel must be a whole number from 0 to 1, not 2"},
      {"--sim scope nonsense", 2, "unknown command or argument 'nonsense'"},
      {"--sim gen freq 0", 2, "above 0 and at most 200000000"},
      {"--sim gen shape sine --freq 1000 --points 5", 2, "excludes"},
      {"--sim gen shape sawtooth", 2, "the shape must be sine, square or triangle, not 'sawtooth'"},
      {"--sim gen shape sine --points 0", 2, "points must be a whole number from 1 to 65535, not 0"},
      {"--sim gen shape sine --points 100 --cycles 101", 2,
       "cycles must be a whole number from 1 to 100, not 101"},
      {"--sim gen shape sine --amplitude 6", 2, "the amplitude must be a number of volts from 0 to 5, not 6"},
      {"--sim gen shape sine --freq 0", 2, "--freq: the frequency must be a number of hertz above 0"},
      {"--device 16 --sim list", 2, "slot must be a whole number from 0 to 15, not 16"},
      {"--sim", 2, "subcommand"},
      {"--sim-slots 1 list", 2, "--sim-slots needs --sim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult result = Run(c.arguments);
    EXPECT_EQ(result.code, c.code) << result.err;
    if (c.code == 0) {
      EXPECT_TRUE(Has(result.out, c.out)) << Lines(result.out);
      EXPECT_EQ(result.err, "");
    } else {
      ExpectOneLine(result, c.out);
    }
  }
}

// Without --sim the tool needs the installed device library, which the build tree does not have.
TEST_F(ToolTest, SaysSoWhenThereIsNoDeviceLibrary) {
  const RunResult result = Run("info");
  EXPECT_EQ(result.code, 1);
  // The pattern accepts the library name of either platform, and the rest of the line must point
  // the user to --sim.
  ExpectOneLine(result,
                "cannot load the library .*(libquorvindev\\.so\\.1|QuorvinDev\\.DLL).*--sim uses the virtual "
                "instrument");
}

TEST_F(ToolTest, HelpOnEverySubcommand) {
  struct Case {
    const char* arguments;
    const char* contains;
  };
  // Several rows ask for help without --sim and still expect code 0, although info without --sim
  // fails in the test above. Help and the tables command therefore have to work before any device
  // library is loaded.
  for (const Case& c :
       {Case{"--help", "demo"}, Case{"--sim scope --help", "volts/div step: 0 10mV, 1 20mV"},
        Case{"scope volt-div --help", "DSOSetVOLTDIV"}, Case{"--sim meter --help", "40.00 mV"},
        Case{"--sim gen --help", "offset binary"}, Case{"gen shape --help", "--points"},
        Case{"--sim instrument --help", "ZRChangeFunction"}, Case{"dmm --help", "--interval"},
        Case{"tables", "DSOSetTimeBase (code 28)"}}) {
    SCOPED_TRACE(c.arguments);
    const RunResult result = Run(c.arguments);
    EXPECT_EQ(result.code, 0);
    // This is a plain substring search, so the parentheses in "(code 28)" need no escaping, unlike
    // the patterns of the first test.
    EXPECT_NE(result.out.find(c.contains), std::string::npos) << result.out;
  }
}

// The meter shows the simulated input in the range set: too small a range overloads, a larger one shows fewer
// decimals.
TEST_F(ToolTest, MeterReadingFollowsTheRangeSet) {
  struct Case {
    const char* setting;
    const char* reading;  // the "text" of the JSON reading
    // The JSON text of the range: a number in the volt-range rows, null in the rows after them.
    const char* range;
  };
  // The rows build on one another, because each setting stays in force for the next run. The input
  // is near 1.6 V: ranges 0 and 1 overload, range 2 shows three decimals, and each higher range
  // drops one until range 5 rounds it to "2 V". From the volt-mode 0 row on, the range is reported
  // as null.
  const Case cases[] = {
      {"meter volt-range 0", "OL", "0"},
      {"meter volt-range 1", "OL", "1"},
      {"meter volt-range 2", "1\\.6\\d\\d V", "2"},
      {"meter volt-range 3", "1\\.6\\d V", "3"},
      {"meter volt-range 4", "1\\.[67] V", "4"},
      {"meter volt-range 5", "2 V", "5"},
      {"meter volt-mode 0", "1\\.6\\d\\d V", "null"},
      {"meter volt-acdc 1", "2\\.[23]\\d\\d V", "null"},
      {"meter measure-mode 1", "23\\.\\d\\d mA", "null"},
      {"meter measure-mode 2", "4\\.\\d\\d kΩ", "null"},
      {"meter measure-mode 3", "100\\.\\d nF", "null"},
  };
  // This has to come before the volt-range rows, which expect their range number back; after
  // volt-mode 0 the same field is null.
  Ok("meter volt-mode 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Ok(c.setting);
    const std::string reading = Ok("dmm --json");
    // regex_match must cover the whole output, and a dot does not match a line end, so the reading
    // has to be exactly one JSON line. The comma after the range keeps a longer number from
    // passing as a shorter one.
    EXPECT_TRUE(std::regex_match(reading, std::regex(std::string("\\{\"text\":\"") + c.reading +
                                                     "\".*\"range\":" + c.range + ",.*\\}\n")))
        << reading;
  }

  // The session is left with the meter closed, so this step must stay last: a reading after it is
  // expected to fail.
  Ok("meter open-dmm 0");
  const RunResult off = Session("dmm");
  EXPECT_EQ(off.code, 1);
  ExpectOneLine(off, "DMMGetInfo got no reading from the instrument at slot 0");
}

// The screenshot, read back as a BMP: its traces stand still while nothing changes, and move when the time
// base or the generator's waveform does.
class Bitmap {
 public:
  // The file is read whole at construction, so a Bitmap keeps its picture even when a later
  // screenshot overwrites the same name.
  explicit Bitmap(const std::string& file) : bytes_(ReadWholeFile(file)) {}

  void ExpectValid() const {
    // 54 header bytes plus 320 x 240 pixels of 3 bytes make 230454. The size is asserted before
    // the fields are read because Byte indexes without a check; a failed assertion leaves this
    // function only, not the calling test.
    ASSERT_EQ(bytes_.size(), 230454u);
    EXPECT_EQ(bytes_.substr(0, 2), "BM");
    EXPECT_EQ(Word(10), 54u) << "pixel data offset";
    EXPECT_EQ(Word(18), 320u) << "width";
    EXPECT_EQ(Word(22), 240u) << "height";
    // The field is two bytes wide while Word reads four, so the mask drops the start of the field
    // that follows.
    EXPECT_EQ(Word(28) & 0xFFFF, 24u) << "bits per pixel";
  }

  // For each column of the grid (x 36 to 284), the topmost row (from the top) in the colour, or -1.
  std::vector<int> Trace(uint8_t red, uint8_t green, uint8_t blue) const {
    std::vector<int> rows;
    for (int x = 36; x < 285; ++x) {
      int found = -1;
      // The scan runs downwards and stops at the first match, which is what makes the result the
      // topmost row.
      for (int y = 21; y < 220 && found < 0; ++y) {
        // BMP rows are stored bottom-up, so row y from the top is stored row 239 - y. For x 36, y
        // 21 that gives 54 + (218 * 320 + 36) * 3 = 209442. A row takes 960 bytes, already a
        // multiple of 4, so there is no padding to skip.
        const std::size_t at = 54 + (static_cast<std::size_t>(239 - y) * 320 + x) * 3;
        // A pixel is stored as blue, green, red, the reverse of the parameter order.
        if (Byte(at) == blue && Byte(at + 1) == green && Byte(at + 2) == red) found = y;
      }
      rows.push_back(found);
    }
    return rows;
  }

 private:
  // The cast matters where char is signed: 0xFF would otherwise read as -1 and never equal a
  // colour value of 255.
  uint8_t Byte(std::size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
  uint32_t Word(std::size_t at) const {
    // Little-endian: the width 320 is stored as 0x40 0x01 and read as 0x40 + 0x100. The top byte
    // is widened to unsigned before the shift, because a value of 0x80 or more would not fit a
    // signed int.
    return Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16 | static_cast<uint32_t>(Byte(at + 3)) << 24;
  }
  std::string bytes_;
};

// A trace counts as drawn only when no column of the grid is empty; a single -1 makes this false.
bool Drawn(const std::vector<int>& trace) {
  return std::count(trace.begin(), trace.end(), -1) == 0;
}

TEST_F(ToolTest, ScreenshotIsABitmapWhoseTraceMoves) {
  // 2083 is the point count the tool picks for 1000 Hz, as the first test shows, so the waveform
  // downloaded next fits the divider set here and plays one cycle at about 1000 Hz.
  Ok("gen freq 1000");
  Ok("gen shape sine --points 2083");
  Ok("gen power on");
  // Each shot is taken by a separate run and checked for its message and for leftovers in the
  // folder. Passing the same name twice, as below, also covers replacing an existing file.
  auto shoot = [&](const std::string& name) {
    const std::string out = Ok("screenshot " + Path(name));
    EXPECT_EQ(out, "saved the screen to " + Path(name) + " (320 x 240, 230454 bytes)\n");
    for (const auto& entry : fs::directory_iterator(folder_))
      EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << "nothing half-written is left";
    return Bitmap(Path(name));
  };
  const Bitmap first = shoot("first.bmp");
  first.ExpectValid();
  const Bitmap again = shoot("first.bmp");
  const auto yellow = [](const Bitmap& bitmap) { return bitmap.Trace(0xFF, 0xFF, 0x00); };
  const auto cyan = [](const Bitmap& bitmap) { return bitmap.Trace(0x00, 0xFF, 0xFF); };
  EXPECT_TRUE(Drawn(yellow(first)));
  EXPECT_TRUE(Drawn(cyan(first)));
  EXPECT_EQ(yellow(again), yellow(first)) << "a triggered trace stands still";
  EXPECT_EQ(cyan(again), cyan(first));

  // Both traces are compared, since the time base is shared by the two channels.
  Ok("scope time-base 0 10");
  const Bitmap faster = shoot("faster.bmp");
  EXPECT_NE(yellow(faster), yellow(first));
  EXPECT_NE(cyan(faster), cyan(first));

  Ok("gen shape square --points 2083");
  const Bitmap square = shoot("square.bmp");
  // The comparison is with the faster shot, not the first one: the time base is still the new one,
  // so only the waveform differs between the two.
  EXPECT_NE(yellow(square), yellow(faster));
  EXPECT_TRUE(Drawn(yellow(square)));

  Ok("scope ch-enable 1 0");
  const std::vector<int> off = yellow(shoot("off.bmp"));
  // Columns 36 to 284 are 249 columns, so the count says that every one of them is empty.
  EXPECT_EQ(std::count(off.begin(), off.end(), -1), 249) << "a channel switched off has no trace";

#if !defined(_WIN32)
  // An independent reader of the format.
  if (fs::exists("/usr/bin/python3")) {
    // The check is skipped where there is no python3, but where there is one it needs Pillow
    // installed; without it the expected line is missing and the import error is shown.
    const RunResult pillow = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys; from PIL import Image; i = Image.open(sys.argv[1]); print(i.format, i.size, i.mode)",
         Path("first.bmp")},
        folder_);
    EXPECT_EQ(pillow.out, "BMP (320, 240) RGB\n") << pillow.err;
  }
#endif
}

TEST_F(ToolTest, ScreenshotFailuresLeaveNothingBehind) {
  const RunResult missing = Run({"--sim", "screenshot", Path("no-such-folder/shot.bmp")});
  EXPECT_EQ(missing.code, 1);
  ExpectOneLine(missing, "cannot write .*shot\\.bmp: there is no folder");

  const RunResult absent = Run({"--sim", "--device", "2", "screenshot", Path("shot.bmp")});
  EXPECT_EQ(absent.code, 1);
  ExpectOneLine(absent, "no instrument answers at slot 2");
  // A partly written or empty shot.bmp would be a third entry. These runs use --sim without a
  // state file, so none is counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2)
      << "only the captured streams";
}

// gen load sends a file's samples; the instrument keeps exactly those.
TEST_F(ToolTest, GenLoadRoundTripsSamples) {
  std::vector<uint16_t> samples;
  std::string csv = "# a ramp and its extremes\n0,65535\n";
  samples = {0, 65535};
  for (int i = 0; i < 3000; ++i) {
    samples.push_back(static_cast<uint16_t>(i * 21 + 7));
    csv += std::to_string(samples.back()) + (i % 10 == 9 ? "\n" : i % 2 ? ", " : " ");
  }
  std::ofstream(Path("ramp.csv"), std::ios::binary) << csv;
  EXPECT_EQ(Ok("gen load " + Path("ramp.csv")), "downloaded 3002 samples from " + Path("ramp.csv") + "\n");

  std::istringstream state(ReadWholeFile(Path("instrument.state")));
  std::vector<uint16_t> kept;
  for (std::string line; std::getline(state, line);) {
    std::istringstream words(line);
    std::string slot, number, what;
    std::size_t count = 0;
    if (words >> slot >> number >> what && what == "waveform" && number == "0" && words >> count) {
      kept.resize(count);
      for (uint16_t& sample : kept) words >> sample;
    }
  }
  EXPECT_EQ(kept, samples);

  struct Bad {
    const char* content;
    const char* failure;
  };
  for (const Bad& bad :
       {Bad{"1, 2\n3 abc\n", "line 2: sample 3 must be a whole number from 0 to 65535, not 'abc'"},
        Bad{"65536\n", "line 1: sample 0 must be a whole number from 0 to 65535, not 65536"},
        Bad{"-1\n", "line 1: sample 0 must be .*, not -1"}, Bad{"# nothing\n\n", "holds no samples"}}) {
    SCOPED_TRACE(bad.content);
    std::ofstream(Path("bad.csv"), std::ios::binary) << bad.content;
    const RunResult result = Session("gen load " + Path("bad.csv"));
    EXPECT_EQ(result.code, 1);
    ExpectOneLine(result, bad.failure);
  }
  const RunResult missing = Session("gen load " + Path("missing.csv"));
  ExpectOneLine(missing, "cannot read .*missing\\.csv");
}

// Names outside ASCII, and outside the ANSI code page on Windows (Omega), for every file the tool reads or
// writes: the waveform it loads, the state it loads and saves, the screenshot it writes.
TEST_F(ToolTest, NamesOutsideAsciiReachTheirFiles) {
#if defined(_WIN32)
  const std::string slash = "\\";
#else
  const std::string slash = "/";
#endif
  const auto as_path = [](const std::string& utf8) {
    // On Windows a path built from a plain std::string is taken in the ANSI code page. Going
    // through u8string marks the bytes as UTF-8, so the test looks for the same names the tool was
    // given.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
  };
  const std::string folder = folder_.string() + slash + "Ordner-\xC3\x84-\xCE\xA9";  // Ordner-Ä-Ω
  fs::create_directories(as_path(folder));
  const std::string wave = folder + slash + "Welle-\xC3\x84.csv";
  const std::string state = folder + slash + "Zustand-\xCE\xA9.state";
  const std::string shot = folder + slash + "Bild-\xC3\x84.bmp";
  std::ofstream(as_path(wave), std::ios::binary) << "1 2 3\n";

  const RunResult loaded = Run({"--sim-state", state, "gen", "load", wave});
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "downloaded 3 samples from " + wave + "\n");
  // Asserted, because the second run and the reading of the state below depend on this file.
  ASSERT_TRUE(fs::is_regular_file(as_path(state))) << "the state is saved under its own name";
  const RunResult again = Run({"--sim-state", state, "screenshot", shot});
  EXPECT_EQ(again.code, 0) << again.err;
  std::ifstream saved(as_path(state), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // The text is a count of 3 followed by the samples. The second run only takes a screenshot, so
  // the waveform can still be there only if that run did not replace the state with a fresh one.
  EXPECT_NE(text.find(" waveform 3 1 2 3"), std::string::npos) << "the state was loaded again: " << text;
  EXPECT_EQ(fs::file_size(as_path(shot)), 230454u);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(as_path(folder))) {
    ++entries;
    EXPECT_EQ(entry.path().filename().u8string().find(u8".partial"), std::u8string::npos);
  }
  // The count also catches a file created under a garbled name beside the right one, which the
  // checks by name would miss.
  EXPECT_EQ(entries, 4u) << "the wave, the state, its lock and the screenshot: no other name";
}

#if defined(_WIN32)
// A file with the read-only attribute is refused and keeps it; a file another program holds open without
// sharing is named as in use by another program. Both keep what they held.
TEST_F(ToolTest, AReadOnlyOrBusyFileIsRefused) {
  const std::string shot = Path("kept.bmp");
  const std::string state = Path("kept.state");
  for (const std::string& file : {shot, state}) {
    SCOPED_TRACE(file);
    std::ofstream(file, std::ios::binary) << "old";
    // Each file gets a command that has to write it: the screenshot writes the bitmap, and
    // switching the output on changes the saved state.
    const std::vector<std::string> words =
        file == shot ? std::vector<std::string>{"--sim", "screenshot", file}
                     : std::vector<std::string>{"--sim-state", file, "gen", "power", "on"};
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    const RunResult read_only = Run(words);
    EXPECT_EQ(read_only.code, 1);
    ExpectOneLine(read_only, "kept\\.(bmp|state): it is read-only");
    EXPECT_NE(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "the attribute stays";
    EXPECT_EQ(ReadWholeFile(file), "old");
    // The attribute is cleared before the next step, so the second refusal can come only from the
    // open handle.
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);

    const HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const RunResult busy = Run(words);
    // The handle shares nothing, so it must be closed before the file is read back below.
    CloseHandle(held);
    EXPECT_EQ(busy.code, 1);
    ExpectOneLine(busy, "kept\\.(bmp|state): it is in use by another program");
    EXPECT_EQ(ReadWholeFile(file), "old");
  }
}
#endif

TEST_F(ToolTest, InstrumentWordsReadBackAsWritten) {
  Ok("--yes instrument write-tdc 4660 22136");
  EXPECT_EQ(Ok("instrument read-tdc"), "high 4660, low 22136 (word 0x12345678)\n");
  Ok("--yes instrument write-wave-cal 1 2 3 255");
  EXPECT_EQ(Ok("instrument read-wave-cal"), "elements 1 2 3 255\n");
  Ok("instrument change-function 2");
  EXPECT_EQ(Ok("instrument get-function"), "function: 2\n");
  Ok("instrument set-ets-update 1");
  EXPECT_EQ(Ok("instrument get-ets-update"), "ETS update: 1\n");
}

// The interval passes on the virtual instrument's clock: the slowly varying input moves between readings.
TEST_F(ToolTest, MeterReadingsSpanTheInterval) {
  const std::string readings = Ok("dmm --count 3 --interval 5");
  std::vector<double> values;
  std::istringstream lines(readings);
  // stod takes the number at the start of the line and stops at the space before the unit.
  for (std::string line; std::getline(lines, line);) values.push_back(std::stod(line));
  ASSERT_EQ(values.size(), 3u);
  // The input has to rise by more than 0.05 V per interval, far above the 0.001 V step of the
  // display, so rounding alone cannot satisfy this.
  EXPECT_GT(values[1], values[0] + 0.05);
  EXPECT_GT(values[2], values[1] + 0.05);
}

TEST_F(ToolTest, DemoRunsTheWholeSession) {
  const RunResult demo = Run({"--sim", "demo", "--screenshot", Path("demo.bmp")});
  EXPECT_EQ(demo.code, 0) << demo.err;
  for (const char* line :
       {R"(^quorvin demo: a short session with the virtual instrument at slot 0$)",
        R"(^  list +instruments in slot 0$)",
        R"(^  info +QUORVIN-SIM, serial QVS-2407-0000, built 2024-07-15$)",
        R"(^  scope +channels 1 and 2 on)", R"(^  generator +1000 Hz: divider 48, 2083 points, 1 cycle; )",
        R"(^  meter +.*: 1\.6\d\d V, 1\.6\d\d V, 1\.6\d\d V$)",
        R"(^  screenshot +.*demo\.bmp \(320 x 240\)$)", R"(^Done\.)"}) {
    // Each pattern is searched in the whole output separately, so the order of the lines is not
    // checked.
    EXPECT_TRUE(Has(demo.out, line)) << line << "\n" << demo.out;
  }
  Bitmap(Path("demo.bmp")).ExpectValid();
}

}  // namespace
