/* The C side of the .NET binding's test: the calls of QuorvinTest.cs's "session", through the same library
 * and the virtual instrument, printed in the same form, so that the two outputs must be equal line for line.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "quorvin.h"

/* memcpy copies the float's representation without breaking C's aliasing rules, which a pointer
   cast would; 1.0f gives 3f800000. */
static uint32_t bits(float value) {
  uint32_t word;
  memcpy(&word, &value, sizeof word);
  return word;
}

/* Hands the condition back, so that main can return 1 on a failure; the message goes to stderr and
   stays out of the output that is compared. */
static int check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "session: %s\n", what);
  }
  return condition;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: session FILE.bmp\n");
    return 2;
  }
  /* Zeroed first, so that slot0 prints 0 if the call writes nothing there. */
  uint8_t list[QUORVIN_DEVICE_LIST_SIZE] = {0};
  printf("count %" PRId32 "\n", ZRGetUSBDeviceList(list));
  printf("slot0 %u\n", list[0]);
  if (!check(ZRUSBCheckConnect(0) == QUORVIN_OK, "ZRUSBCheckConnect(0) failed")) return 1;

  DeviceInfo info;
  memset(&info, 0, sizeof info);
  if (!check(ZRGetDeviceInfo(0, &info) == QUORVIN_OK, "ZRGetDeviceInfo failed")) return 1;
  /* The precision ends the read after 20 bytes at the latest, even if no terminator comes before. */
  printf("textW23 %.20s\n", info.textW23);
  printf("textW3 %.20s\n", info.textW3);
  printf("date_code %" PRIu32 "\n", info.dateCode);
  printf("W0 %u\nW1 %u\nW2 %u\nW43 %u\nW45 %u\n", info.wordW0, info.wordW1, info.wordW2, info.wordW43,
         info.wordW45);

  DmmInfo reading;
  memset(&reading, 0, sizeof reading);
  if (!check(DMMGetInfo(0, &reading) == QUORVIN_OK, "DMMGetInfo failed")) return 1;
  /* Nine significant digits tell any two finite floats apart; the hexadecimal word also shows a
     difference that the decimal text hides, such as a NaN's payload. */
  printf("reading %.9g %08" PRIx32 "\n", (double)reading.reading, bits(reading.reading));
  printf("mode %u\noverload %u\nbar %u\n", reading.mode, reading.overload, reading.barValue);
  printf("aux %.9g %08" PRIx32 "\n", (double)reading.auxValue, bits(reading.auxValue));
  printf("ac %u\nmanual_range %u\n", reading.acDc, reading.manualRange);

  int16_t points = 0;
  int16_t cycles = 0;
  if (!check(DDSSetFrequency(0, 1000.0, &points, &cycles) == QUORVIN_OK, "DDSSetFrequency failed")) return 1;
  printf("points %d\ncycles %d\n", points, cycles);

  if (!check(ZRScreenShoot(0, argv[1]) == QUORVIN_OK, "ZRScreenShoot failed")) return 1;
  printf("screenshot %s\n", argv[1]);

  DmmInfo none;
  memset(&none, 0, sizeof none);
  /* The result is printed rather than checked, so a failure at index 5 is part of the expected
     output and does not end the session. */
  printf("absent %" PRId32 "\n", DMMGetInfo(5, &none));
  return 0;
}
