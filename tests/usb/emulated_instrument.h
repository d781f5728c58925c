// One emulated instrument behind the bus of tests/usb/emulated_usb.h: its usbfs state (URBs waiting,
// completed, discarded; the claim; halted endpoints) and the bridge that feeds its bulk OUT bytes to the
// virtual instrument and hands the packets that the instrument owes back as bulk IN packets. Every member
// function runs with the bus's lock held.
#pragma once

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/usb/emulated_usb.h"
#include "tests/usb/frame_clock.h"

namespace emulated {

inline constexpr int kPacket = 64;

// Device, configuration, interface and endpoint descriptors as sysfs holds them ("descriptors").
std::vector<uint8_t> InstrumentDescriptors(const Identity& identity);

struct Instrument {
  struct Urb {
    UMockdevIoctlData* data = nullptr;      // referenced; holds the URB and its buffer
    UMockdevIoctlClient* client = nullptr;  // referenced; the process that submitted it
    int status = 0;
    int actual = 0;
    uint64_t submitted = 0;
    uint64_t completed = 0;
  };
  // A packet the instrument owes, from when it may be sent (real time, for a late reply).
  struct Owed {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point ready;
  };

  Bus* bus = nullptr;
  std::mutex* lock = nullptr;
  FrameClock* clock = nullptr;
  uint32_t slot = 0;
  uint8_t out_endpoint = 0x02;
  uint8_t in_endpoint = 0x82;
  std::string serial;
  std::vector<uint8_t> descriptors;  // InstrumentDescriptors of its Identity
  std::string syspath;
  std::string node;
  UMockdevIoctlBase* handler = nullptr;
  UMockdevIoctlClient* claimer = nullptr;  // referenced
  bool removed = false;
  bool halted_out = false;
  bool halted_in = false;
  std::string kernel_driver;  // bound to interface 0 when driver_bound
  bool driver_bound = false;
  Faults faults;
  int clear_halts = 0;
  int resets = 0;
  int claims = 0;
  int in_delivered = 0;
  std::deque<Urb> waiting_in;   // IN URBs waiting for the instrument to owe a packet
  std::deque<Urb> done;         // completed, in completion order, for REAPURB
  std::deque<Owed> owed;        // the instrument's packets not yet sent: the bridge's queue
  uint64_t owed_from = 0;       // when the packets owed became available (modelled time)
  uint32_t stream_left = 0;     // bytes of an announced stream still to come
  bool future_refused = false;  // the last reap found only a completion still ahead

  ~Instrument();

  void DropUrbs();
  static void Release(Urb& urb);           // drops its references
  std::vector<UMockdevIoctlClient*> gone;  // referenced: clients whose process the test killed
  bool Gone(UMockdevIoctlClient* client) const {
    return !umockdev_ioctl_client_get_connected(client) ||
           std::find(gone.begin(), gone.end(), client) != gone.end();
  }
  bool Gone(const Urb& urb) const { return Gone(urb.client); }
  // Every client that has the node open now is gone, as when the test killed its process: umockdev does
  // not always hear of a socket that closed in the middle of an ioctl.
  void ClientsGone();

  // As the kernel does at an unplug: every pending URB completes with -ESHUTDOWN and can still be reaped;
  // everything else answers ENODEV from then on.
  void Disconnect();

  static usbdevfs_urb* Of(const Urb& urb) { return reinterpret_cast<usbdevfs_urb*>(urb.data->data); }

  void Finish(Urb urb);

  // The OUT bytes reach the instrument; the packets that it then owes are fetched at once.
  void Feed(const uint8_t* bytes, uint32_t count, uint64_t when);

  // Completes waiting IN URBs from the packets owed, in order.
  void Serve();

  // A control transfer: the 8-byte setup packet, then the data stage. Only string descriptors are there.
  void Control(Urb& urb, uint8_t* buffer, int length);

  static gboolean Unreadable(UMockdevIoctlClient* client);
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  gboolean Claim(UMockdevIoctlClient* client);
  gboolean DriverRequest(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg);
  void Reset();

  gboolean Handle(UMockdevIoctlClient* client);

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
};

}  // namespace emulated
