// The exported generator frequency plan and waveform download.
#include "data/generator.h"
#include "exports/imported_device.h"
#include "quorvin.h"

extern "C" {

// Both calls add the imported device to the caller's arguments and return the inner function's
// Outcome as an int32_t.
QUORVIN_API int32_t QUORVIN_CALL DDSSetFrequency(uint32_t handle, double frequency, int16_t* points,
                                                 int16_t* cycles) {
  return quorvin::SetFrequency(quorvin::ImportedDevice(), handle, frequency, points, cycles);
}

// Just the low 16 bits of the count are used, so 65537 downloads one sample.
QUORVIN_API int32_t QUORVIN_CALL DDSDownload(uint32_t handle, int32_t count, const uint16_t* samples) {
  return quorvin::Download(quorvin::ImportedDevice(), handle, count, samples);
}

}  // extern "C"
