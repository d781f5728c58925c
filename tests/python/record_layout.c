/* Prints every field of the public records as the C compiler lays them out, one line each:
 * "record size" for the record, "record field offset size" for each field, for the Python tests to compare
 * with the package's ctypes records. */
#include <stddef.h>
#include <stdio.h>

#include "quorvin.h"

#define RECORD(type) printf(#type " %zu\n", sizeof(type))
#define FIELD(type, field) \
  printf(#type " " #field " %zu %zu\n", offsetof(type, field), sizeof(((type*)0)->field))

int main(void) {
  RECORD(WaveCalData);
  FIELD(WaveCalData, element);
  RECORD(DmmInfo);
  FIELD(DmmInfo, mode);
  FIELD(DmmInfo, overload);
  FIELD(DmmInfo, reading);
  FIELD(DmmInfo, pointCode);
  FIELD(DmmInfo, prefixCode);
  FIELD(DmmInfo, unitCode);
  FIELD(DmmInfo, acDc);
  FIELD(DmmInfo, manualRange);
  FIELD(DmmInfo, relative);
  FIELD(DmmInfo, rangeIndex);
  FIELD(DmmInfo, milliAmp);
  FIELD(DmmInfo, barValue);
  FIELD(DmmInfo, barSign);
  FIELD(DmmInfo, auxValue);
  FIELD(DmmInfo, auxByte20);
  FIELD(DmmInfo, auxByte21);
  FIELD(DmmInfo, auxByte19);
  RECORD(DeviceInfo);
  FIELD(DeviceInfo, textW23);
  FIELD(DeviceInfo, textW3);
  FIELD(DeviceInfo, wordW0);
  FIELD(DeviceInfo, wordW45);
  FIELD(DeviceInfo, wordW2);
  FIELD(DeviceInfo, wordW1);
  FIELD(DeviceInfo, wordW43);
  FIELD(DeviceInfo, dateCode);
  return 0;
}
