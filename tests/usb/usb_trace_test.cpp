// The transfer trace (QUORVIN_USB_TRACE), read back by the real reader: a session of every family over
// emulated USB, a timeout, a stall and an unplug are recorded, and Debian's tshark must read the file
// without a warning and find in it the exact bytes of every packet the library sent, the 601 reads of a
// screenshot with read-ahead and the cancelled read-ahead transfers, and the statuses of the faults. And
// the file is the user's: only a new one is written, mode 0600, bounded by QUORVIN_USB_TRACE_MAX_MB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "devices/usb/usb_trace.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

// A scratch folder of the case's own, removed at the end.
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-trace-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// One record as tshark shows it.
struct Record {
  std::string type;  // "S" submission, "C" completion, "E" error
  unsigned endpoint = 0;
  int status = 0;
  unsigned urb_length = 0;  // requested (submission) or actual (completion)
  unsigned data_length = 0;
  std::string data;  // hexadecimal
  unsigned transfer_type = 0;
  std::string urb_id;     // the same in a submission and its completion
  std::string b_request;  // a control transfer's setup (its submission)
  std::string vendor;     // idVendor, where Wireshark decodes a device descriptor
};

struct Read {
  std::vector<Record> records;
  std::string errors;  // tshark's standard error, less its note about running as root
  int status = -1;
};

std::string Hex(const uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

Ran Tshark(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{QUORVIN_TSHARK};
  words.insert(words.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.separate = true;
  options.unset = {"LD_PRELOAD", "UMOCKDEV_DIR"};    // the reader sees the real system
  options.environment = {{"HOME", "/nonexistent"}};  // no personal preferences
  Ran ran = RunProgram(words, options);
  // tshark says so when it runs as root; that is no warning about the file.
  std::istringstream lines(ran.error);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Running as user \"root\"") == std::string::npos) kept += line + "\n";
  ran.error = kept;
  return ran;
}

Read ReadTrace(const std::string& file) {
  Read read;
  const Ran ran = Tshark({"-r", file,
                          "-T", "fields",
                          "-E", "separator=|",
                          "-e", "usb.urb_type",
                          "-e", "usb.endpoint_address",
                          "-e", "usb.urb_status",
                          "-e", "usb.urb_len",
                          "-e", "usb.data_len",
                          "-e", "usb.capdata",
                          "-e", "usb.transfer_type",
                          "-e", "usb.urb_id",
                          "-e", "usb.setup.bRequest",
                          "-e", "usb.idVendor"});
  read.errors = ran.error;
  read.status = ran.status;
  std::istringstream lines(ran.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    fields.resize(10);
    Record record;
    // usb.urb_type is shown as the character's code ("83" for 'S') or as the character; both are read.
    const std::string& type = fields[0];
    record.type = type == "83" || type == "'S'" || type == "S"   ? "S"
                  : type == "67" || type == "'C'" || type == "C" ? "C"
                  : type == "69" || type == "'E'" || type == "E" ? "E"
                                                                 : type;
    record.endpoint = static_cast<unsigned>(std::stoul(fields[1].empty() ? "0" : fields[1], nullptr, 0));
    record.status = std::stoi(fields[2].empty() ? "0" : fields[2]);
    record.urb_length = static_cast<unsigned>(std::stoul(fields[3].empty() ? "0" : fields[3]));
    record.data_length = static_cast<unsigned>(std::stoul(fields[4].empty() ? "0" : fields[4]));
    for (char c : fields[5])
      if (c != ':') record.data += c;
    record.transfer_type = static_cast<unsigned>(std::stoul(fields[6].empty() ? "0" : fields[6], nullptr, 0));
    record.urb_id = fields[7];
    record.b_request = fields[8];
    record.vendor = fields[9];
    read.records.push_back(record);
  }
  return read;
}

// The virtual instrument in-process, with every write recorded: the bytes the library sends.
std::vector<std::string>* recorded_writes = nullptr;
int32_t QUORVIN_CALL RecordingWrite(uint32_t index, const void* data, uint32_t* count) {
  recorded_writes->push_back(Hex(static_cast<const uint8_t*>(data), *count));
  return sim::Library().write(index, data, count);
}

