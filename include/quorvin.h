/*
 * quorvin.h - the public interface of the Quorvin host driver library.
 *
 * The library drives a USB bench instrument that is an oscilloscope, a multimeter and a signal generator in
 * one box. Every function below is one short transaction with the instrument: it opens the instrument by its
 * device index, exchanges a few packets and closes it again. The library keeps no state between calls.
 *
 * The first argument of nearly every function is a device handle: bits 0-15 the device index that the device
 * library addresses, bits 16-31 the transport field. Transport fields 1 and 2 have no path in this library
 * and every call made with them fails at once; every other value goes to USB.
 *
 * Results: control functions return 0 for success (the instrument acknowledged) and 1 for failure, unless the
 * function's comment says otherwise. Arguments are cut to the bits that their field uses; nothing is
 * range-checked, the instrument alone gives the numbers their meaning.
 *
 * On 32-bit Windows every function uses the stdcall convention. Six of them are in the export table under
 * their decorated names only: _DSOSetFFTScale@8, _DSOSetFFTSource@8, _DSOSetFFTWindow@8, _ZRGetFunction@4,
 * _ZRSetETSUpdate@8 and _ZRGetETSUpdate@8; a caller that looks them up by name uses those forms. On Linux all
 * names are plain.
 */
#ifndef QUORVIN_H
#define QUORVIN_H

#include <stddef.h>
#include <stdint.h>

/* QUORVIN_CALL stands after the return type, on declarations and definitions alike, because that is where
 * both GCC and MSVC accept a calling convention for functions and for function pointers. */
#if defined(_WIN32)
#define QUORVIN_CALL __stdcall
#else
#define QUORVIN_CALL
#endif

/* QUORVIN_API marks the exported functions. On Windows the module-definition file decides what the DLL
 * exports, so the library's own build marks nothing and its callers see dllimport. On Linux the library is
 * built with hidden visibility and only these functions are made visible. */
#if defined(_WIN32)
#if defined(QUORVIN_BUILDING_LIBRARY)
#define QUORVIN_API
#else
#define QUORVIN_API __declspec(dllimport)
#endif
#elif defined(QUORVIN_BUILDING_LIBRARY)
#define QUORVIN_API __attribute__((visibility("default")))
#else
#define QUORVIN_API
#endif

#if defined(__cplusplus)
#define QUORVIN_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define QUORVIN_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ---- Caller records ------------------------------------------------------------------------------------ */

/* The wave calibration word of command 68: element k stands for byte k of the 32-bit word. */
typedef struct WaveCalData {
  uint32_t element[4];
} WaveCalData;

/* One multimeter reading, decoded from the instrument's 22-byte frame. Alignment gaps (offsets 2, 3, 27, 35)
 * are never written. Fields a particular reading does not determine keep what the caller had in them. */
typedef struct DmmInfo {
  uint8_t mode;        /* function: 0 voltage, 1 current, 2 resistance, 5 capacitance, 3 and 4 others */
  uint8_t overload;    /* 1 when a digit is above '9' */
  float reading;       /* the displayed number with point and sign applied; the prefix is not applied */
  int32_t pointCode;   /* digits before the decimal point, 0 when no point is shown */
  int32_t prefixCode;  /* 1 to 5, or 7 when no prefix bit is set */
  int32_t unitCode;    /* 0 to 3 */
  uint8_t acDc;        /* 0 DC, 1 otherwise */
  uint8_t manualRange; /* 0 automatic range, 1 manual */
  uint8_t relative;    /* 1 in relative mode */
  uint8_t rangeIndex;  /* 0 to 5, worked out in manual range only */
  uint8_t milliAmp;    /* current function only: 1 milliamperes, 0 amperes */
  uint8_t barValue;    /* bar graph magnitude, 0 to 127 */
  uint8_t barSign;     /* bar graph sign, 0 or 1 */
  float auxValue;      /* the auxiliary value, in units (the instrument sends thousandths) */
  uint8_t auxByte20;
  uint8_t auxByte21;
  uint8_t auxByte19; /* with 4 reported as 3 */
} DmmInfo;

/* The instrument's device information. The fields are named by the words of the information block they come
 * from; the library gives them no meaning of its own. Bytes 50 and 51 are never written. */
typedef struct DeviceInfo {
  char textW23[20]; /* zero-terminated, at most 19 characters */
  char textW3[20];  /* zero-terminated, at most 19 characters */
  uint16_t wordW0;
  uint16_t wordW45;
  uint16_t wordW2;
  uint16_t wordW1;
  uint16_t wordW43;
  uint32_t dateCode; /* year << 16 | month << 8 | day when the date characters are digits */
} DeviceInfo;

QUORVIN_STATIC_ASSERT(sizeof(WaveCalData) == 16, "WaveCalData is four 32-bit words");
QUORVIN_STATIC_ASSERT(offsetof(WaveCalData, element) == 0, "WaveCalData layout");

