/*
 * Records USB transfers in a new pcap file, each event behind a usbmon header. Create writes the
 * file header and the constructor starts the writer thread. The calling threads build complete
 * records in Record and queue them; Writer takes the queue over in batches and writes without
 * holding the lock. lock_ guards the queue, the counters and the flags, and changed_ announces
 * each change of them. Once Stop has run, at the size limit or after a failed write, nothing more
 * is accepted. A forked child records nothing.
 */
#include "devices/usb/usb_trace.h"

#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace usbdev {
namespace {

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

template <typename Value>
void Put(std::vector<uint8_t>& bytes, std::size_t offset, Value value) {
  // memcpy allows offsets that are not aligned for the type. The caller names the type, which
  // fixes the field's width, and must have sized the vector to hold it.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::string Describe(const std::string& path) {
  struct stat file {};
  // lstat, so that a symbolic link is named as such and not as its target. If the entry has
  // vanished since the open failed, the general wording serves.
  if (lstat(path.c_str(), &file) != 0) return "exists already";
  if (S_ISLNK(file.st_mode)) return "is a symbolic link";
  if (S_ISDIR(file.st_mode)) return "is a folder";
  if (S_ISFIFO(file.st_mode)) return "is a FIFO";
  if (S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode)) return "is a device node";
  if (S_ISSOCK(file.st_mode)) return "is a socket";
  return "exists already";
}

// write(2) of all of `bytes`; false with errno set when it fails.
bool WriteAll(int fd, const uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, yet the callers turn errno into their message.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int StatusOfError(int libusb_error) {
  switch (libusb_error) {
    case 0:
      return 0;
    case LIBUSB_ERROR_TIMEOUT:
      return status::kTimedOut;
    case LIBUSB_ERROR_PIPE:
      return status::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
      return status::kNoDevice;
    case LIBUSB_ERROR_OVERFLOW:
      return status::kOverflow;
    case LIBUSB_ERROR_INTERRUPTED:
      return status::kCancelled;
    default:
      return status::kIo;
  }
}

std::unique_ptr<Trace> Trace::Create(const std::string& path, uint32_t snaplen, uint64_t max_bytes,
                                     std::string& error) {
  // O_EXCL refuses any existing name, links included, so no file is overwritten. Mode 0600 keeps
  // the recorded data to its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because the lstat in Describe can change errno.
    const int reason = errno;
    error = "QUORVIN_USB_TRACE=" + path + ": " +
            (reason == EEXIST ? path + " " + Describe(path) + " (the trace goes only into a new file)"
                              : std::string("cannot create it: ") + std::strerror(reason)) +
            "; no trace is written";
    return nullptr;
  }
  std::vector<uint8_t> header(24);
  Put<uint32_t>(header, 0, 0xA1B2C3D4u);  // microsecond timestamps, this machine's byte order
  Put<uint16_t>(header, 4, 2);
  Put<uint16_t>(header, 6, 4);
  Put<int32_t>(header, 8, 0);
  Put<uint32_t>(header, 12, 0);
  // The limit per record includes the usbmon header, since each record's captured bytes start with
  // it.
  Put<uint32_t>(header, 16, kHeaderBytes + snaplen);
  Put<uint32_t>(header, 20, kLinkTypeUsbLinuxMmapped);
  if (!WriteAll(fd, header.data(), header.size())) {
    error =
        "QUORVIN_USB_TRACE=" + path + ": cannot write it: " + std::strerror(errno) + "; no trace is written";
    close(fd);
    // Without the unlink, the next attempt with this path would be refused because the file
    // exists.
    unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<Trace>(new Trace(fd, path, snaplen, max_bytes));
}

// Both counters start at 24, the file header already written, so that the size limit covers the
// whole file and a cut lands at the right offset.
Trace::Trace(int fd, std::string path, uint32_t snaplen, uint64_t max_bytes)
    : fd_(fd),
      owner_(static_cast<long>(getpid())),
      path_(std::move(path)),
      snaplen_(snaplen),
      max_bytes_(max_bytes),
      accepted_(24),
      written_(24) {
  writer_ = std::thread([this] { Writer(); });
}

bool Trace::Forked() const {
  // A fork copies the queue but not the writer thread, so a child waiting for room or for a flush
  // would wait for ever.
  return static_cast<long>(getpid()) != owner_;
}

Trace::~Trace() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  // Writer empties the queue before it returns, and it uses fd_, so the join must come before the
  // sync and the close.
  writer_.join();
  fdatasync(fd_);
  close(fd_);
}

