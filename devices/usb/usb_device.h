/*
 * The USB device library: libquorvindev.so.1 for Linux over libusb-1.0, the device library through which
 * libquorvin.so.1 reaches a real instrument (the four functions of include/quorvindev.h).
 *
 * Which devices: USB devices with the vendor:product id 4348:5537 (the instrument's USB bridge in its
 * default mode: full speed, one vendor-specific interface with a bulk OUT and a bulk IN endpoint of 64
 * bytes), or the ids in QUORVIN_USB_IDS=vvvv:pppp[,vvvv:pppp...]; a malformed value is ignored and the
 * default kept (QuorvinUsbReport says so). The endpoints are read from the interface descriptor.
 *
 * Index order: the matching devices sorted by bus number, then port path (as in sysfs, 1-2.3), so index 0
 * stays the same instrument while nothing is plugged or unplugged. CH375OpenDevice(QUORVINDEV_SLOT_QUERY)
 * answers the slot bitmap: QUORVINDEV_SLOT_PRESENT for every index below QUORVINDEV_SLOT_COUNT that holds an
 * instrument.
 *
 * Caching: the library opens and closes around every command, so the libusb context, the device list and
 * every opened handle with its interface claimed are kept across those pairs. An unplugged device
 * (LIBUSB_ERROR_NO_DEVICE) fails the call, is dropped at the close, and the next open enumerates again, so a
 * re-plugged instrument works without restarting the program. Everything is released at unload.
 *
 * Timeouts: every transfer has one, QUORVIN_USB_TIMEOUT_MS (1000 by default). A timeout, a stall or an
 * unplug fails the call, never hangs it.
 *
 * No reply belongs to another command (usb_link.h): the first open in a process clears halted endpoints and
 * discards what an earlier program left queued; a stall clears the halt before the failing call returns; a
 * call that fails waits, at its close, up to QUORVIN_USB_RECOVER_MS for what the instrument still owes and
 * discards it, and what comes later still is discarded before the next command. A short read that ends a
 * reply or a block early is a warning of QUORVIN_USB_LOG (the call still succeeds); a kernel driver that
 * holds the interface is named, and detached only with QUORVIN_USB_DETACH=1.
 *
 * Threads: a successful CH375OpenDevice(index) holds the index for the calling thread until its
 * CH375CloseDevice(index); only that thread's writes and reads are accepted on it, so the packets of two
 * threads never interleave. An open of an index that another thread holds waits for its close, at most
 * QUORVIN_USB_TIMEOUT_MS, then fails; an open of an index the calling thread already holds fails at once.
 * Separate indexes run in parallel.
 *
 * Reads: every read is served in whole USB packets (a request is rounded up to whole packets, so a
 * 64-byte packet never overflows a smaller request; the bytes beyond the request are dropped, as the
 * instrument's reads consume one packet each). From the second read of a transaction on, up to
 * QUORVIN_USB_READ_AHEAD (32 by default, 0 turns it off) IN transfers of one packet each stay queued, so
 * that a 38400-byte screen moves at the bus's pace instead of one packet per frame; at the close what is
 * still queued is cancelled and any packet that arrived all the same is kept for the next read, so the
 * bytes are exactly those of the plain path. No more transfers are queued than the block still owes.
 *
 * Diagnostics (devices/usb/usb_report.h): QuorvinUsbReport (text), QuorvinUsbReportJson (the same as
 * fields) and QuorvinUsbLastFailure (why the last call on an index failed). Every setting is read strictly
 * and a malformed one reported (usb_config.h); QUORVIN_USB_LOG writes one line per event (usb_log.h);
 * QUORVIN_USB_TRACE records every transfer as pcap (usb_trace.h).
 */
#pragma once