std::vector<std::string> ReferenceWrites() {
  std::vector<std::string> writes;
  recorded_writes = &writes;
  quorvin::DeviceLibrary device = sim::Library();
  device.write = &RecordingWrite;
  PowerOn(0x1);
  ReferenceFamilies(0, 0, device);
  recorded_writes = nullptr;
  return writes;
}

constexpr unsigned kOut = 0x02;
constexpr unsigned kIn = 0x82;

#define SKIP_WITHOUT_TSHARK()              \
  if (std::string(QUORVIN_TSHARK).empty()) \
  GTEST_SKIP() << "tshark is not installed (scripts/install-dependencies.sh)"

TEST(UsbTrace, ASessionOfEveryFamilyReadsBackInTshark) {
  SKIP_WITHOUT_TSHARK();
  InChild([] {
    const std::vector<std::string> expected_writes = ReferenceWrites();
    Scratch scratch;
    const std::string file = scratch / "session.pcap";
    setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
    setenv("QUORVIN_USB_READ_AHEAD", "32", 1);
    PowerOn(0x1);
    {
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      auto chain = std::make_unique<Chain>();
      ASSERT_EQ(UsbFamilies(*chain, 0, 0, 0).failures(), 0);
      // A command whose reply never comes: a timeout.
      setenv("QUORVIN_USB_TIMEOUT_MS", "200", 1);
      Faults hang;
      hang.hang_after_in = 0;
      bus.SetFaults(device, hang);
      EXPECT_EQ(QUORVIN_GET(chain->library(), DSOSetVOLTDIV)(0, 1, 3), 1);
      bus.SetFaults(device, Faults());
      // A stalled OUT endpoint, cleared at the next call.
      Faults stall;
      stall.stall_next_out = true;
      bus.SetFaults(device, stall);
      EXPECT_EQ(QUORVIN_GET(chain->library(), DSOSetVOLTDIV)(0, 1, 3), 1);
      EXPECT_EQ(QUORVIN_GET(chain->library(), DSOSetVOLTDIV)(0, 1, 3), 0);
      // Unplugged in the middle of a screenshot.
      Faults unplug;
      unplug.unplug_after_in = 300;
      bus.SetFaults(device, unplug);
      char bmp[] = "/tmp/quorvin-trace-shot-XXXXXX";
      const int fd = mkstemp(bmp);
      close(fd);
      unlink(bmp);
      EXPECT_EQ(QUORVIN_GET(chain->library(), ZRScreenShoot)(0, bmp), 1);
      unlink(bmp);
      chain.reset();  // unloads the device library: the trace is complete
    }
    struct stat file_stat {};
    ASSERT_EQ(stat(file.c_str(), &file_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u) << "the trace holds the instrument's data: the user's alone";

    const Read read = ReadTrace(file);
    ASSERT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "") << "tshark warns about the file";
    ASSERT_FALSE(read.records.empty());

    // Every packet the library sent, byte for byte and in order, in the submissions on bulk OUT (the
    // reference's session is the families part; the faults come after it).
    std::vector<std::string> sent;
    for (const Record& record : read.records)
      if (record.type == "S" && record.endpoint == kOut) sent.push_back(record.data);
    ASSERT_GE(sent.size(), expected_writes.size());
    for (std::size_t i = 0; i < expected_writes.size(); ++i)
      EXPECT_EQ(sent[i], expected_writes[i]) << "packet " << i;
    for (const Record& record : read.records) {
      if (record.endpoint == kOut && record.type == "S") {
        EXPECT_EQ(record.urb_length, record.data.size() / 2);
      }
      if (record.type == "S") {
        EXPECT_EQ(record.status, -115) << "a submission is in progress";
      }
      if (record.endpoint == kOut || record.endpoint == kIn) {
        EXPECT_EQ(record.transfer_type, 3u) << "bulk";
      }
    }

    // The screenshot of the families: its request, then the 601 reads (the block number, then 600 pieces
    // of 64 bytes) until the next packet; the read-ahead never queued past the block's end, so nothing is
    // left to cancel at the close.
    const std::string request = expected_writes.back();
    std::size_t at = 0;
    while (at < read.records.size() && !(read.records[at].type == "S" && read.records[at].endpoint == kOut &&
                                         read.records[at].data == request))
      ++at;
    ASSERT_LT(at, read.records.size());
    int reads = 0, pieces = 0, cancelled = 0;
    for (std::size_t i = at + 1; i < read.records.size(); ++i) {
      const Record& record = read.records[i];
      if (record.endpoint == kOut && record.type == "S") break;
      if (record.endpoint != kIn || record.type != "C") continue;
      if (record.status == 0 && record.data_length > 0) ++reads;
      if (record.status == 0 && record.data_length == 64) ++pieces;
      if (record.status == -104) ++cancelled;
      if (record.status == 0) {
        EXPECT_EQ(record.urb_length, record.data.size() / 2);
      }
    }
    EXPECT_EQ(reads, 601);
    EXPECT_GE(pieces, 600);
    EXPECT_EQ(cancelled, 0) << "no read-ahead transfer past the block's end";

    // Each completion by what its submission asked: the statuses the kernel gives the same URBs.
    std::map<std::string, unsigned> requested;
    for (const Record& record : read.records)
      if (record.type == "S") requested[record.urb_id] = record.urb_length;
    std::map<int, int> reply_statuses, drain_statuses, out_statuses;
    std::map<std::string, int> requests;  // control requests by bRequest, as Wireshark decodes them
    bool device_decoded = false;
    for (const Record& record : read.records) {
      if (record.type == "S" && record.transfer_type == 2) ++requests[record.b_request];
      if (record.vendor == "0x4348") device_decoded = true;
      if (record.type != "C") continue;
      if (record.endpoint == kIn) {
        const unsigned asked = requested[record.urb_id];
        ++(asked == 4096 ? drain_statuses : reply_statuses)[record.status];
      }
      if (record.endpoint == kOut) ++out_statuses[record.status];
    }
    // A timeout: libusb unlinks the URB, -ECONNRESET, as the kernel records it; so does the recovery's wait
    // for that reply, which never came, and the quiet checks of the drains (first open, after the failures).
    EXPECT_EQ(reply_statuses[-104], 2) << "the timeout, and the wait for its reply";
    EXPECT_GE(drain_statuses[-104], 3) << "the drains at the first open and after each failure";
    EXPECT_EQ(out_statuses[-32], 1) << "the stall";
    EXPECT_GE(reply_statuses[-108], 1) << "the unplug: under way, -ESHUTDOWN";
    EXPECT_EQ(requests["1"], 1) << "CLEAR_FEATURE: the halt cleared when it happened";
    EXPECT_EQ(requests["0"], 2) << "GET_STATUS of both endpoints at the first open";
    EXPECT_EQ(requests["6"], 3) << "GET_DESCRIPTOR: the device's and the configuration's, twice";
    EXPECT_TRUE(device_decoded) << "Wireshark decodes the device descriptor";

    // The same file has nothing the expert information calls a warning or an error.
    const Ran expert = Tshark({"-r", file, "-q", "-z", "expert,warn"});
    EXPECT_EQ(expert.status, 0);
    EXPECT_EQ(expert.output.find("Warnings"), std::string::npos) << expert.output;
    EXPECT_EQ(expert.output.find("Errors"), std::string::npos) << expert.output;
    EXPECT_EQ(expert.output.find("Malformed"), std::string::npos) << expert.output;
  });
}

