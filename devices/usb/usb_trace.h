// The transfer trace (QUORVIN_USB_TRACE=FILE): every transfer the device library submits and every
// completion, as a pcap file of the Linux usbmon link type (LINKTYPE_USB_LINUX_MMAPPED, 220) that Wireshark
// and tshark read: one record per event with the 64-byte usbmon header (URB id, 'S' submission, 'C'
// completion or 'E' failed submission, transfer type, endpoint with its direction, device address, bus,
// timestamp, status as a negative errno, requested or actual length) and the data, at most
// QUORVIN_USB_TRACE_SNAPLEN bytes of it: an OUT transfer's data in its submission, an IN transfer's in its
// completion, as usbmon records them.
//
// The file is the user's: it is created new (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600, as it holds the
// instrument's data); an existing name of any kind (file, symlink, device node, FIFO, folder) is refused
// and nothing is traced. It never grows past QUORVIN_USB_TRACE_MAX_MB (64 MiB by default): the record that
// would pass it stops the trace, which says so once on stderr. A write that fails (a full disk) stops it as
// well, with the file cut back to its last whole record.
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

// The usbmon statuses (negative errno values) of a completion.
namespace status {
inline constexpr int kInProgress = -115;  // -EINPROGRESS, every submission
inline constexpr int kCancelled = -2;     // -ENOENT: cancelled (read-ahead transfers at the close)
inline constexpr int kTimedOut = -110;    // -ETIMEDOUT
inline constexpr int kStall = -32;        // -EPIPE
inline constexpr int kNoDevice = -19;     // -ENODEV: unplugged
inline constexpr int kOverflow = -75;     // -EOVERFLOW
inline constexpr int kIo = -5;            // -EIO: anything else
}  // namespace status

// A libusb error code (0 for success) as a usbmon status.
int StatusOfError(int libusb_error);

class Trace {
 public:
  static constexpr std::size_t kQueueRecords = 1024;
  static constexpr uint32_t kHeaderBytes = 64;

  // Creates `path` and writes the file header: the trace, or null with `error` saying why nothing is traced.
  static std::unique_ptr<Trace> Create(const std::string& path, uint32_t snaplen, uint64_t max_bytes,
                                       std::string& error);
  ~Trace();  // writes what is queued, syncs, ends the writer thread
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  uint64_t NextId();
  // A submission: an OUT transfer's data goes with it.
  void Submitted(const Urb& urb, const void* data);
  // A submission that failed at once, with the libusb error.
  void SubmitFailed(const Urb& urb, int libusb_error);
  // A completion with its usbmon status and the `actual` bytes: an IN transfer's data goes with it.
  void Completed(const Urb& urb, int usbmon_status, const void* data, uint32_t actual);
  // A control transfer on endpoint 0 with its 8-byte setup packet (clearing a halt), submission and
  // completion at once.
  void Control(const Urb& urb, const uint8_t setup[8], int libusb_error);

  void Flush();  // returns once every record handed over is written
  void Sync();   // Flush, then fdatasync

  const std::string& path() const { return path_; }
  // This process is a child of the one that made the trace: it must leave the trace alone, and not even
  // destroy it (its condition variable counts the parent's writer thread as a waiter).
  bool Forked() const;
  uint64_t records() const;  // written so far

 private:
  Trace(int fd, std::string path, uint32_t snaplen, uint64_t max_bytes);
  void Record(const Urb& urb, char event, int usbmon_status, uint32_t length, const void* data,
              uint32_t captured, const uint8_t* setup);
  void Stop(const std::string& why);  // with lock_ held: no more records, said once on stderr
  void Writer();

  int fd_;
  long owner_;  // the process that made it
  std::string path_;
  uint32_t snaplen_;
  uint64_t max_bytes_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  bool writing_ = false;   // the writer holds records taken from the queue
  bool stopped_ = false;   // no more records are taken
  bool ending_ = false;    // the destructor asks the writer to end
  uint64_t accepted_ = 0;  // bytes taken for the file, its header included
  uint64_t written_ = 0;   // bytes in the file
  uint64_t records_ = 0;   // records written
  uint64_t next_id_ = 1;
  std::thread writer_;
};

}  // namespace usbdev