uint64_t Trace::NextId() {
  if (Forked()) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  return next_id_++;
}

uint64_t Trace::records() const {
  std::lock_guard<std::mutex> lock(lock_);
  return records_;
}

void Trace::Submitted(const Urb& urb, const void* data) {
  // Bit 0x80 marks an IN endpoint, such as 0x82. OUT data is known at submission and IN data at
  // completion, so each is recorded with that event.
  const bool in = (urb.endpoint & 0x80) != 0;
  Record(urb, 'S', status::kInProgress, urb.requested, in ? nullptr : data, in ? 0 : urb.requested, nullptr);
}

void Trace::SubmitFailed(const Urb& urb, int libusb_error) {
  Record(urb, 'E', StatusOfError(libusb_error), 0, nullptr, 0, nullptr);
}

void Trace::Completed(const Urb& urb, int usbmon_status, const void* data, uint32_t actual) {
  const bool in = (urb.endpoint & 0x80) != 0;
  Record(urb, 'C', usbmon_status, actual, in ? data : nullptr, in ? actual : 0, nullptr);
}

void Trace::Control(const Urb& urb, const uint8_t setup[8], int libusb_error) {
  // Both records are made after the transfer has ended, so their times do not show how long it
  // took.
  Record(urb, 'S', status::kInProgress, 0, nullptr, 0, setup);
  Record(urb, 'C', StatusOfError(libusb_error), 0, nullptr, 0, nullptr);
}

