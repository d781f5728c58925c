/* The device library's link interface: what a program that uses libquorvin.so.1 links against, so that the
 * library's need for libquorvindev.so.1 is met at link time whichever device library the program finds at run
 * time (the USB device library, the virtual instrument or the tests' fake, each by its soname). It carries
 * the soname libquorvindev.so.1 but is installed under another file name in a folder the loader never
 * searches, so it is never loaded in their place; and were it loaded, it would find no instrument. */
#include "quorvindev.h"

uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  /* the slot query: no slot holds an instrument */
  return index == QUORVINDEV_SLOT_QUERY ? 0u : QUORVINDEV_OPEN_FAILED;
}

void QUORVIN_CALL CH375CloseDevice(uint32_t index) {
  (void)index;
}

int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count) {
  (void)index;
  (void)data;
  (void)count;
  return 0;
}

int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count) {
  (void)index;
  (void)buffer;
  (void)count;
  return 0;
}