QUORVIN_STATIC_ASSERT(sizeof(DmmInfo) == 36, "DmmInfo is 36 bytes");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, overload) == 1, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, reading) == 4, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, pointCode) == 8, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, prefixCode) == 12, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, unitCode) == 16, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, acDc) == 20, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, manualRange) == 21, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, relative) == 22, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, rangeIndex) == 23, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, milliAmp) == 24, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, barValue) == 25, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, barSign) == 26, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, auxValue) == 28, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, auxByte20) == 32, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, auxByte21) == 33, "DmmInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DmmInfo, auxByte19) == 34, "DmmInfo layout");

QUORVIN_STATIC_ASSERT(sizeof(DeviceInfo) == 56, "DeviceInfo is 56 bytes");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, textW3) == 20, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, wordW0) == 40, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, wordW45) == 42, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, wordW2) == 44, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, wordW1) == 46, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, wordW43) == 48, "DeviceInfo layout");
QUORVIN_STATIC_ASSERT(offsetof(DeviceInfo, dateCode) == 52, "DeviceInfo layout");

/* ---- Discovery and connection checks ------------------------------------------------------------------- */

/* Fills the caller's 16-byte list: byte i is 1 when an instrument is present at device index i, else 0.
 * Returns how many are present (0 to 16); a null list returns 0 and asks the device library nothing. */
QUORVIN_API int32_t QUORVIN_CALL ZRGetUSBDeviceList(uint8_t* list);
/* Returns 0 when the instrument at the bare device index `index` can be opened (it is closed again), else 1.
 * The slot-query index 0xFFFFFFFF names no instrument and returns 1 without a device call. */
QUORVIN_API int32_t QUORVIN_CALL ZRUSBCheckConnect(uint32_t index);
/* No COM-port path exists: always returns 1 and touches nothing. */
QUORVIN_API int32_t QUORVIN_CALL ZRGetCOMDeviceList(uint32_t reserved);
/* No network path exists: always returns 0 and touches nothing. ZRSetSyncWork is the same function. */
QUORVIN_API int32_t QUORVIN_CALL ZRNetCheckConnect(uint32_t reserved1, uint32_t reserved2);
QUORVIN_API int32_t QUORVIN_CALL ZRSetSyncWork(uint32_t reserved1, uint32_t reserved2);

/* ---- Oscilloscope controls ----------------------------------------------------------------------------- */
/* `sel` lands in bits 16-23 of the command's value word, `val` in its low bits (8 or 16 of them). In the
 * channel group `sel` is the channel. */

/* Reads the 64-byte status reply into `buffer` (not cleared first). 0 when the exchange succeeded, 1 when it
 * failed or `buffer` is null. */
