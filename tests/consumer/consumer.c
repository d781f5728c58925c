/* A program built against the installed library as a user builds one: it reads the device information and one
 * meter reading from the instrument at device index 0 and prints them, with the instrument's function byte
 * and the result of ZRSetSyncWork (on Windows the three kinds of name in the export table: plain, decorated
 * and alias). Exits 1 when a call fails. */
#include <quorvin.h>
#include <stdio.h>

int main(void) {
  DeviceInfo info = {0};
  DmmInfo reading = {0};
  if (ZRGetDeviceInfo(0, &info) != 0) {
    fprintf(stderr, "consumer: cannot read the device information\n");
    return 1;
  }
  if (DMMGetInfo(0, &reading) != 0) {
    fprintf(stderr, "consumer: cannot read the meter\n");
    return 1;
  }
  const int32_t function = ZRGetFunction(0);
  if (function < 0) {
    fprintf(stderr, "consumer: cannot read the function byte\n");
    return 1;
  }
  printf("model %s, serial %s, meter mode %u reading %g, function %d, sync %d\n", info.textW3, info.textW23,
         (unsigned)reading.mode, (double)reading.reading, (int)function, (int)ZRSetSyncWork(0, 0));
  return 0;
}