nlohmann::json Survey(const Chain& chain) {
  const auto json =
      reinterpret_cast<uint32_t (*)(char*, uint32_t)>(chain.DeviceFunction("QuorvinUsbReportJson"));
  std::string text(json(nullptr, 0), '\0');
  json(text.data(), static_cast<uint32_t>(text.size() + 1));
  return nlohmann::json::parse(text);
}

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UsbTrace, OnlyANewFileIsWrittenAndAnyOtherNameIsRefused) {
  struct Case {
    const char* what;
    const char* says;
  };
  const Case cases[] = {{"file", "exists already"},         {"symlink", "is a symbolic link"},
                        {"dangling", "is a symbolic link"}, {"fifo", "is a FIFO"},
                        {"folder", "is a folder"},          {"device", "is a device node"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    if (what == "device" && getuid() != 0) {
      std::printf("skipped the device node: making one needs root\n");
      continue;
    }
    InChild([&c, what] {
      Scratch scratch;
      const std::string target = scratch / "target.txt";
      const std::string name = scratch / "trace.pcap";
      std::ofstream(target) << "the user's own file\n";
      if (what == "file") {
        std::ofstream(name) << "the user's own file\n";
      }
      if (what == "symlink") {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
      }
      if (what == "dangling") {
        ASSERT_EQ(symlink((scratch / "nothing").c_str(), name.c_str()), 0);
      }
      if (what == "fifo") {
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
      }
      if (what == "folder") {
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
      }
      if (what == "device") {
        ASSERT_EQ(mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
      }
      setenv("QUORVIN_USB_TRACE", name.c_str(), 1);
      PowerOn(0x1);
      Bus bus;
      bus.Plug("1-1", 0);
      nlohmann::json survey;
      const std::string said = CaptureStderr([&] {
        Chain chain;
        EXPECT_EQ(QUORVIN_GET(chain.library(), DSOSetVOLTDIV)(0, 1, 3), 0)
            << "the instrument works all the same";
        survey = Survey(chain);
      });
      EXPECT_NE(said.find(name + " " + c.says), std::string::npos) << said;
      EXPECT_NE(said.find("no trace is written"), std::string::npos) << said;
      EXPECT_EQ(survey["settings"]["trace"]["recording"], false);
      EXPECT_NE(survey["settings"]["trace"]["error"].get<std::string>().find(c.says), std::string::npos);
      EXPECT_EQ(Contents(target), "the user's own file\n") << "what a link names is never written";
      if (what == "file") {
        EXPECT_EQ(Contents(name), "the user's own file\n");
      }
      if (what == "dangling") {
        EXPECT_FALSE(std::filesystem::exists(scratch / "nothing")) << "a link is never followed to create";
      }
    });
  }
}

TEST(UsbTrace, ItStopsAtItsLimitAndSaysSoOnce) {
  SKIP_WITHOUT_TSHARK();
  InChild([] {
    Scratch scratch;
    const std::string file = scratch / "limited.pcap";
    setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
    setenv("QUORVIN_USB_TRACE_MAX_MB", "1", 1);
    setenv("QUORVIN_USB_TRACE_SNAPLEN", "16", 1);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    const std::string said = CaptureStderr([&] {
      Chain chain;
      const std::string shot = scratch / "screen.bmp";
      for (int i = 0; i < 12; ++i) EXPECT_EQ(QUORVIN_GET(chain.library(), ZRScreenShoot)(0, shot.c_str()), 0);
    });
    const std::string stop = "the USB trace " + file + " stops: it reached 1 MiB (QUORVIN_USB_TRACE_MAX_MB)";
    const std::size_t first = said.find(stop);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(stop, first + 1), std::string::npos) << "said once";
    struct stat file_stat {};
    ASSERT_EQ(stat(file.c_str(), &file_stat), 0);
    EXPECT_LE(file_stat.st_size, 1024 * 1024);
    EXPECT_GT(file_stat.st_size, 1000 * 1000) << "filled up to the limit";
    const Read read = ReadTrace(file);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.errors, "") << "whole records only";
    for (const Record& record : read.records)
      if (record.type == "C" && record.endpoint == kIn && record.status == 0) {
        EXPECT_LE(record.data.size() / 2, 16u) << "at most QUORVIN_USB_TRACE_SNAPLEN bytes of data";
      }
  });
}