void Trace::Record(const Urb& urb, char event, int usbmon_status, uint32_t length, const void* data,
                   uint32_t captured, const uint8_t* setup) {
  if (Forked()) return;
  const bool in = (urb.endpoint & 0x80) != 0;
  if (data == nullptr) captured = 0;
  // With a snaplen of 64, a 512-byte transfer stores 64 bytes, while the record header still
  // states 512 as the original length.
  if (captured > snaplen_) captured = snaplen_;
  timespec now{};
  // Timed before any wait for room in the queue. Records from several threads can therefore enter
  // the file slightly out of time order.
  clock_gettime(CLOCK_REALTIME, &now);
  const auto usec = static_cast<uint32_t>(now.tv_nsec / 1000);
  std::vector<uint8_t> bytes(16 + kHeaderBytes + captured, 0);
  // The pcap record header: the time, the bytes in the file and the bytes of the event. An event without
  // data of its direction (an IN submission, an OUT completion) has none to cut short.
  const uint32_t own_length = data != nullptr ? length : 0;
  Put<uint32_t>(bytes, 0, static_cast<uint32_t>(now.tv_sec));
  Put<uint32_t>(bytes, 4, usec);
  Put<uint32_t>(bytes, 8, kHeaderBytes + captured);
  Put<uint32_t>(bytes, 12, kHeaderBytes + own_length);
  // The usbmon header (struct usbmon_packet of the kernel's usbmon documentation), in this machine's order.
  uint8_t* header = bytes.data() + 16;
  std::memcpy(header + 0, &urb.id, 8);
  header[8] = static_cast<uint8_t>(event);
  header[9] = urb.type;
  header[10] = urb.endpoint;
  header[11] = urb.address;
  std::memcpy(header + 12, &urb.bus, 2);
  header[14] = setup != nullptr ? 0 : '-';
  // 0: data follows; '<' an IN submission and '>' an OUT completion, which carry none.
  header[15] = data != nullptr ? 0
                               : static_cast<uint8_t>(event == 'S' && in    ? '<'
                                                      : event == 'C' && !in ? '>'
                                                                            : 0);
  const int64_t seconds = now.tv_sec;
  const auto microseconds = static_cast<int32_t>(usec);
  std::memcpy(header + 16, &seconds, 8);
  std::memcpy(header + 24, &microseconds, 4);
  std::memcpy(header + 28, &usbmon_status, 4);
  // Unlike own_length, this is the length of the event itself: an IN submission for 512 bytes says
  // 512 here although it carries no data.
  std::memcpy(header + 32, &length, 4);
  std::memcpy(header + 36, &captured, 4);
  if (setup != nullptr) std::memcpy(header + 40, setup, 8);
  // interval, start_frame, xfer_flags and the number of isochronous descriptors stay 0.
  if (captured > 0) std::memcpy(header + kHeaderBytes, data, captured);

  std::unique_lock<std::mutex> lock(lock_);
  // A full queue holds the caller back until Writer takes the batch, so that no record is dropped
  // for lack of room.
  changed_.wait(lock, [this] { return stopped_ || queue_.size() < kQueueRecords; });
  if (stopped_) return;
  // accepted_ includes records still queued, so the limit holds before anything is written. A
  // record that would pass it is left out whole.
  if (accepted_ + bytes.size() > max_bytes_) {
    Stop("it reached " + std::to_string(max_bytes_ / (1024 * 1024)) +
         " MiB (QUORVIN_USB_TRACE_MAX_MB); later transfers are not recorded");
    return;
  }
  accepted_ += bytes.size();
  queue_.push_back(std::move(bytes));
  lock.unlock();
  // notify_all, because Record, Writer and Flush wait on the same variable for different
  // conditions; waking one could wake the wrong one.
  changed_.notify_all();
}

// Call with lock_ held. The flag is not cleared again, and the wake-up releases callers waiting
// for room.
void Trace::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  std::fprintf(stderr, "quorvindev: the USB trace %s stops: %s\n", path_.c_str(), why.c_str());
  changed_.notify_all();
}

void Trace::Writer() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, and everything written
    std::deque<std::vector<uint8_t>> batch;
    batch.swap(queue_);
    // Flush sees an empty queue from here on; this flag tells it that the batch is not yet
    // written.
    writing_ = true;
    lock.unlock();
    changed_.notify_all();  // room in the queue again
    std::vector<uint8_t> bytes;
    for (const auto& record : batch) bytes.insert(bytes.end(), record.begin(), record.end());
    const bool good = WriteAll(fd_, bytes.data(), bytes.size());
    // Kept before the lock and ftruncate can change errno.
    const int error = errno;
    lock.lock();
    writing_ = false;
    if (good) {
      // Advances by whole batches, so after a failed write the cut removes everything of that
      // batch.
      written_ += bytes.size();
      records_ += batch.size();
    } else {
      // Cut back to the last whole record, so that the file stays readable to its end.
      const int cut = ftruncate(fd_, static_cast<off_t>(written_));
      (void)cut;  // nothing more to do when even that fails
      Stop(std::string("cannot write it: ") + std::strerror(error) + "; later transfers are not recorded");
      // The queued records are given up; left in place, they would be written after the cut.
      queue_.clear();
    }
    changed_.notify_all();
  }
}

void Trace::Flush() {
  if (Forked()) return;
  std::unique_lock<std::mutex> lock(lock_);
  // Also returns after a failed write, so it does not prove that the records reached the file.
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void Trace::Sync() {
  if (Forked()) return;
  // Flush first, since fdatasync covers just what Writer has already handed to the kernel.
  Flush();
  fdatasync(fd_);
}

}  // namespace usbdev
