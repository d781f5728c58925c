/*
 * usb_report.h - diagnostics of the USB device library (`quorvin list --verbose`, `quorvin doctor`, and the
 * tool's explanation of a failed call).
 *
 * Only the USB device library (libquorvindev.so.1 built from devices/usb/, Linux) exports these functions;
 * the fake and the virtual instrument do not, and an older USB device library may lack the newer ones, so a
 * caller looks each up at run time (dlsym) and does without it when it is absent.
 */
#ifndef QUORVIN_USB_REPORT_H
#define QUORVIN_USB_REPORT_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* One line on the settings in force (ids, timeout, read-ahead, trace), one per malformed setting, and one
 * per matching USB device (slot, bus and port path, ids, serial string, and whether it can be opened and if
 * not, why; and why its last call failed). Copies the text zero-terminated into `buffer` (at most
 * `capacity` bytes, cut short when it does not fit) and returns the text's full length. May open, and keep
 * open, instruments that nobody holds. */
__attribute__((visibility("default"))) uint32_t QuorvinUsbReport(char* buffer, uint32_t capacity);

/* The same survey as one JSON object, copied as QuorvinUsbReport copies its text:
 *   {"device_library", "libusb": "1.0.26",
 *    "settings": {"ids": ["4348:5537"], "ids_from": "default" | "QUORVIN_USB_IDS", "timeout_ms",
 *                 "recover_ms", "read_ahead", "detach": true | false,
 *                 "trace": {"file", "recording", "error"?, "snaplen", "max_mb", "files"},
 *                 "log": "none" | "warning" | "info" | "debug",
 *                 "malformed": [{"variable", "given", "text"}]},
 *    "instruments": [{"slot", "listed" (slot < 16), "bus", "port_path": "1-2.3", "address",
 *                     "vendor": "4348", "product": "5537", "node": "/dev/bus/usb/001/002",
 *                     "has_serial", "serial": text or null,
 *                     "state": "ready" | "in_use" | "busy" | "kernel_driver" | "permission_denied"
 *                              | "no_driver" | "unplugged" | "error",
 *                     "detail": the text of QuorvinUsbReport's line,
 *                     "interface", "endpoints": {"out", "in", "out_packet", "in_packet"} (when opened),
 *                     "first_open": [what the first open in this process did: a halt found and cleared,
 *                                    bytes discarded that an earlier program left] (ready),
 *                     "holders": [{"pid", "name"}] (busy: the processes this user may see),
 *                     "kernel_driver": "usbtest", "interface_name": "1-1:1.0" (kernel_driver: the driver
 *                                      bound to the interface, which refused the claim),
 *                     "permissions": {"node_owner", "node_group", "node_mode": "0664", "user",
 *                                     "user_groups": [...]} (permission denied),
 *                     "last_failure": text (when its last call failed)}]}
 * or {"device_library", "libusb", "error"} when libusb cannot start. */
__attribute__((visibility("default"))) uint32_t QuorvinUsbReportJson(char* buffer, uint32_t capacity);

/* Why the last call on device index `index` failed since its last successful open: one of the
 * QUORVIN_USB_FAILURE_* values, and its text for a person ("timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS)
 * waiting for bulk IN 0x82: 0 of 64 bytes came") copied into `buffer` as QuorvinUsbReport copies its text
 * (empty for QUORVIN_USB_FAILURE_NONE). A failure that the instrument's answer caused (a reply that is not an
 * acknowledgement) is no failure of the device library: it leaves QUORVIN_USB_FAILURE_NONE. */
__attribute__((visibility("default"))) int32_t QuorvinUsbLastFailure(uint32_t index, char* buffer,
                                                                     uint32_t capacity);

#define QUORVIN_USB_FAILURE_NONE 0
#define QUORVIN_USB_FAILURE_TIMEOUT 1       /* a transfer, or the wait for another thread, timed out */
#define QUORVIN_USB_FAILURE_STALL 2         /* the instrument stalled an endpoint */
#define QUORVIN_USB_FAILURE_NO_DEVICE 3     /* unplugged */
#define QUORVIN_USB_FAILURE_PERMISSION 4    /* the device node cannot be opened */
#define QUORVIN_USB_FAILURE_BUSY 5          /* claimed by another program, or held by another thread */
#define QUORVIN_USB_FAILURE_NO_INSTRUMENT 6 /* nothing at that index */
#define QUORVIN_USB_FAILURE_OTHER 7
#define QUORVIN_USB_FAILURE_KERNEL_DRIVER 8 /* a kernel driver holds the interface */

#if defined(__cplusplus)
}
#endif

#endif /* QUORVIN_USB_REPORT_H */
