// The VXI-11 core and abort channels' messages (VXI-11 Rev 1.0, Part B), in XDR over ONC RPC. Program
// 0x0607AF (DEVICE_CORE) version 1 on the core channel, 0x0607B0 (DEVICE_ASYNC) version 1 on the abort
// channel. The procedures and their arguments (every field a 4-byte XDR item, data opaque<>):
//   10 create_link      {clientId, lockDevice (bool), lock_timeout, device string}
//                       -> {error, lid, abortPort, maxRecvSize}
//   11 device_write     {lid, io_timeout, lock_timeout, flags, data}      -> {error, size}
//   12 device_read      {lid, requestSize, io_timeout, lock_timeout, flags, termChar} -> {error, reason,
//   data} 13 device_readstb   {lid, flags, lock_timeout, io_timeout}            -> {error, stb} 14
//   device_trigger, 15 device_clear, 16 device_remote, 17 device_local: the same arguments -> {error} 18
//   device_lock      {lid, flags, lock_timeout}                        -> {error} 19 device_unlock, 23
//   destroy_link: {lid}                              -> {error} 20 device_enable_srq, 22 device_docmd, 25
//   create_intr_chan, 26 destroy_intr_chan: not supported here
//    1 device_abort (abort channel) {lid}                                 -> {error}
// Times are milliseconds. Flags: 1 waitlock (wait lock_timeout for another link's lock), 8 end (the data
// ends a message), 0x80 termchrset (a read stops after termChar). A read's reason: 1 the requested size was
// reached, 2 the termination character was read, 4 the message ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vxi11 {

inline constexpr uint32_t kCoreProgram = 0x0607AF;
inline constexpr uint32_t kAbortProgram = 0x0607B0;
inline constexpr uint32_t kVersion = 1;

enum Procedure : uint32_t {
  kDeviceAbort = 1,
  kCreateLink = 10,
  kDeviceWrite = 11,
  kDeviceRead = 12,
  kDeviceReadStb = 13,
  kDeviceTrigger = 14,
  kDeviceClear = 15,
  kDeviceRemote = 16,
  kDeviceLocal = 17,
  kDeviceLock = 18,
  kDeviceUnlock = 19,
  kDeviceEnableSrq = 20,
  kDeviceDocmd = 22,
  kDestroyLink = 23,
  kCreateInterruptChannel = 25,
  kDestroyInterruptChannel = 26,
};

enum Error : int32_t {
  kNoError = 0,
  kSyntaxError = 1,
  kDeviceNotAccessible = 3,
  kInvalidLink = 4,
  kParameterError = 5,
  kChannelNotEstablished = 6,
  kOperationNotSupported = 8,
  kOutOfResources = 9,
  kDeviceLocked = 11,
  kNoLockHeld = 12,
  kIoTimeout = 15,
  kIoError = 17,
  kInvalidAddress = 21,
  kAbort = 23,
  kChannelAlreadyEstablished = 29,
};

inline constexpr uint32_t kWaitLock = 0x01;
inline constexpr uint32_t kEnd = 0x08;
inline constexpr uint32_t kTermCharSet = 0x80;

inline constexpr int32_t kReasonRequestCount = 0x01;
inline constexpr int32_t kReasonTermChar = 0x02;
inline constexpr int32_t kReasonEnd = 0x04;

inline constexpr std::size_t kMostDeviceName = 256;

struct CreateLinkParms {
  int32_t client_id = 0;
  bool lock_device = false;
  uint32_t lock_timeout = 0;
  std::string device;
};
struct WriteParms {
  uint32_t lid = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  std::string_view data;  // in the call's record
};
struct ReadParms {
  uint32_t lid = 0;
  uint32_t request_size = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  uint32_t flags = 0;
  char term_char = 0;
};
// device_readstb, _trigger, _clear, _remote, _local; device_lock ({lid, flags, lock_timeout}) too.
struct GenericParms {
  uint32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;
  uint32_t io_timeout = 0;
};

// Each nullopt when the arguments are not exactly the procedure's (cut short, longer, a lying length).
std::optional<CreateLinkParms> ParseCreateLink(std::string_view arguments);
std::optional<WriteParms> ParseWrite(std::string_view arguments);
std::optional<ReadParms> ParseRead(std::string_view arguments);
std::optional<GenericParms> ParseGeneric(std::string_view arguments);
std::optional<GenericParms> ParseLock(std::string_view arguments);
// device_unlock, destroy_link and device_abort: a link id alone.
std::optional<uint32_t> ParseLink(std::string_view arguments);

// The results, in XDR.
std::string CreateLinkResult(Error error, uint32_t lid, uint16_t abort_port, uint32_t most_receive);
std::string WriteResult(Error error, uint32_t size);
std::string ReadResult(Error error, int32_t reason, std::string_view data);
std::string ReadStbResult(Error error, uint8_t status_byte);
std::string ErrorResult(Error error);

}  // namespace vxi11
