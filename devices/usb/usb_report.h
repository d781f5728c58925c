/*
 * usb_report.h - diagnostics of the USB device library, for a person (`quorvin list --verbose`).
 *
 * Only the USB device library (libquorvindev.so.1 built from devices/usb/) exports this function; the fake
 * and the virtual instrument do not, so a caller looks it up at run time (dlsym) and says so when it is
 * absent.
 */
#ifndef QUORVIN_USB_REPORT_H
#define QUORVIN_USB_REPORT_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* One line per matching USB device (slot, bus and port path, ids, serial string, and whether it can be
 * opened and if not, why), plus lines on the ids searched and on a malformed QUORVIN_USB_IDS. Copies the
 * text zero-terminated into `buffer` (at most `capacity` bytes, cut short when it does not fit) and returns
 * the text's full length. May open, and keep open, instruments that nobody holds. */
__attribute__((visibility("default"))) uint32_t QuorvinUsbReport(char* buffer, uint32_t capacity);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVIN_USB_REPORT_H */