TEST(UsbTrace, TheRingsFilesAreNamedBeforeTheExtension) {
  EXPECT_EQ(usbdev::Trace::RingName("trace.pcap", 0, 1), "trace.pcap");
  EXPECT_EQ(usbdev::Trace::RingName("trace.pcap", 2, 3), "trace.2.pcap");
  EXPECT_EQ(usbdev::Trace::RingName("/a.b/trace", 1, 3), "/a.b/trace.1");
  EXPECT_EQ(usbdev::Trace::RingName("dir/.hidden", 0, 2), "dir/.hidden.0");
}

// The rotating form: a ring of files, each a whole pcap file up to its size, the oldest emptied and written
// again; the newest records are in the file written last.
TEST(UsbTrace, ARingOfFilesKeepsTheNewestRecords) {
  SKIP_WITHOUT_TSHARK();
  Scratch scratch;
  const std::string base = scratch / "ring.pcap";
  std::string error;
  constexpr uint64_t kFile = 16 * 1024;
  auto trace = usbdev::Trace::Create(base, 64, kFile, error, 3);
  ASSERT_NE(trace, nullptr) << error;
  uint8_t data[64] = {};
  constexpr int kTransfers = 400;  // 2 records of 16 + 64 + 64 bytes each: 115 KB, seven times the ring
  for (int i = 0; i < kTransfers; ++i) {
    usbdev::Urb urb;
    urb.id = trace->NextId();
    urb.endpoint = 0x02;
    urb.address = 2;
    urb.bus = 1;
    urb.requested = 64;
    std::memcpy(data, &i, sizeof i);  // the transfer's number, to find the last one
    trace->Submitted(urb, data);
    trace->Completed(urb, 0, nullptr, 64);
  }
  trace.reset();
  EXPECT_FALSE(std::filesystem::exists(base)) << "only the ring's files";
  int newest = -1;
  std::string last;
  for (unsigned n = 0; n < 3; ++n) {
    const std::string file = usbdev::Trace::RingName(base, n, 3);
    SCOPED_TRACE(file);
    struct stat file_stat {};
    ASSERT_EQ(stat(file.c_str(), &file_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
    EXPECT_LE(static_cast<uint64_t>(file_stat.st_size), kFile);
    const Read read = ReadTrace(file);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.errors, "") << "each file a whole pcap file";
    ASSERT_FALSE(read.records.empty());
    const std::string& data_hex = read.records[read.records.size() - 2].data;  // the last submission
    uint32_t number = 0;
    for (int b = 3; b >= 0; --b)
      number = number << 8 | static_cast<uint32_t>(std::stoul(data_hex.substr(2 * b, 2), nullptr, 16));
    if (static_cast<int>(number) > newest) newest = static_cast<int>(number), last = file;
  }
  EXPECT_EQ(newest, kTransfers - 1) << "the newest record is kept";
}

// The ring's files are all created at the start, exclusively: one name of them taken and nothing is traced,
// and none of the ring is left behind.
TEST(UsbTrace, ARingWithANameTakenIsRefusedWhole) {
  Scratch scratch;
  const std::string base = scratch / "ring.pcap";
  std::ofstream(usbdev::Trace::RingName(base, 2, 3)) << "the user's own file\n";
  std::string error;
  EXPECT_EQ(usbdev::Trace::Create(base, 64, 1 << 20, error, 3), nullptr);
  EXPECT_NE(error.find(usbdev::Trace::RingName(base, 2, 3) + " exists already"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(usbdev::Trace::RingName(base, 0, 3)));
  EXPECT_FALSE(std::filesystem::exists(usbdev::Trace::RingName(base, 1, 3)));
  EXPECT_EQ(Contents(usbdev::Trace::RingName(base, 2, 3)), "the user's own file\n");
}

// Through the variables: QUORVIN_USB_TRACE_MAX_MB is the size of one file, and the trace goes on past it.
TEST(UsbTrace, TheVariablesMakeARing) {
  SKIP_WITHOUT_TSHARK();
  InChild([] {
    Scratch scratch;
    const std::string base = scratch / "long.pcap";
    setenv("QUORVIN_USB_TRACE", base.c_str(), 1);
    setenv("QUORVIN_USB_TRACE_FILES", "2", 1);
    setenv("QUORVIN_USB_TRACE_MAX_MB", "1", 1);
    setenv("QUORVIN_USB_TRACE_SNAPLEN", "0", 1);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    const std::string said = CaptureStderr([&] {
      Chain chain;
      const std::string shot = scratch / "screen.bmp";
      for (int i = 0; i < 12; ++i) EXPECT_EQ(QUORVIN_GET(chain.library(), ZRScreenShoot)(0, shot.c_str()), 0);
    });
    EXPECT_EQ(said.find("stops"), std::string::npos) << "a ring does not stop at its size: " << said;
    for (unsigned n = 0; n < 2; ++n) {
      const Read read = ReadTrace(usbdev::Trace::RingName(base, n, 2));
      EXPECT_EQ(read.status, 0);
      EXPECT_EQ(read.errors, "");
      EXPECT_GT(read.records.size(), 1000u) << "both files written";
    }
  });
}

// The recovery's steps are in the trace: an instrument that will not fall quiet is reset, which the kernel
// does with SET_FEATURE(PORT_RESET) to the port of the device's hub.
TEST(UsbTrace, AResetIsRecordedAsTheKernelSendsIt) {
  SKIP_WITHOUT_TSHARK();
  InChild([] {
    Scratch scratch;
    const std::string file = scratch / "reset.pcap";
    setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
    PowerOn(0x1);
    {
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      Faults babble;
      babble.babble = true;
      bus.SetFaults(device, babble);
      Chain chain;
      EXPECT_EQ(QUORVIN_GET(chain.library(), DSOSetVOLTDIV)(0, 1, 3), 0);
      EXPECT_EQ(bus.Resets(device), 1);
    }
    const Ran controls =
        Tshark({"-r", file, "-Y", "usb.transfer_type == 2", "-T", "fields", "-e", "usb.urb_type", "-e",
                "usb.device_address", "-e", "usb.bmRequestType", "-e", "usbhub.setup.bRequest", "-e",
                "usbhub.setup.PortFeatureSelector", "-e", "usbhub.setup.Port"});
    EXPECT_EQ(controls.status, 0) << controls.error;
    EXPECT_NE(controls.output.find("'S'\t1\t0x23\t0x03\t4\t1\n"), std::string::npos)
        << "SET_FEATURE(PORT_RESET) to port 1 of the root hub (address 1), as Wireshark decodes it:\n"
        << controls.output;
  });
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void ExpectEndsWith(const std::string& text, const std::string& end) {
  EXPECT_TRUE(EndsWith(text, end)) << "wanted at the end: " << end << "in:\n" << text;
}

// The problem-report recipe of docs/usb.md, run as written, twice in a row: each run gets files of its own
// and a trace that is written.
TEST(UsbTrace, TheProblemReportRecipeWorksTwice) {
  SKIP_WITHOUT_TSHARK();
  const std::string manual = Contents(QUORVIN_USB_DOC);
  const std::size_t section = manual.find("## Reporting a problem");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = manual.find("```sh\n", section);
  const std::size_t end = manual.find("```", start + 6);
  ASSERT_NE(start, std::string::npos);
  const std::string recipe = manual.substr(start + 6, end - start - 6);
  InChild([&recipe] {
    Scratch scratch;
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    const std::string tool = QUORVIN_TOOL_FILE;
    RunOptions options;
    options.environment = {{"PATH", tool.substr(0, tool.rfind('/')) + ":" + std::getenv("PATH")},
                           {"LD_LIBRARY_PATH", UsbDeviceFolder()}};
    for (int run = 0; run < 2; ++run) {
      const Ran ran = RunProgram({"sh", "-c", "cd '" + scratch.path + "' && " + recipe}, options);
      ExpectEndsWith(ran.output, "exit status 0\n");
    }
    int traces = 0, logs = 0, doctors = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path)) {
      const std::string name = entry.path().filename().string();
      if (EndsWith(name, "-trace.pcap")) {
        ++traces;
        const Read read = ReadTrace(entry.path().string());
        EXPECT_EQ(read.errors, "") << name;
        EXPECT_GT(read.records.size(), 1000u) << name << ": the screenshot's transfers";
      }
      logs += EndsWith(name, "-log.txt");
      doctors += EndsWith(name, "-doctor.txt");
    }
    EXPECT_EQ(traces, 2);
    EXPECT_EQ(logs, 2);
    EXPECT_EQ(doctors, 2);
  });
}

// A program that forks while it traces: the child (which has no writer thread of its own) ends without
// touching the trace, and the parent's file stays whole.
TEST(UsbTrace, AChildOfForkLeavesTheTraceToItsParent) {
  SKIP_WITHOUT_TSHARK();
  // The checkers see the child's exit without the parent's threads: ThreadSanitizer hangs in libusb's own
  // exit, and the leak checkers count what those threads hold as lost.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers cannot follow a multi-threaded process into a child of fork()";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers cannot follow a multi-threaded process into a child of fork()";
#endif
#endif
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "valgrind counts what the threads of the parent hold in the child of fork() as lost";
  InChild([] {
    Scratch scratch;
    const std::string file = scratch / "forked.pcap";
    setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    auto chain = std::make_unique<Chain>();
    EXPECT_EQ(QUORVIN_GET(chain->library(), DSOSetVOLTDIV)(0, 1, 3), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      std::exit(0);  // runs the device library's destructors, as a child's exit does
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or crashed at its exit";
    EXPECT_EQ(QUORVIN_GET(chain->library(), DSOSetVOLTDIV)(0, 1, 4), 0);
    chain.reset();
    const Read read = ReadTrace(file);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.errors, "");
    int commands = 0;
    for (const Record& record : read.records) commands += record.endpoint == kOut;
    EXPECT_EQ(commands, 4) << "two commands written, each submitted and completed, each once";
  });
}

// The tool's --usb-trace sets the trace for the device library it loads; with the virtual instrument there is
// no USB to trace, and it says so.
TEST(UsbTrace, TheToolsOptionRecordsItsSession) {
  SKIP_WITHOUT_TSHARK();
  InChild([] {
    Scratch scratch;
    const std::string file = scratch / "tool.pcap";
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    const Ran ran = RunQuorvin("--usb-trace " + file + " info");
    EXPECT_EQ(ran.status, 0) << ran.output;
    const Read read = ReadTrace(file);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.errors, "");
    int information = 0;
    for (const Record& record : read.records)
      information += record.type == "C" && record.endpoint == kIn && record.status == 0;
    EXPECT_GT(information, 0) << "the device information's reads are in the trace";
    // Asked for on the command line, a trace that cannot be written fails the run, before it does anything;
    // through the variable the instrument works without it, as before.
    const Ran again = RunQuorvin("--usb-trace " + file + " info");
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("quorvin: --usb-trace: QUORVIN_USB_TRACE=" + file + ": " + file +
                                " exists already (the trace goes only into a new file); no trace is written; "
                                "nothing was done"),
              std::string::npos)
        << again.output;
    EXPECT_EQ(again.output.find("model:"), std::string::npos) << "the command did not run";
    RunOptions variable;
    variable.environment = {{"QUORVIN_USB_TRACE", file}, {"QUORVIN_USB_LOG", "none"}};  // said all the same
    const Ran through_variable = RunQuorvin("info", variable);
    EXPECT_EQ(through_variable.status, 0) << through_variable.output;
    EXPECT_NE(through_variable.output.find(file + " exists already"), std::string::npos);
  });
  const Ran sim = RunQuorvin("--sim --usb-trace /nonexistent/trace.pcap info");
  EXPECT_EQ(sim.status, 2);
  EXPECT_NE(sim.output.find("--sim excludes --usb-trace"), std::string::npos) << sim.output;
}

}  // namespace
}  // namespace emulated
