/* A first program with the Quorvin host driver library: lists the instruments, shows the device information
 * of the one at device index 0, reads its meter once, plans 1 kHz on its generator and saves its screen as
 * screen.bmp. Exits 1 when a call fails.
 *
 * Windows, mingw-w64 (32-bit), from the folder of the zip:
 *   i686-w64-mingw32-gcc -I include examples/meter.c -L lib -lQuorvinDLL -o meter.exe
 * Windows, MSVC (an x86 Native Tools prompt):
 *   cl /I include examples\meter.c lib\QuorvinDLL.lib
 * Linux, with the library installed:
 *   cc examples/meter.c $(pkg-config --cflags --libs quorvin) -o meter
 */
#include <quorvin.h>
#include <stdio.h>

int main(void) {
  uint8_t slots[QUORVIN_DEVICE_LIST_SIZE] = {0};
  const int32_t count = ZRGetUSBDeviceList(slots);
  printf("%d instrument(s)\n", (int)count);
  if (count < 1 || !slots[0]) {
    fprintf(stderr, "meter: no instrument at device index 0\n");
    return 1;
  }

  DeviceInfo info = {0};
  if (ZRGetDeviceInfo(0, &info) != QUORVIN_OK) {
    fprintf(stderr, "meter: cannot read the device information\n");
    return 1;
  }
  printf("model %s, serial %s\n", info.textW3, info.textW23);

  DmmInfo reading = {0};
  if (DMMGetInfo(0, &reading) != QUORVIN_OK) {
    fprintf(stderr, "meter: cannot read the meter\n");
    return 1;
  }
  if (reading.overload) {
    printf("meter: overload\n");
  } else {
    printf("meter: %g (mode %u, prefix %d, unit %d)\n", (double)reading.reading, (unsigned)reading.mode,
           (int)reading.prefixCode, (int)reading.unitCode);
  }

  int16_t points = 0;
  int16_t cycles = 0;
  if (DDSSetFrequency(0, 1000.0, &points, &cycles) != QUORVIN_OK) {
    fprintf(stderr, "meter: the generator did not take the plan\n");
    return 1;
  }
  printf("generator: 1000 Hz as %d points over %d cycle(s)\n", (int)points, (int)cycles);

  if (ZRScreenShoot(0, "screen.bmp") != QUORVIN_OK) {
    fprintf(stderr, "meter: cannot save the screen\n");
    return 1;
  }
  printf("saved the screen to screen.bmp\n");
  return 0;
}