QUORVIN_API int32_t QUORVIN_CALL DSOGetStatus(uint32_t handle, uint8_t* buffer);
QUORVIN_API int32_t QUORVIN_CALL DSOSetStatus(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOAutoSetup(uint32_t handle);
QUORVIN_API int32_t QUORVIN_CALL DSOFactorySetup(uint32_t handle);
QUORVIN_API int32_t QUORVIN_CALL DSOSetCHEnable(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetVOLTDIV(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetCoupling(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetProbe(uint32_t handle, int32_t sel, int32_t val);
/* `val` uses 16 bits. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetChannelLeverPos(uint32_t handle, int32_t sel, int32_t val);
/* The same as DSOSetChannelLeverPos(handle, channel, 100). */
QUORVIN_API int32_t QUORVIN_CALL DSOResetChannel(uint32_t handle, int32_t channel);
QUORVIN_API int32_t QUORVIN_CALL DSOSetInvert(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetBWLimit(uint32_t handle, int32_t sel, int32_t val);
/* Note the order: `val` (bits 0-7) comes before `sel` (bits 16-23). */
QUORVIN_API int32_t QUORVIN_CALL DSOSetVoltDIVChange(uint32_t handle, int32_t val, int32_t sel);
QUORVIN_API int32_t QUORVIN_CALL DSOSetCoarseOrFine(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathOperator(uint32_t handle, int32_t value);
/* The low byte of `sel` picks the command (zero or not); `val` is the value. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathSource(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTimeBase(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetFormat(uint32_t handle, int32_t value);
/* `val` uses 16 bits. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetHTriggerPos(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerMode(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSweep(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSource(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSlope(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerCondition(uint32_t handle, int32_t sel, int32_t val);
/* Bit 0 of `sel` becomes bit 31, bits 0-30 of `val` the rest. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerTime(uint32_t handle, int32_t sel, int32_t val);
/* `val` uses 16 bits. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetVTriggerLeverPos(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerHFReject(uint32_t handle, int32_t sel, int32_t val);
QUORVIN_API int32_t QUORVIN_CALL DSOSetALTTrigType(uint32_t handle, int32_t sel, int32_t val);
/* Exported on Windows as _DSOSetFFTWindow@8, _DSOSetFFTSource@8 and _DSOSetFFTScale@8. */
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTWindow(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTSource(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTScale(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerLevel50(uint32_t handle, int32_t value);

/* ---- Multimeter and generator controls (the low byte of `value` is sent) ------------------------------- */

QUORVIN_API int32_t QUORVIN_CALL DMMSetMeasureMode(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltACDC(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltMode(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRange(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRel(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentACDC(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentMode(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentAmA(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRange(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRel(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRel(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMMode(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRange(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMSetCapRel(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DDSSetSyncOut(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DDSSetPowerOn(uint32_t handle, int32_t value);
QUORVIN_API int32_t QUORVIN_CALL DMMOpenDMM(uint32_t handle, int32_t value);

/* ---- Instrument-level commands ------------------------------------------------------------------------- */

/* Code 4 when the low byte of `sel` is 1, else code 5. */
QUORVIN_API int32_t QUORVIN_CALL ZRShutDown(uint32_t handle, int32_t sel);
QUORVIN_API int32_t QUORVIN_CALL ZRShowMenu(uint32_t handle, int32_t value);
/* Sends (high << 16) | low: `high` keeps 16 bits, `low` is not masked. */
QUORVIN_API int32_t QUORVIN_CALL ZRWriteTDC(uint32_t handle, uint32_t high, uint32_t low);
/* Stores the lower half first, then the upper half. 0 when read, 1 on failure or a null output (outputs
 * untouched). */
QUORVIN_API int32_t QUORVIN_CALL ZRReadTDC(uint32_t handle, uint32_t* low, uint32_t* high);
QUORVIN_API int32_t QUORVIN_CALL ZRChangeFunction(uint32_t handle, int32_t value);
/* Returns the function byte (0 to 255), or -1 on failure. Exported on Windows as _ZRGetFunction@4. */
QUORVIN_API int32_t QUORVIN_CALL ZRGetFunction(uint32_t handle);
/* Sends element0 + element1*256 + element2*65536 + element3*16777216, carries included. A null record
 * returns 1. */
QUORVIN_API int32_t QUORVIN_CALL ZRWriteWaveCalData(uint32_t handle, const WaveCalData* record);
/* Fills element k with byte k of the reply. 0 when read, 1 on failure or a null record (record untouched). */
QUORVIN_API int32_t QUORVIN_CALL ZRReadWaveCalData(uint32_t handle, WaveCalData* record);
/* Returns 1 when acknowledged and 0 otherwise (a failed exchange included), the reverse of the other set
 * functions. Exported on Windows as _ZRSetETSUpdate@8. */
QUORVIN_API int32_t QUORVIN_CALL ZRSetETSUpdate(uint32_t handle, int32_t value);
/* Stores the reply's first byte at `out` (0 when nothing arrived); returns 1 when the exchange succeeded, 0
 * when it failed or `out` is null. Exported on Windows as _ZRGetETSUpdate@8. */
QUORVIN_API int32_t QUORVIN_CALL ZRGetETSUpdate(uint32_t handle, uint8_t* out);

/* ---- Data services ------------------------------------------------------------------------------------- */

/* Reads and decodes one multimeter reading. 0 when decoded; 1 when the read failed or the frame flags no
 * measuring function, the record then being exactly as it was. */
QUORVIN_API int32_t QUORVIN_CALL DMMGetInfo(uint32_t handle, DmmInfo* record);
/* Reads the device information. 0 when filled; 1 when the read failed (record untouched). */
QUORVIN_API int32_t QUORVIN_CALL ZRGetDeviceInfo(uint32_t handle, DeviceInfo* record);
/* Saves the 320 x 240 screen as a 230454-byte 24-bit BMP file. 0 when the file was written whole; 1 when the
 * screen could not be read (no file is created or touched), the file could not be created or written, or
 * `fileName` is null. */
QUORVIN_API int32_t QUORVIN_CALL ZRScreenShoot(uint32_t handle, const char* fileName);
/* Reads the 10116-byte oscilloscope settings block into `buffer`. 0 when read; 1 on failure (buffer
 * untouched). */
QUORVIN_API int32_t QUORVIN_CALL DSOUploadSetting(uint32_t handle, uint8_t* buffer);
/* Plans the generator for `frequency` hertz, stores the point and cycle counts and sends the clock divider.
 * Returns 0 when the instrument acknowledged the divider, else 1 (the counts are stored all the same).
 * Magnitudes below 1 Hz and not-a-number are planned as 1 Hz, a negative frequency as its magnitude. A
 * frequency whose cycle count would not fit a signed 16-bit integer (from 1.6e9 Hz on, and infinity), or a
 * null `points` or `cycles`, returns 1 with nothing stored and nothing sent. */
QUORVIN_API int32_t QUORVIN_CALL DDSSetFrequency(uint32_t handle, double frequency, int16_t* points,
                                                 int16_t* cycles);
/* Downloads `count & 0xFFFF` 16-bit samples to the generator. 0 when written, 1 otherwise; a null `samples`
 * with a nonzero sample count returns 1 and sends nothing. */
QUORVIN_API int32_t QUORVIN_CALL DDSDownload(uint32_t handle, int32_t count, const uint16_t* samples);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVIN_H */
