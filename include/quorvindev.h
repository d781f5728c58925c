/**
 * @file quorvindev.h
 * @brief The device library that the Quorvin library talks to the instrument through.
 *
 * Four functions, all addressed by a 32-bit device index and never by the value that CH375OpenDevice returns.
 * The fake device library used by the tests, the virtual instrument and the USB device library each implement
 * exactly these four; the shipped library imports them from QuorvinDev.DLL on Windows and from
 * libquorvindev.so.1 on Linux. What follows is the contract as the library calls them: what it passes and
 * what it relies on.
 *
 * @section transactions Transactions
 * The library opens the instrument at the start of every transaction and closes it at its end; it never holds
 * an index open between its own calls. A close follows every successful open, also after a failed write or
 * read, and no close follows a failed open. In between come the writes and reads of one exchange:
 * - a command: one write of the 12-byte packet, then one read asking for 64 bytes;
 * - a block read: one write of the 12-byte request, one read asking for as many bytes as the block number (3,
 *   5, 6 or 8), then reads of 64 bytes each until the block is complete (1 to 600 of them);
 * - a stream: writes of at most 4096 bytes each and no read; a failed write is repeated from the same place,
 *   up to three failures in the whole stream; an empty stream is an open and a close.
 *
 * The slot query, CH375OpenDevice with #QUORVINDEV_SLOT_QUERY, is no transaction: no close follows it and
 * nothing else is called for it.
 *
 * @section device_threads Threads
 * The library calls these functions on its callers' threads, from several at once when they use several, and
 * does not serialise them. A device library may serialise transactions per index. The USB device library
 * (devices/usb/) and the virtual instrument (devices/virtual/) do: each holds a per-index lock from a
 * successful open to its close, so that the transactions of several threads on one index never interleave,
 * and an open of an index that another thread holds waits for that close, bounded by a timeout, after which
 * it fails with #QUORVINDEV_OPEN_FAILED. The slot query takes no lock. With a device library that does not
 * serialise, the library's callers must keep transactions on one index from overlapping (the tests' fake
 * device library records an open of an open index as a contract violation).
 */
#ifndef QUORVINDEV_H
#define QUORVINDEV_H

#include <stdint.h>

#include "quorvin.h" /* QUORVIN_CALL */

#if defined(_WIN32)
#if defined(QUORVINDEV_BUILDING_LIBRARY)
#define QUORVINDEV_API
#else
#define QUORVINDEV_API __declspec(dllimport)
#endif
#else
#define QUORVINDEV_API __attribute__((visibility("default")))
#endif

/**
 * @defgroup device_library Device library
 * @brief The four functions that every device library implements, and the values they exchange.
 * @{
 */

/**
 * @def QUORVINDEV_API
 * @brief Marks the device library's functions: `__declspec(dllimport)` for its callers on Windows, default
 *        visibility on Linux.
 */

/** @brief What CH375OpenDevice returns when the instrument cannot be opened. */
#define QUORVINDEV_OPEN_FAILED 0xFFFFFFFFu
/** @brief The index with which the library asks CH375OpenDevice for the slot bitmap. */
#define QUORVINDEV_SLOT_QUERY 0xFFFFFFFFu
/** @brief The number of slots a slot bitmap describes, 0 to 15: a 2-bit code each in 32 bits. */
#define QUORVINDEV_SLOT_COUNT 16u
/** @brief The slot code that means an instrument is present; codes 0, 2 and 3 all mean that none is. */
#define QUORVINDEV_SLOT_PRESENT 1u
/**
 * @brief The 2-bit code of one slot in a slot bitmap: bits 2i and 2i+1 for slot i.
 * @param bitmap The slot bitmap.
 * @param slot The slot, 0 to 15, which is the device index of the instrument in it.
 */
#define QUORVINDEV_SLOT_CODE(bitmap, slot) (((uint32_t)(bitmap) >> (2u * (uint32_t)(slot))) & 3u)
/**
 * @brief The bits of a slot bitmap that give slot `slot` the code `code` (a device library ORs them
 * together).
 * @param slot The slot, 0 to 15.
 * @param code The slot code, 0 to 3 (#QUORVINDEV_SLOT_PRESENT for an instrument).
 */
#define QUORVINDEV_SLOT_BITS(slot, code) (((uint32_t)(code)&3u) << (2u * (uint32_t)(slot)))

#if defined(__cplusplus)
extern "C" {
#endif

/**
 * @brief Opens the instrument at a device index, or answers the slot bitmap.
 * @param index The device index: `handle & 0xFFFF` for a call made with a device handle, the caller's whole
 *              32-bit value for ZRUSBCheckConnect, or #QUORVINDEV_SLOT_QUERY for the slot bitmap.
 * @returns #QUORVINDEV_OPEN_FAILED when the instrument cannot be opened; any other value when it is open,
 *          which the library does not use further. For #QUORVINDEV_SLOT_QUERY the slot bitmap: sixteen 2-bit
 *          codes (#QUORVINDEV_SLOT_CODE), #QUORVINDEV_SLOT_PRESENT in slot i meaning an instrument at device
 *          index i. Whatever value comes is taken as the bitmap: 0xFFFFFFFF reads as no instrument at all.
 */
QUORVINDEV_API uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index);
/**
 * @brief Closes what a successful CH375OpenDevice of the same index opened.
 *
 * Called exactly once after each successful open, also when a write or read in between failed; never after
 * a failed open and never after the slot query.
 * @param index The device index of the open.
 */
QUORVINDEV_API void QUORVIN_CALL CH375CloseDevice(uint32_t index);
/**
 * @brief Sends bytes to the instrument.
 *
 * Called only between a successful open of `index` and its close.
 * @param index The device index of the open.
 * @param data The bytes to send, never null; the library's own packet or the caller's samples, valid only
 *             during the call and never written.
 * @param count The address of a 32-bit count holding the number of bytes to send: 12 for a packet, 1 to
 *              4096 for a piece of a stream. A count written back is not examined, so a partial write
 *              reported as a success counts as one.
 * @returns Nonzero for success, 0 for failure.
 */
QUORVINDEV_API int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count);
/**
 * @brief Receives bytes from the instrument.
 *
 * Called only between a successful open of `index` and its close.
 * @param index The device index of the open.
 * @param buffer Where the bytes go, never null: no more than asked for may be written into it. Bytes that are
 *               not delivered keep what the buffer held (zeros in the library's own areas); bytes delivered
 *               before a failure may still reach the caller (DSOGetStatus, ZRGetETSUpdate) or count
 *               (the announcement of DDSDownload).
 * @param count The address of a 32-bit count: on entry the number of bytes asked for (64, or the block
 *              number for the first read of a block), on return the number delivered. The library does not
 *              examine what comes back: a short read, even an empty one, is still a read.
 * @returns Nonzero for success, 0 for failure.
 */
QUORVINDEV_API int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count);

#if defined(__cplusplus)
}
#endif

/** @} */

#endif /* QUORVINDEV_H */
