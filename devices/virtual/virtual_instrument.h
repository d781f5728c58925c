/*
 * The virtual instrument: a device library that behaves like the instrument as the library sees it.
 *
 * It implements the four device functions (as VirtualDeviceOpen... in every build, and as CH375OpenDevice...
 * in the shared build, sim/libquorvindev.so.1 / bin/sim/QuorvinDev.DLL), keeps the state of up to 16
 * instruments (one in slot 0 after a reset) and speaks the wire protocol strictly:
 *
 *   write  A0 00 00 00 | code | value   set: a code the library sends is remembered and acknowledged with
 *                                       84 00 00 00; any other code is answered 85 00 00 00
 *   write  A1 00 00 00 | code | value   get: codes 6 (64-byte status), 43, 61, 68 and 73 are answered from
 *                                       the remembered state; any other code 85 00 00 00
 *   write  A2 00 00 00 | bytes | 9      announcement: acknowledged when `bytes` is even and at most 131070;
 *                                       then exactly `bytes` bytes in writes of any size (the library sends
 *                                       4096 at a time, in transactions of their own) become the generator's
 *                                       waveform, 16-bit samples low byte first
 *   write  A3 00 00 00 | length | block block read: blocks 3 (10116 bytes), 5 (38400), 6 (176) and 8 (22);
 *                                       the first read then delivers a preamble, the next ceil(length / 64)
 *                                       reads deliver the block in pieces of 64 bytes
 *   read   64 bytes                     after a set or a get, the reply
 *
 * Anything else breaks the protocol and fails as hardware would: the call returns failure, nothing changes,
 * and the fault is logged (VirtualFaultCount). Faults: a write, read or close on a slot that is not open; an
 * open of a slot that is already open; a read with no reply pending; a command packet that is not 12 bytes,
 * or that arrives while a reply is still pending; an unknown header; a block request for an unknown block or
 * with another length; a stream longer than its announcement (the stream is then abandoned). A close drops a
 * reply not yet read; an announced stream survives it (the data comes in a transaction of its own).
 *
 * What the numbers mean is in devices/virtual/meanings.h, published by VirtualMeanings.
 *
 * Deterministic: every slot has its own seeded generator (for the meter's noise) and its own clock, which
 * advances by a fixed step at every open (1 ms unless set) and by VirtualAdvanceClock; nothing reads the wall
 * clock. Thread-safe: one lock guards all slots.
 *
 * The per-slot lock rule of a device library: a successful open holds the slot for the opening thread until
 * its close. An open of a slot that another thread holds waits for that close, at most one second (then it
 * fails and logs a fault), so that two threads' transactions on one slot follow each other; only an open of
 * a slot that the same thread already holds is the fault "already open" at once.
 */
#ifndef QUORVIN_VIRTUAL_INSTRUMENT_H
#define QUORVIN_VIRTUAL_INSTRUMENT_H

#include <stdint.h>

#include "quorvin.h" /* QUORVIN_CALL */

#if defined(_WIN32) && defined(QUORVIN_VIRTUAL_SHARED)
#define VIRTUAL_API __declspec(dllexport)
#elif defined(QUORVIN_VIRTUAL_SHARED)
#define VIRTUAL_API __attribute__((visibility("default")))
#else
#define VIRTUAL_API
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The four device functions. */
VIRTUAL_API uint32_t QUORVIN_CALL VirtualDeviceOpen(uint32_t index);
VIRTUAL_API void QUORVIN_CALL VirtualDeviceClose(uint32_t index);
VIRTUAL_API int32_t QUORVIN_CALL VirtualDeviceWrite(uint32_t index, const void* data, uint32_t* count);
VIRTUAL_API int32_t QUORVIN_CALL VirtualDeviceRead(uint32_t index, void* buffer, uint32_t* count);

/* Power-on state everywhere: one instrument in slot 0, every setting at its power-on value, no waveform,
 * clocks at 0 advancing 1000 microseconds per open, generators seeded from `seed`, the fault log empty. */
VIRTUAL_API void VirtualReset(uint64_t seed);
/* Bit i set: an instrument sits in slot i (0-15). Slots keep their state when they come and go. */
VIRTUAL_API void VirtualSetSlots(uint32_t mask);
/* How far a slot's clock advances at each open; 0 freezes the clocks. */
VIRTUAL_API void VirtualSetClockStep(uint64_t microseconds);
VIRTUAL_API void VirtualSetClock(uint32_t slot, uint64_t microseconds);
VIRTUAL_API void VirtualAdvanceClock(uint32_t slot, uint64_t microseconds);
VIRTUAL_API uint64_t VirtualClock(uint32_t slot);

