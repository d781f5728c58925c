// The transfer trace (QUORVIN_USB_TRACE=FILE): every transfer the device library submits and every
// completion, as a pcap file of the Linux usbmon link type (LINKTYPE_USB_LINUX_MMAPPED, 220) that Wireshark
// and tshark read: one record per event with the 64-byte usbmon header (URB id, 'S' submission, 'C'
// completion or 'E' failed submission, transfer type, endpoint with its direction, device address, bus,
// timestamp, status as a negative errno, requested or actual length, the setup packet of a control
// transfer) and the data, at most QUORVIN_USB_TRACE_SNAPLEN bytes of it: an OUT transfer's data in its
// submission, an IN transfer's in its completion, as usbmon records them. Control transfers are there too:
// the descriptor requests (the device and configuration descriptors at a device's first open while tracing,
// so that Wireshark knows the device; string descriptors), the halts looked for and cleared, and a reset
// (the SET_FEATURE(PORT_RESET) that the kernel sends the device's hub).
//
// The statuses are those the kernel gives the same URBs (its usbmon documentation and USB error codes): a
// transfer that libusb gives up at its timeout, or cancels, is unlinked (-ECONNRESET); a transfer under way
// at an unplug completes with -ESHUTDOWN, and a submission to a device already gone is refused ('E',
// -ENODEV); a stall is -EPIPE.
//
// The file is the user's: it is created new (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600, as it holds the
// instrument's data); an existing name of any kind (file, symlink, device node, FIFO, folder) is refused
// and nothing is traced. It never grows past QUORVIN_USB_TRACE_MAX_MB (64 MiB by default): the record that
// would pass it stops the trace, which says so once on stderr. A write that fails (a full disk) stops it as
// well, with the file cut back to its last whole record.
//
// The rotating form (QUORVIN_USB_TRACE_FILES=n above 1, as tcpdump -C -W): n files, FILE with .0, .1, ...
// before its extension (trace.0.pcap, trace.1.pcap), all created exclusively at the start (if any of their
// names exists, nothing is traced and none is left behind) and held open, so that only this process ever
// writes them; each takes records up to QUORVIN_USB_TRACE_MAX_MB, then the next is emptied and written, the
// first again after the last. Each file is a whole pcap file; the newest records are in the file written
// last, so that a fault after hours is still in the trace.
//
// Threads: the record is built on the calling thread and handed to a writer thread of the trace's own
// through a queue of at most kQueueRecords records; a full queue makes the caller wait. The writer appends
// whole records with write(2), so that what it wrote survives a crash of the program; Flush waits until
// every record handed over is written. The device library flushes at the end of every transaction, so a
// crash loses at most the records of the transactions running at that moment (never more than
// kQueueRecords); Sync (at unload and when an instrument is unplugged) also asks the system to put the
// file on disk.
//
// A child of fork() records nothing (the writer thread is its parent's, and so is the file): only the
// process that created the trace writes it.
//
// Off (no QUORVIN_USB_TRACE), there is no trace object and each transfer costs one null test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbdev {

// What a record says about its transfer besides status and data.
struct Urb {
  uint64_t id = 0;       // the same in the submission and the completion
  uint8_t type = 3;      // usbmon's transfer type: 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t endpoint = 0;  // with the direction bit 0x80 for IN
  uint8_t address = 0;   // the device address
  uint16_t bus = 0;
  uint32_t requested = 0;  // the transfer's length
};

// The usbmon statuses (negative errno values), as the kernel gives them.
namespace status {
inline constexpr int kInProgress = -115;  // -EINPROGRESS, every submission
inline constexpr int kUnlinked = -104;    // -ECONNRESET: unlinked by libusb (its timeout, a cancel)
inline constexpr int kStall = -32;        // -EPIPE
inline constexpr int kShutdown = -108;    // -ESHUTDOWN: under way when the device was unplugged
inline constexpr int kNoDevice = -19;     // -ENODEV: a submission to a device already gone ('E')
inline constexpr int kOverflow = -75;     // -EOVERFLOW: babble
inline constexpr int kProtocol = -71;     // -EPROTO: any other bus error
inline constexpr int kNoMemory = -12;     // -ENOMEM: a submission refused for want of memory ('E')
inline constexpr int kIo = -5;            // -EIO: a submission refused for another reason ('E')
}  // namespace status

// The status of a submission that libusb refused with `libusb_error`.
int StatusOfSubmitError(int libusb_error);
// The status of a request that libusb made through an ioctl of its own and reported as `libusb_error`
// (clearing a halt, resetting): 0, -EPIPE, -ESHUTDOWN or -EPROTO.
int StatusOfRequestError(int libusb_error);

class Trace {
 public:
  static constexpr std::size_t kQueueRecords = 1024;
  static constexpr uint32_t kHeaderBytes = 64;

  // Creates `path` (or, for `files` above 1, its ring of files) and writes the file header: the trace, or
  // null with `error` saying why nothing is traced.
  static std::unique_ptr<Trace> Create(const std::string& path, uint32_t snaplen, uint64_t max_bytes,
                                       std::string& error, unsigned files = 1);
  // The name of file `number` of a ring of `files` made from `path`: "trace.pcap", 1 of 3 -> "trace.1.pcap".
  static std::string RingName(const std::string& path, unsigned number, unsigned files);
  ~Trace();  // writes what is queued, syncs, ends the writer thread
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  uint64_t NextId();
  // A submission: an OUT transfer's data goes with it; a control transfer's 8-byte setup packet.
  void Submitted(const Urb& urb, const void* data, const uint8_t* setup = nullptr);
  // A submission that failed at once, with the libusb error.
  void SubmitFailed(const Urb& urb, int libusb_error);
  // A completion with its usbmon status and the `actual` bytes: an IN transfer's data goes with it.
  void Completed(const Urb& urb, int usbmon_status, const void* data, uint32_t actual);

  void Flush();  // returns once every record handed over is written
  void Sync();   // Flush, then fdatasync

  const std::string& path() const { return path_; }  // as given (the ring's files are named from it)
  // This process is a child of the one that made the trace: it must leave the trace alone, and not even
  // destroy it (its condition variable counts the parent's writer thread as a waiter).
  bool Forked() const;
  uint64_t records() const;  // written so far

 private:
  struct Queued {
    std::vector<uint8_t> bytes;
    bool next_file = false;  // the ring's next file is emptied and begun before this record
  };
  Trace(std::vector<int> fds, std::string path, uint32_t snaplen, uint64_t max_bytes);
  void Record(const Urb& urb, char event, int usbmon_status, uint32_t length, const void* data,
              uint32_t captured, const uint8_t* setup);
  void Stop(const std::string& why);  // with lock_ held: no more records, said once on stderr
  bool NextFile();                    // on the writer: empties the ring's next file and writes its header
  std::vector<uint8_t> FileHeader() const;
  void Writer();

  std::vector<int> fds_;  // the file, or the ring's files in order
  std::size_t current_ = 0;
  long owner_;  // the process that made it
  std::string path_;
  uint32_t snaplen_;
  uint64_t max_bytes_;  // of one file
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  bool writing_ = false;   // the writer holds records taken from the queue
  bool stopped_ = false;   // no more records are taken
  bool ending_ = false;    // the destructor asks the writer to end
  uint64_t accepted_ = 0;  // bytes taken for the current file, its header included
  uint64_t written_ = 0;   // bytes in the current file
  uint64_t records_ = 0;   // records written
  uint64_t next_id_ = 1;
  std::thread writer_;
};

}  // namespace usbdev
