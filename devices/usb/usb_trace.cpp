#include "devices/usb/usb_trace.h"

#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The pcap file header: microsecond timestamps, this machine's byte order.
std::vector<uint8_t> FileHeaderOf(uint32_t snaplen) {
  std::vector<uint8_t> header(24);
  Put<uint32_t>(header, 0, 0xA1B2C3D4u);
  Put<uint16_t>(header, 4, 2);
  Put<uint16_t>(header, 6, 4);
  Put<int32_t>(header, 8, 0);
  Put<uint32_t>(header, 12, 0);
  Put<uint32_t>(header, 16, Trace::kHeaderBytes + snaplen);
  Put<uint32_t>(header, 20, kLinkTypeUsbLinuxMmapped);
  return header;
}

}  // namespace

int StatusOfSubmitError(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_NO_DEVICE:
      return status::kNoDevice;
    case LIBUSB_ERROR_NO_MEM:
      return status::kNoMemory;
    default:
      return status::kIo;
  }
}

int StatusOfRequestError(int libusb_error) {
  switch (libusb_error) {
    case 0:
      return 0;
    case LIBUSB_ERROR_PIPE:
      return status::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return status::kShutdown;
    default:
      return status::kProtocol;
  }
}

std::string Trace::RingName(const std::string& path, unsigned number, unsigned files) {
  if (files <= 1) return path;
  // Before the extension of the file's own name, so that "trace.pcap" stays a .pcap file; a leading dot is
  // no extension.
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::string tag = "." + std::to_string(number);
  if (dot == std::string::npos || dot <= name) return path + tag;
  return path.substr(0, dot) + tag + path.substr(dot);
}

std::vector<uint8_t> Trace::FileHeader() const {
  return FileHeaderOf(snaplen_);
}

std::unique_ptr<Trace> Trace::Create(const std::string& path, uint32_t snaplen, uint64_t max_bytes,
                                     std::string& error, unsigned files) {
  const std::vector<uint8_t> header = FileHeaderOf(snaplen);
  std::vector<int> fds;
  auto undo = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      close(fds[i]);
      unlink(RingName(path, static_cast<unsigned>(i), files).c_str());
    }
  };
  for (unsigned number = 0; number < std::max(files, 1u); ++number) {
    const std::string name = RingName(path, number, files);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int reason = errno;
      undo();
      error = "QUORVIN_USB_TRACE=" + path + ": " +
              (reason == EEXIST ? name + " " + Describe(name) + " (the trace goes only into a new file)"
                                : "cannot create " + name + ": " + std::strerror(reason)) +
              "; no trace is written";
      return nullptr;
    }
    fds.push_back(fd);
    if (!WriteAll(fd, header.data(), header.size())) {
      const int reason = errno;
      undo();
      error = "QUORVIN_USB_TRACE=" + path + ": cannot write " + name + ": " + std::strerror(reason) +
              "; no trace is written";
      return nullptr;
    }
  }
  return std::unique_ptr<Trace>(new Trace(std::move(fds), path, snaplen, max_bytes));
}

Trace::Trace(std::vector<int> fds, std::string path, uint32_t snaplen, uint64_t max_bytes)
    : fds_(std::move(fds)),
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
  writer_.join();
  fdatasync(fds_[current_]);
  for (int fd : fds_) close(fd);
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

void Trace::Submitted(const Urb& urb, const void* data, const uint8_t* setup) {
  const bool in = (urb.endpoint & 0x80) != 0;
  Record(urb, 'S', status::kInProgress, urb.requested, in ? nullptr : data, in ? 0 : urb.requested, setup);
}

void Trace::SubmitFailed(const Urb& urb, int libusb_error) {
  Record(urb, 'E', StatusOfSubmitError(libusb_error), 0, nullptr, 0, nullptr);
}

void Trace::Completed(const Urb& urb, int usbmon_status, const void* data, uint32_t actual) {
  const bool in = (urb.endpoint & 0x80) != 0;
  Record(urb, 'C', usbmon_status, actual, in ? data : nullptr, in ? actual : 0, nullptr);
}

void Trace::Record(const Urb& urb, char event, int usbmon_status, uint32_t length, const void* data,
                   uint32_t captured, const uint8_t* setup) {
  if (Forked()) return;
  const bool in = (urb.endpoint & 0x80) != 0;
  if (data == nullptr) captured = 0;
  if (captured > snaplen_) captured = snaplen_;
  timespec now{};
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
  std::memcpy(header + 32, &length, 4);
  std::memcpy(header + 36, &captured, 4);
  if (setup != nullptr) std::memcpy(header + 40, setup, 8);
  // interval, start_frame, xfer_flags and the number of isochronous descriptors stay 0.
  if (captured > 0) std::memcpy(header + kHeaderBytes, data, captured);

  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [this] { return stopped_ || queue_.size() < kQueueRecords; });
  if (stopped_) return;
  bool next_file = false;
  if (accepted_ + bytes.size() > max_bytes_) {
    if (fds_.size() == 1) {
      Stop("it reached " + std::to_string(max_bytes_ / (1024 * 1024)) +
           " MiB (QUORVIN_USB_TRACE_MAX_MB); later transfers are not recorded");
      return;
    }
    next_file = true;
    accepted_ = 24;
  }
  accepted_ += bytes.size();
  queue_.push_back({std::move(bytes), next_file});
  lock.unlock();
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

bool Trace::NextFile() {
  current_ = (current_ + 1) % fds_.size();
  const int fd = fds_[current_];
  const std::vector<uint8_t> header = FileHeader();
  if (ftruncate(fd, 0) != 0) return false;
  written_ = 0;
  if (!WriteAll(fd, header.data(), header.size())) return false;
  written_ = header.size();
  return true;
}

void Trace::Writer() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, and everything written
    std::deque<Queued> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    changed_.notify_all();  // room in the queue again
    bool good = true;
    int error = 0;
    uint64_t records = 0;
    std::vector<uint8_t> bytes;
    // Whole records at a time into the current file; a record that begins the next file first finishes
    // this one.
    auto write_out = [&] {
      if (bytes.empty() || !good) return;
      good = WriteAll(fds_[current_], bytes.data(), bytes.size());
      error = errno;
      if (good) written_ += bytes.size();
      bytes.clear();
    };
    for (const Queued& record : batch) {
      if (record.next_file) {
        write_out();
        if (good && !NextFile()) good = false, error = errno;
      }
      if (!good) break;
      bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
      ++records;
    }
    write_out();
    lock.lock();
    writing_ = false;
    if (good) {
      records_ += records;
    } else {
      // Cut back to the last whole record, so that the file stays readable to its end.
      const int cut = ftruncate(fds_[current_], static_cast<off_t>(written_));
      (void)cut;  // nothing more to do when even that fails
      Stop(std::string("cannot write it: ") + std::strerror(error) + "; later transfers are not recorded");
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
  Flush();
  for (int fd : fds_) fdatasync(fd);  // not just the current file: the writer may move on meanwhile
}

}  // namespace usbdev