/* The remembered value of a setting (see meanings.h for sel): 1 when it was set since power-on or factory
 * setup, 0 when it holds its power-on value; `value` receives it in either case. */
VIRTUAL_API int32_t VirtualSetting(uint32_t slot, uint32_t code, uint32_t sel, uint32_t* value);
/* The generator's downloaded waveform: copies up to `capacity` samples, returns how many there are. */
VIRTUAL_API uint32_t VirtualWaveform(uint32_t slot, uint16_t* samples, uint32_t capacity);
/* The table the generator plays while none was downloaded, one period of a sine: returns its length in
 * points; its peak in microvolts goes to `peak_microvolts` (when not null). */
VIRTUAL_API uint32_t VirtualOwnTable(uint32_t* peak_microvolts);

/* The protocol fault log: how many faults since the reset, and the text of fault i (the first 64 are kept),
 * copied zero-terminated into `buffer`; returns the text's full length (0 when there is no such fault). */
VIRTUAL_API uint32_t VirtualFaultCount(void);
VIRTUAL_API uint32_t VirtualFaultText(uint32_t i, char* buffer, uint32_t capacity);

/* What this instrument makes of the numbers of the controls, as data for the front ends (a device library
 * for a real instrument has no such function, and the front ends then show the numbers alone). Copies the
 * text, zero-terminated, into `buffer` when `capacity` holds it and its zero; returns the text's length.
 * One record per line, its fields separated by tabs:
 *   control  EXPORT  CODE  VARIANT  SEL  TEXT   what a control's code means: VARIANT "(0)" or empty, SEL what
 *                                               sel stands for (empty when the layout has none), TEXT what
 *                                               the value stands for
 *   value    EXPORT  N  LABEL                   the value N of the control's val (or value) means LABEL
 *   note     FAMILY  TEXT                       a line about the family (oscilloscope, multimeter, generator
 *                                               or instrument): its inputs, its sample format
 *   status   OFFSET  WIDTH  KEY  TEXT           a field of the 64-byte status (little-endian)
 *   setting  OFFSET  TEXT                       a word of the settings block */
VIRTUAL_API uint32_t QUORVIN_CALL VirtualMeanings(char* buffer, uint32_t capacity);

/* Every slot's state to a text file and back, so that a session can span several processes. Pending
 * transactions are not saved. Names are UTF-8 on every system (on Windows they reach the wide-character API).
 * Load locks the state (through `FILE`.lock, where FILE is the file `path` finally names, symbolic links
 * followed) and keeps it locked until the next save, so that a load, changes and a save by one process are
 * never interleaved with another's; it replaces the whole state, and on failure (1) nothing changes, with
 * errno ENOENT when there is no such file (the lock is then held all the same: a first save follows), EINVAL
 * when the file is not a saved state. Save writes the state the one way a user's file is written
 * (files/user_file.h: a temporary file beside it, under a short unpredictable name, flushed and renamed over
 * it; mode and owner kept; a symbolic link followed; a file with several names rewritten in place) and
 * releases the lock. Both return 0 on success, 1 on failure (with errno set). */
VIRTUAL_API int32_t VirtualSaveState(const char* path);
VIRTUAL_API int32_t VirtualLoadState(const char* path);
/* Saves as VirtualSaveState does but keeps the lock: for a process that loads once, saves after every change
 * and runs on (quorvin serve), so that no other process slips in between two saves. */
VIRTUAL_API int32_t VirtualKeepState(const char* path);
/* The state's lock without waiting: 0 when this process holds it now (a following load or save uses it), 2
 * when another process holds it (*holder: its process id, 0 when unknown), 1 when the lock file cannot be
 * made or locked (errno ELOOP: it is a symbolic link; EINVAL: it is not a regular file; else the system's).
 * The lock file's name goes zero-terminated into `lock_name` (when not null; cut to `capacity`). */
VIRTUAL_API int32_t VirtualTryLockState(const char* path, uint32_t* holder, char* lock_name,
                                        uint32_t capacity);

#if defined(__cplusplus)
}

#include "transport/device_library.h"

namespace sim {

inline quorvin::DeviceLibrary Library() {
  return {&VirtualDeviceOpen, &VirtualDeviceClose, &VirtualDeviceWrite, &VirtualDeviceRead};
}

}  // namespace sim
#endif

#endif /* QUORVIN_VIRTUAL_INSTRUMENT_H */
