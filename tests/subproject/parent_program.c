/* A program of the parent project: it names one export through the public header. */
#include "quorvin.h"

int main(void) {
  return ZRGetCOMDeviceList(0) == 1 ? 0 : 1;
}
