/*
 * quorvindev.h - the device library that the Quorvin library talks to the instrument through.
 *
 * Four functions, all addressed by a 32-bit device index. The fake device library used by the tests, the
 * virtual instrument and a real USB layer each implement exactly these four.
 *
 * CH375OpenDevice(index): 0xFFFFFFFF when the instrument cannot be opened, any other value when it is open.
 * Called with index 0xFFFFFFFF it returns the slot bitmap instead: sixteen 2-bit codes, code 1 in bits 2i
 * and 2i+1 meaning that an instrument is present in slot i.
 *
 * CH375CloseDevice(index): closes what CH375OpenDevice opened.
 *
 * CH375WriteData(index, data, count): sends *count bytes; nonzero for success.
 *
 * CH375ReadData(index, buffer, count): asks for *count bytes and writes back how many arrived (never more
 * than asked); nonzero for success.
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

#if defined(__cplusplus)
extern "C" {
#endif

QUORVINDEV_API uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index);
QUORVINDEV_API void QUORVIN_CALL CH375CloseDevice(uint32_t index);
QUORVINDEV_API int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count);
QUORVINDEV_API int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVINDEV_H */
