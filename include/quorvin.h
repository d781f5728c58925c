/**
 * @file quorvin.h
 * @brief The public interface of the Quorvin host driver library.
 *
 * The library drives a USB bench instrument that is an oscilloscope, a multimeter and a signal generator in
 * one box. Nearly every function below is one short transaction with the instrument (DDSDownload makes two):
 * it opens the instrument by its device index, exchanges a few packets and closes it again. The library keeps
 * no state between calls, starts no thread, takes no lock and logs nothing; it uses caller memory (records,
 * buffers, file names) only during the call.
 *
 * @section handles Device handles
 * The first argument of nearly every function is a device handle: bits 0-15 the device index that the device
 * library addresses, bits 16-31 the transport field. Transport fields 1 and 2 have no path in this library:
 * a call made with them fails at once, calls nothing in the device library and writes no caller memory,
 * except that ZRGetETSUpdate stores 0 at its output and DDSSetFrequency stores its counts. Every other
 * transport field (0, 3 to 65535) goes to USB, at device index `handle & 0xFFFF`. The discovery functions
 * take a bare device index instead of a handle.
 *
 * @section commands Commands and their results
 * A control function sends one 12-byte command packet, header byte (0xA0 set, 0xA1 get), three zero bytes,
 * the command code and the value word (both 32-bit little-endian), and asks for a 64-byte reply. The reply
 * word is bytes 0-3 of the reply, little-endian; the instrument acknowledges a set command with the whole
 * word equal to 0x84, and a reply of the single byte 0x84 counts too, since the bytes not delivered are zero.
 * The counts of bytes that the device library reports delivered or written are never examined. Arguments
 * are cut to the bits that their field of the value word uses; nothing is range-checked, the instrument alone
 * gives the numbers their meaning (`quorvin tables` prints what the virtual instrument makes of them).
 *
 * @anchor set_results
 * A set command returns #QUORVIN_OK when the instrument acknowledged and #QUORVIN_FAILED otherwise: for
 * transport field 1 or 2 (nothing is sent), when the instrument cannot be opened, when the write or the read
 * fails, and for any other reply word. The caller cannot tell these apart; nothing is retried, and the
 * library keeps no copy of what it set. A read returns #QUORVIN_OK when the exchange succeeded, whatever the
 * reply holds. The exceptions are named at each function: ZRGetUSBDeviceList (a count), ZRGetCOMDeviceList
 * (always 1), ZRNetCheckConnect and ZRSetSyncWork (always 0), ZRGetFunction (a byte or -1), ZRSetETSUpdate
 * and ZRGetETSUpdate (1 success, 0 failure). A null pointer where a function needs caller memory gives the
 * function's failure result without any device call.
 *
 * @section threads Threads
 * Calls on different device indexes may run at once on any threads. The library does not serialise calls on
 * one device index: transactions on one index must not overlap unless the device library serialises them,
 * since interleaved packets are a broken exchange for the instrument. The USB device library and the virtual
 * instrument do serialise them (see quorvindev.h). Even then DDSDownload is two transactions, an
 * announcement and then the stream, and a command of another thread on the same index can fall between
 * them: keep downloads apart from the other calls on that index yourself.
 *
 * @section windows_names Names on Windows
 * On 32-bit Windows every function uses the stdcall convention. Six of them are in the export table under
 * their decorated names only: _DSOSetFFTScale@8, _DSOSetFFTSource@8, _DSOSetFFTWindow@8, _ZRGetFunction@4,
 * _ZRSetETSUpdate@8 and _ZRGetETSUpdate@8; a caller that looks them up by name uses those forms. On Linux all
 * names are plain.
 */
#ifndef QUORVIN_H
#define QUORVIN_H

/* QuorvinDLL.dll is a 32-bit DLL, which a 64-bit Windows process cannot load: a 64-bit build is stopped here
 * rather than at its link. */
#if defined(_WIN32) && defined(_WIN64)
#error \
    "quorvin.h: QuorvinDLL.dll is 32-bit, and a 64-bit program cannot load it. Build for 32-bit Windows \
(x86), or reach the instrument from 64-bit code through the server of quorvin.exe serve: its HTTP API (Python \
quorvin.connect, .NET QuorvinRemote.cs, any HTTP client) or SCPI (quorvin.exe serve --scpi 5025, for VISA)"
#endif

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

/**
 * @def QUORVIN_CALL
 * @brief The calling convention of every function: `__stdcall` on Windows, the platform's own elsewhere.
 * @ingroup conventions
 *
 * @def QUORVIN_API
 * @brief Marks the exported functions: `__declspec(dllimport)` for callers on Windows.
 * @ingroup conventions
 *
 * @def QUORVIN_STATIC_ASSERT
 * @brief A compile-time check in C and C++ alike; it holds the record layouts fixed.
 * @ingroup conventions
 */

/* ---- Families ------------------------------------------------------------------------------------------ */

/**
 * @defgroup conventions Results, sizes and calling convention
 * @brief The result values and buffer sizes that several families share.
 */

/**
 * @defgroup discovery Discovery and connection checks
 * @brief Finding the instruments before a device handle is built.
 *
 * These functions take a bare device index, or none, and send no command packet: they ask the device
 * library which slots hold an instrument and whether one can be opened. There is no path over a COM port or
 * a network; the functions named for them return a fixed value and do nothing else.
 */

/**
 * @defgroup oscilloscope Oscilloscope
 * @brief The oscilloscope's controls and its status.
 *
 * Every function but DSOGetStatus sends one set command and returns the result of a set command
 * (@ref set_results). Its value word is packed from the arguments by one of five layouts; bits that a layout
 * does not name are zero, and a negative argument gives the low bits of its two's complement:
 *
 * - one byte: `value & 0xFF`
 * - pair 8/8: `(sel & 0xFF) << 16 | (val & 0xFF)`
 * - pair 8/16: `(sel & 0xFF) << 16 | (val & 0xFFFF)`
 * - flag and 31: `(sel & 1) << 31 | (val & 0x7FFFFFFF)`
 * - constant: a fixed word
 *
 * In the channel group (DSOSetCHEnable to DSOSetCoarseOrFine) `sel` is the channel. The settings block of
 * the oscilloscope is read by DSOUploadSetting (@ref readings).
 */

/**
 * @defgroup multimeter Multimeter
 * @brief The multimeter's controls.
 *
 * Each function sends one set command whose value word is `value & 0xFF` and returns the result of a set
 * command (@ref set_results). The library requires no order: DMMOpenDMM is a command like the others and
 * need not come first. The readings come from DMMGetInfo (@ref readings).
 */

/**
 * @defgroup generator Signal generator
 * @brief The generator's output switches, its frequency plan and the waveform download.
 *
 * The library keeps no generator state: it does not remember the plan, and DDSDownload takes whatever count
 * it is given. The values of the samples are the caller's; they are sent unchanged.
 */

/**
 * @defgroup instrument Instrument level
 * @brief Shut-down, menu, function switching, the TDC and calibration words and the ETS update switch.
 *
 * The set functions return the result of a set command (@ref set_results); the reads and the ETS pair have
 * conventions of their own, given at each.
 */

/**
 * @defgroup readings Data blocks
 * @brief Multimeter readings, device information, screen capture and the settings upload.
 *
 * Each of these reads one numbered block from the instrument within one open and close: a request (A3 00 00
 * 00, the length and the block number, both 32-bit little-endian), a first read that the library does not
 * use, then 64-byte reads until the block is complete. A piece that arrives short is delivered with zeros in
 * place of the missing bytes. Caller memory is written only after the whole block has arrived: a failed read
 * leaves it as it was.
 */

/* ---- Results and sizes --------------------------------------------------------------------------------- */

/**
 * @addtogroup conventions
 * @{
 */

/** @brief Success in the 0/1 convention that most functions use (@ref set_results). */
#define QUORVIN_OK 0
/** @brief Failure in the 0/1 convention that most functions use (@ref set_results). */
#define QUORVIN_FAILED 1
/** @brief Success as ZRSetETSUpdate and ZRGetETSUpdate report it, the reverse of #QUORVIN_OK. */
#define QUORVIN_ETS_OK 1
/** @brief Failure as ZRSetETSUpdate and ZRGetETSUpdate report it, the reverse of #QUORVIN_FAILED. */
#define QUORVIN_ETS_FAILED 0
/** @brief What ZRGetFunction returns when the exchange failed; a function byte is 0 to 255. */
#define QUORVIN_FUNCTION_FAILED (-1)

/** @brief The bytes of the list that ZRGetUSBDeviceList fills: one per slot, device indexes 0 to 15. */
#define QUORVIN_DEVICE_LIST_SIZE 16
/** @brief The bytes that DSOGetStatus's buffer must hold. */
#define QUORVIN_STATUS_SIZE 64
/** @brief The bytes that DSOUploadSetting's buffer must hold: the oscilloscope settings block. */
#define QUORVIN_SETTINGS_SIZE 10116
/** @brief The size in bytes of the file that ZRScreenShoot writes: a 320 x 240 24-bit BMP. */
#define QUORVIN_SCREENSHOT_FILE_SIZE 230454
/** @brief The most samples that DDSDownload sends: it uses the low 16 bits of its count. */
#define QUORVIN_DOWNLOAD_MAX_SAMPLES 65535
/** @brief The highest frequency in hertz that the generator plays (its sample clock, 200 MHz). */
#define QUORVIN_GENERATOR_MAX_HZ 200000000
/** @brief The most table points that DDSSetFrequency plans (its `points`): the largest waveform it sizes. */
#define QUORVIN_GENERATOR_MAX_POINTS 4096
/** @brief The most periods that DDSSetFrequency puts in the table (its `cycles`). */
#define QUORVIN_GENERATOR_MAX_CYCLES 32767

/** @} */

/* ---- Caller records ------------------------------------------------------------------------------------ */

/**
 * @brief The wave calibration word of command 68, one element per byte.
 * @ingroup instrument
 */
typedef struct WaveCalData {
  /** Element k stands for byte k (bits 8k to 8k+7) of the 32-bit word. ZRReadWaveCalData stores 0 to 255;
   * ZRWriteWaveCalData adds the elements with their weights, so a larger element carries into the next. */
  uint32_t element[4];
} WaveCalData;

/**
 * @brief The measuring function of a multimeter reading, DmmInfo::mode.
 * @ingroup readings
 *
 * The frame's function bits are tested in the order 4, 3, 5, 0, 1, 2 and the first one set decides; a frame
 * with none of them is refused. The library knows functions 3 and 4 by their bits only.
 */
enum QuorvinDmmMode {
  QUORVIN_DMM_MODE_VOLTAGE = 0,    /**< Frame byte 11 bit 7: voltage. */
  QUORVIN_DMM_MODE_CURRENT = 1,    /**< Byte 11 bit 6: current; DmmInfo::milliAmp says which unit. */
  QUORVIN_DMM_MODE_RESISTANCE = 2, /**< Byte 11 bit 5: resistance. */
  QUORVIN_DMM_MODE_EXTRA_3 = 3,    /**< Byte 10 bit 2: a further function. */
  QUORVIN_DMM_MODE_EXTRA_4 = 4,    /**< Byte 10 bit 3: a further function. */
  QUORVIN_DMM_MODE_CAPACITANCE = 5 /**< Byte 11 bit 2: capacitance. */
};

/**
 * @brief The prefix of a multimeter reading's unit, DmmInfo::prefixCode.
 * @ingroup readings
 *
 * The first of the frame's prefix bits that is set gives the code, in the order below; the library never
 * applies the prefix to DmmInfo::reading. Code 6 never occurs.
 */
enum QuorvinDmmPrefix {
  QUORVIN_DMM_PREFIX_NANO = 1,  /**< Frame byte 9 bit 1: nano, 1e-9. */
  QUORVIN_DMM_PREFIX_MICRO = 2, /**< Byte 10 bit 7: micro, 1e-6. */
  QUORVIN_DMM_PREFIX_MILLI = 3, /**< Byte 10 bit 6: milli, 1e-3 (the current function's milliamperes). */
  QUORVIN_DMM_PREFIX_KILO = 4,  /**< Byte 10 bit 5: kilo, 1e3. */
  QUORVIN_DMM_PREFIX_MEGA = 5,  /**< Byte 10 bit 4: mega, 1e6. */
  QUORVIN_DMM_PREFIX_NONE = 7   /**< No prefix bit is set: the unit itself. */
};

/**
 * @brief The unit of a multimeter reading, DmmInfo::unitCode.
 * @ingroup readings
 *
 * The frame's function bits in byte 11 are tested in the order below, capacitance last (for the mode it is
 * tested first: byte 11 = 0x84 gives capacitance with the unit code of volts). With none of them set, as for
 * functions 3 and 4 alone, the code is 0.
 */
enum QuorvinDmmUnit {
  QUORVIN_DMM_UNIT_VOLT = 0,   /**< Byte 11 bit 7, or none of the four bits: volts. */
  QUORVIN_DMM_UNIT_AMPERE = 1, /**< Byte 11 bit 6: amperes. */
  QUORVIN_DMM_UNIT_OHM = 2,    /**< Byte 11 bit 5: ohms. */
  QUORVIN_DMM_UNIT_FARAD = 3   /**< Byte 11 bit 2: farads. */
};

/**
 * @brief One multimeter reading, decoded from the instrument's 22-byte frame by DMMGetInfo.
 * @ingroup readings
 *
 * A successful decoding writes every field except those that the frame does not determine, which keep what
 * the caller had in them: DmmInfo::pointCode after an overload or an unknown point character,
 * DmmInfo::rangeIndex outside the cases its table names, DmmInfo::milliAmp outside the current function. Fill
 * the record with values that cannot occur (pointCode -1, rangeIndex 0xFF) to tell them apart. The alignment
 * gaps (offsets 2, 3, 27 and 35) are never written.
 */
typedef struct DmmInfo {
  /** The measuring function, a #QuorvinDmmMode (0 to 5). */
  uint8_t mode;
  /** 1 when one of the four digit characters is above '9', else 0. */
  uint8_t overload;
  /** The displayed number with decimal point and sign applied; the prefix is not applied. The four digits
   * count 1000, 100, 10 and 1 times (character - '0'), so a character below '0' counts negative; the point
   * scales by 0.001, 0.01 or 0.1 (single-precision factors, one rounding to single precision); any sign
   * character other than '+' negates, turning 0 into -0.0. An overload reads +0.0, unsigned. */
  float reading;
  /** Digits before the decimal point: 0 for the point character '0' (no point shown), 1 for '1' (d.ddd), 2
   * for '2' (dd.dd), 3 for '4' (ddd.d). Any other character, '3' included, leaves the field and the reading
   * unscaled; an overload leaves the field too. */
  int32_t pointCode;
  /** The prefix, a #QuorvinDmmPrefix: 1 to 5, or 7 when no prefix bit is set. */
  int32_t prefixCode;
  /** The unit, a #QuorvinDmmUnit (0 to 3). */
  int32_t unitCode;
  /** 0 when the frame's DC indicator (byte 8 bit 4) is set, else 1. */
  uint8_t acDc;
  /** 0 when the automatic-range indicator (byte 8 bit 5) is set, else 1. */
  uint8_t manualRange;
  /** 1 when the relative indicator (byte 8 bit 2) is set, else 0. */
  uint8_t relative;
  /** The range, 0 to 5, worked out in manual range only, from the function, byte 10 bit 6 (voltage) or the
   * prefix (resistance) and the point character, also for an overload:
   *
   * | function   | condition    | '0' | '1' | '2' | '4' | any other |
   * |------------|--------------|-----|-----|-----|-----|-----------|
   * | voltage    | bit 6 set    | 1   | 1   | 0   | 1   | 1         |
   * | voltage    | bit 6 clear  | 5   | 2   | 3   | 4   | untouched |
   * | current    |              | 1   | 1   | 0   | 1   | 1         |
   * | resistance | prefix kilo  | 3   | 1   | 2   | 3   | 3         |
   * | resistance | prefix mega  | 5   | 4   | 5   | 5   | 5         |
   * | resistance | other prefix | 0   | 0   | 0   | 0   | 0         |
   *
   * Automatic range and functions 3 to 5 leave the field untouched. */
  uint8_t rangeIndex;
  /** Current function only: 1 for milliamperes (byte 10 bit 6 set), 0 for amperes; untouched otherwise. */
  uint8_t milliAmp;
  /** The bar graph's magnitude, 0 to 127 (frame byte 12 bits 0-6). */
  uint8_t barValue;
  /** The bar graph's sign, 0 or 1 (frame byte 12 bit 7). */
  uint8_t barSign;
  /** The auxiliary value in units: the frame's signed 32-bit thousandths (bytes 15-18, little-endian) times
   * the single-precision 0.001, the product rounded once to single precision. */
  float auxValue;
  /** Frame byte 20, as sent. */
  uint8_t auxByte20;
  /** Frame byte 21, as sent. */
  uint8_t auxByte21;
  /** Frame byte 19, with 4 reported as 3. */
  uint8_t auxByte19;
} DmmInfo;

/**
 * @brief The instrument's device information, filled by ZRGetDeviceInfo.
 * @ingroup readings
 *
 * The 176-byte information block is read as 88 little-endian 16-bit words W0 to W87; the fields are named
 * by the words they come from, and the library gives them no meaning of its own. Bytes 50 and 51 (the gap
 * before DeviceInfo::dateCode) are never written.
 */
typedef struct DeviceInfo {
  /** The low bytes of W23 onward up to the first zero word, at most 19 characters, then a zero byte; the
   * bytes after that zero keep what the caller had there. A word 0x0100 gives a zero character and the copy
   * goes on. */
  char textW23[20];
  /** The same from W3 onward. */
  char textW3[20];
  uint16_t wordW0;  /**< W0 as it stands. */
  uint16_t wordW45; /**< W45 as it stands. */
  uint16_t wordW2;  /**< W2 as it stands. */
  uint16_t wordW1;  /**< W1 as it stands. */
  uint16_t wordW43; /**< W43 as it stands. */
  /** The date: ((2000 + YY) << 16) + (MM << 8) + DD, where MM is 10 x (W47 - '0') + (W48 - '0'), DD the same
   * from W50 and W51, YY from W53 and W54. With digit characters that is year << 16 | month << 8 | day; the
   * words are not checked and the sum wraps around in 32 bits, so other characters spill into neighbours. */
  uint32_t dateCode;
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

/**
 * @addtogroup discovery
 * @{
 */

/**
 * @brief Lists the slots that hold an instrument.
 *
 * Asks the device library once for its slot bitmap (CH375OpenDevice with the index 0xFFFFFFFF, followed by
 * no close) and writes all 16 bytes of `list`: byte i is 1 when slot i has code 1, meaning an instrument is
 * present at device index i, else 0. Nothing is written after the 16 bytes. The device library's failure
 * value 0xFFFFFFFF reads as no instrument anywhere.
 * @param list The caller's list of #QUORVIN_DEVICE_LIST_SIZE (16) bytes.
 * @returns How many slots hold an instrument, 0 to 16. 0 also when none answers, when the query failed, and
 *          for a null `list` (no device call then).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRGetUSBDeviceList(uint8_t* list);
/**
 * @brief Checks that the instrument at a device index can be opened.
 *
 * Opens the instrument and, when that succeeds, closes it again; nothing is sent, so an instrument that opens
 * counts as connected whether or not it would answer a command.
 * @param index The bare device index (0 to 15 as ZRGetUSBDeviceList reports them), not a device handle: all
 *              32 bits go to the device library unchanged, with no transport field.
 * @retval QUORVIN_OK The instrument opened (and was closed again).
 * @retval QUORVIN_FAILED It could not be opened (no close follows), or `index` is 0xFFFFFFFF, the slot-query
 *                        index, which names no instrument (no device call then).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRUSBCheckConnect(uint32_t index);
/**
 * @brief Stands for a COM-port listing; there is no COM-port path.
 * @param reserved Never read; nothing is written through it.
 * @returns Always 1. No device call.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRGetCOMDeviceList(uint32_t reserved);
/**
 * @brief Stands for a network connection check; there is no network path.
 * @param reserved1 Never read.
 * @param reserved2 Never read.
 * @returns Always 0. No device call.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRNetCheckConnect(uint32_t reserved1, uint32_t reserved2);
/**
 * @brief The same function as ZRNetCheckConnect, under a second name.
 * @param reserved1 Never read.
 * @param reserved2 Never read.
 * @returns Always 0. No device call.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRSetSyncWork(uint32_t reserved1, uint32_t reserved2);

/** @} */

/* ---- Oscilloscope controls ----------------------------------------------------------------------------- */

/**
 * @addtogroup oscilloscope
 * @{
 */

/**
 * @brief Reads the oscilloscope's status: a get command with code 6 and the value word 0.
 *
 * The reply goes straight into `buffer`, which is not cleared first: bytes that the instrument does not send
 * keep what the buffer held, and how many arrived is not reported. The library does not interpret them.
 * @param handle Device handle (@ref handles).
 * @param buffer The caller's buffer of #QUORVIN_STATUS_SIZE (64) bytes; the read asks for all 64.
 * @retval QUORVIN_OK The exchange succeeded, whatever the reply holds, an empty one included.
 * @retval QUORVIN_FAILED `buffer` is null, the transport field is 1 or 2, or the open or the write failed:
 *                        the buffer is untouched. Or the read failed: the buffer holds what the device
 *                        library put there.
 */
QUORVIN_API int32_t QUORVIN_CALL DSOGetStatus(uint32_t handle, uint8_t* buffer);
/**
 * @brief Sets the acquisition status: code 6, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetStatus(uint32_t handle, int32_t value);
/**
 * @brief Starts the automatic setup: code 7, value word 1.
 * @param handle Device handle (@ref handles).
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOAutoSetup(uint32_t handle);
/**
 * @brief Restores the factory setup: code 8, value word 0.
 * @param handle Device handle (@ref handles).
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOFactorySetup(uint32_t handle);
/**
 * @brief Switches a channel: code 16, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetCHEnable(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets a channel's volts per division: code 17, pair 8/8.
 *
 * DSOSetVOLTDIV(handle, 1, 5) sends A0 00 00 00 11 00 00 00 05 00 01 00.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val The step: bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetVOLTDIV(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets a channel's coupling: code 18, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetCoupling(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets a channel's probe factor: code 19, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetProbe(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets a channel's lever (zero level) position: code 20, pair 8/16.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val The position: bits 0-15, sent in bits 0-15.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetChannelLeverPos(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Resets a channel's lever position: exactly DSOSetChannelLeverPos(handle, channel, 100).
 * @param handle Device handle (@ref handles).
 * @param channel The channel: bits 0-7, sent in bits 16-23; bits 0-15 of the word are 100 (0x0064).
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOResetChannel(uint32_t handle, int32_t channel);
/**
 * @brief Inverts a channel or not: code 21, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetInvert(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets a channel's bandwidth limit: code 22, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetBWLimit(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Steps a channel's volts per division: code 23, pair 8/8, with the arguments in reversed order.
 *
 * Note the order: `val` comes before `sel`. DSOSetVoltDIVChange(handle, 5, 1) sends the value word
 * 0x00010005, the word of DSOSetVOLTDIV(handle, 1, 5).
 * @param handle Device handle (@ref handles).
 * @param val Bits 0-7, sent in bits 0-7.
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetVoltDIVChange(uint32_t handle, int32_t val, int32_t sel);
/**
 * @brief Chooses coarse or fine adjustment for a channel: code 24, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel The channel: bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetCoarseOrFine(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the math trace's operator: code 25, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathOperator(uint32_t handle, int32_t value);
/**
 * @brief Sets a source of the math trace: code 26 or 27, value word `val & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param sel Picks the command: code 26 when bits 0-7 are all zero, else code 27; nothing of it is sent.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetMathSource(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the time base: code 28, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val The step: bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTimeBase(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the display format: code 29, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetFormat(uint32_t handle, int32_t value);
/**
 * @brief Sets the horizontal trigger position: code 31, pair 8/16.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val The position: bits 0-15, sent in bits 0-15.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetHTriggerPos(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the trigger mode: code 32, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerMode(uint32_t handle, int32_t value);
/**
 * @brief Sets the trigger sweep: code 33, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSweep(uint32_t handle, int32_t value);
/**
 * @brief Sets the trigger source: code 34, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSource(uint32_t handle, int32_t value);
/**
 * @brief Sets the trigger slope: code 35, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerSlope(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the pulse trigger's condition: code 37, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerCondition(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the pulse trigger's time: code 38, flag and 31.
 *
 * DSOSetPulseTriggerTime(handle, 1, 1000) sends the value word 0x800003E8; (handle, 2, 0xFFFFFFFF) sends
 * 0x7FFFFFFF.
 * @param handle Device handle (@ref handles).
 * @param sel Bit 0 only, sent in bit 31.
 * @param val Bits 0-30, sent in bits 0-30.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetPulseTriggerTime(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the trigger level's lever position: code 39, pair 8/16.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val The position: bits 0-15, sent in bits 0-15.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetVTriggerLeverPos(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the trigger's high-frequency reject: code 40, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerHFReject(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the alternate trigger's type: code 41, pair 8/8.
 * @param handle Device handle (@ref handles).
 * @param sel Bits 0-7, sent in bits 16-23.
 * @param val Bits 0-7, sent in bits 0-7.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetALTTrigType(uint32_t handle, int32_t sel, int32_t val);
/**
 * @brief Sets the FFT window: code 63, value word `value & 0xFF`. Exported on Windows as _DSOSetFFTWindow@8.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTWindow(uint32_t handle, int32_t value);
/**
 * @brief Sets the FFT source: code 64, value word `value & 0xFF`. Exported on Windows as _DSOSetFFTSource@8.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTSource(uint32_t handle, int32_t value);
/**
 * @brief Sets the FFT scale: code 65, value word `value & 0xFF`. Exported on Windows as _DSOSetFFTScale@8.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetFFTScale(uint32_t handle, int32_t value);
/**
 * @brief Sets the trigger level to 50 %: code 67, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DSOSetTriggerLevel50(uint32_t handle, int32_t value);

/** @} */

/* ---- Multimeter and generator controls (the low byte of `value` is sent) ------------------------------- */

/**
 * @addtogroup multimeter
 * @{
 */

/**
 * @brief Sets the measuring function: code 44, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetMeasureMode(uint32_t handle, int32_t value);
/**
 * @brief Chooses AC or DC voltage: code 45, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltACDC(uint32_t handle, int32_t value);
/**
 * @brief Sets the voltage range mode: code 46, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltMode(uint32_t handle, int32_t value);
/**
 * @brief Sets the voltage range: code 47, value word `value & 0xFF`.
 *
 * DMMSetVoltRange(handle, 0x103) sends 3, DMMSetVoltRange(handle, -1) sends 0xFF.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRange(uint32_t handle, int32_t value);
/**
 * @brief Switches relative voltage measurement: code 48, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetVoltRel(uint32_t handle, int32_t value);
/**
 * @brief Chooses AC or DC current: code 49, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentACDC(uint32_t handle, int32_t value);
/**
 * @brief Sets the current range mode: code 50, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentMode(uint32_t handle, int32_t value);
/**
 * @brief Chooses amperes or milliamperes: code 51, value word `value & 0xFF`.
 *
 * A reading reports the choice in DmmInfo::milliAmp.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentAmA(uint32_t handle, int32_t value);
/**
 * @brief Sets the current range: code 52, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRange(uint32_t handle, int32_t value);
/**
 * @brief Switches relative current measurement: code 53, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCurrentRel(uint32_t handle, int32_t value);
/**
 * @brief Switches relative resistance measurement: code 54, value word `value & 0xFF`.
 *
 * In the resistance group the Rel command has the lowest code (54-56); in the voltage and current groups
 * the highest.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRel(uint32_t handle, int32_t value);
/**
 * @brief Sets the resistance range mode: code 55, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMMode(uint32_t handle, int32_t value);
/**
 * @brief Sets the resistance range: code 56, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetOHMRange(uint32_t handle, int32_t value);
/**
 * @brief Switches relative capacitance measurement: code 57, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMSetCapRel(uint32_t handle, int32_t value);
/**
 * @brief Switches the generator's sync output: code 58, value word `value & 0xFF`.
 * @ingroup generator
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DDSSetSyncOut(uint32_t handle, int32_t value);
/**
 * @brief Switches the generator's output: code 59, value word `value & 0xFF`.
 *
 * DDSSetPowerOn(handle, 1) sends A0 00 00 00 3B 00 00 00 01 00 00 00. The library requires no order: a
 * download or a frequency plan may come before or after it.
 * @ingroup generator
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DDSSetPowerOn(uint32_t handle, int32_t value);
/**
 * @brief Sends the multimeter's open command: code 62, value word `value & 0xFF`.
 *
 * It opens nothing in the library and leaves nothing behind; the instrument alone interprets it.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL DMMOpenDMM(uint32_t handle, int32_t value);

/** @} */

/* ---- Instrument-level commands ------------------------------------------------------------------------- */

/**
 * @addtogroup instrument
 * @{
 */

/**
 * @brief Shuts the instrument down, or not: code 4 or 5, value word 10.
 * @param handle Device handle (@ref handles).
 * @param sel Picks the command: code 4 when bits 0-7 equal 1, else code 5; no other bit counts.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRShutDown(uint32_t handle, int32_t sel);
/**
 * @brief Shows or hides the menu: code 10, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRShowMenu(uint32_t handle, int32_t value);
/**
 * @brief Writes the TDC word: code 43, value word `(high << 16) | low` in 32 bits.
 *
 * ZRWriteTDC(handle, 0x1234, 0x5678) sends 0x12345678; (handle, 0x0001, 0x00020003) sends 0x00030003.
 * @param handle Device handle (@ref handles).
 * @param high The upper half: bits 0-15, sent in bits 16-31.
 * @param low The lower half, not masked: bits 16-31 of it are ORed into the upper half.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRWriteTDC(uint32_t handle, uint32_t high, uint32_t low);
/**
 * @brief Reads the TDC word: a get command with code 43 and the value word 0.
 *
 * Note the order: the lower half comes first here, the upper half first in ZRWriteTDC. A reply shorter than
 * four bytes reads as zeros in place of the missing bytes.
 * @param handle Device handle (@ref handles).
 * @param low Receives bits 0-15 of the reply word (0 to 65535).
 * @param high Receives bits 16-31 of the reply word (0 to 65535).
 * @retval QUORVIN_OK Read; both outputs are written.
 * @retval QUORVIN_FAILED A null output (no device call), transport field 1 or 2, or a failed open, write or
 *                        read; both outputs are untouched.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRReadTDC(uint32_t handle, uint32_t* low, uint32_t* high);
/**
 * @brief Switches the instrument's function: code 61, value word `value & 0xFF`.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED Anything else (@ref set_results).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRChangeFunction(uint32_t handle, int32_t value);
/**
 * @brief Reads the instrument's function: a get command with code 61 and the value word 0.
 *
 * Exported on Windows as _ZRGetFunction@4.
 * @param handle Device handle (@ref handles).
 * @returns The first byte of the reply, 0 to 255 (0 for an empty reply, 255 for a reply beginning FF), or
 *          #QUORVIN_FUNCTION_FAILED (-1) for transport field 1 or 2 or a failed open, write or read.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRGetFunction(uint32_t handle);
/**
 * @brief Writes the wave calibration word: code 68, value word element[0] + element[1] x 256 + element[2] x
 *        65536 + element[3] x 16777216.
 *
 * The elements are added, not masked: an element above 255 carries into the next byte, and what passes bit
 * 31 is lost. The elements 1, 2, 3, 4 send 0x04030201; 0x100, 0xFF, 0, 0 send 0x00010000. The record is only
 * read.
 * @param handle Device handle (@ref handles).
 * @param record The four elements.
 * @retval QUORVIN_OK The instrument acknowledged.
 * @retval QUORVIN_FAILED A null `record` (no device call), or anything else that @ref set_results names.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRWriteWaveCalData(uint32_t handle, const WaveCalData* record);
/**
 * @brief Reads the wave calibration word: a get command with code 68 and the value word 0.
 * @param handle Device handle (@ref handles).
 * @param record Receives byte k of the reply word in element k, each 0 to 255; bytes that did not arrive
 *               read as 0.
 * @retval QUORVIN_OK Read; all four elements are written.
 * @retval QUORVIN_FAILED A null `record` (no device call), transport field 1 or 2, or a failed open, write or
 *                        read; the record is untouched.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRReadWaveCalData(uint32_t handle, WaveCalData* record);
/**
 * @brief Sets the ETS update: code 73, value word `value & 0xFF`. Exported on Windows as _ZRSetETSUpdate@8.
 *
 * Note the result: 1 for success, the reverse of the other set functions.
 * @param handle Device handle (@ref handles).
 * @param value Bits 0-7 are sent.
 * @retval QUORVIN_ETS_OK (1) The exchange succeeded and the reply word is 0x84.
 * @retval QUORVIN_ETS_FAILED (0) Transport field 1 or 2, a failed open, write or read (also when a failed
 *                            read delivered 0x84), or any other reply word.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRSetETSUpdate(uint32_t handle, int32_t value);
/**
 * @brief Reads the ETS update: a get command with code 73 and the value word 10. Exported on Windows as
 *        _ZRGetETSUpdate@8.
 * @param handle Device handle (@ref handles).
 * @param out Receives the first byte of the reply in every case unless it is null: 0 after transport field
 *            1 or 2, a failed open or write, or an empty reply; after a failed read, the byte that the
 *            device library delivered, or 0.
 * @retval QUORVIN_ETS_OK (1) The exchange succeeded, whatever the reply holds.
 * @retval QUORVIN_ETS_FAILED (0) Transport field 1 or 2 or a failed open, write or read; or a null `out`
 *                            (no device call, nothing stored).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRGetETSUpdate(uint32_t handle, uint8_t* out);

/** @} */

/* ---- Data services ------------------------------------------------------------------------------------- */

/**
 * @addtogroup readings
 * @{
 */

/**
 * @brief Reads and decodes one multimeter reading: block 8, the 22-byte frame.
 *
 * Every field that the frame determines is written (see DmmInfo for what each holds and which fields a
 * frame may leave untouched).
 * @param handle Device handle (@ref handles).
 * @param record The caller's record.
 * @retval QUORVIN_OK Decoded.
 * @retval QUORVIN_FAILED A null `record` (no device call), transport field 1 or 2, a failed read, or a frame
 *                        that flags no measuring function; the record is exactly as it was.
 */
QUORVIN_API int32_t QUORVIN_CALL DMMGetInfo(uint32_t handle, DmmInfo* record);
/**
 * @brief Reads the device information: block 6, 176 bytes.
 * @param handle Device handle (@ref handles).
 * @param record The caller's record; see DeviceInfo for the bytes that are never written.
 * @retval QUORVIN_OK Filled; nothing in the block is validated.
 * @retval QUORVIN_FAILED A null `record` (no device call), transport field 1 or 2, or a failed read; the
 *                        record is untouched.
 */
QUORVIN_API int32_t QUORVIN_CALL ZRGetDeviceInfo(uint32_t handle, DeviceInfo* record);
/**
 * @brief Saves the 320 x 240 screen as a #QUORVIN_SCREENSHOT_FILE_SIZE (230454) byte 24-bit BMP file.
 *
 * Reads the screen (block 5, 38400 bytes, 4 bits a pixel), expands it through the instrument's 16-colour
 * palette into a 54-byte header and 230400 pixel bytes, the first stored row the bottom row of the picture,
 * and writes that image with one write. Only after the screen has arrived is the file touched: it is created,
 * or truncated to zero length if it exists (on Linux `open` with O_WRONLY, O_CREAT, O_TRUNC and O_CLOEXEC,
 * mode 0666 before the umask, following symbolic links; on Windows `CreateFileA` with GENERIC_WRITE,
 * FILE_SHARE_WRITE, CREATE_ALWAYS). So a failed or short write may leave the file truncated or partly
 * written: to keep an old file until a new one is whole, write to a temporary name in the same folder and
 * rename it when the result is 0, as the quorvin tool does. The call holds 268854 bytes of buffers besides
 * the block read's own.
 * @param handle Device handle (@ref handles).
 * @param fileName The file's name, zero-terminated, handed to the system unchanged (ANSI code page on
 *                 Windows).
 * @retval QUORVIN_OK The file was created, written whole and closed.
 * @retval QUORVIN_FAILED A null `fileName` (no device call); no memory for the buffers; transport field 1
 *                        or 2 or a failed screen read (no file is created, opened or changed); the file
 *                        could not be created (nothing written); or the write failed, was short, or the
 *                        close failed (the file may be truncated or incomplete).
 */
QUORVIN_API int32_t QUORVIN_CALL ZRScreenShoot(uint32_t handle, const char* fileName);
/**
 * @brief Reads the oscilloscope settings block (block 3) into the caller's buffer.
 *
 * Then the two 16-bit halves of 39 of its 32-bit words are exchanged, the bytes b0 b1 b2 b3 becoming b2 b3 b0
 * b1, at the byte offsets 12, 20, 28, 192, 200 and 208 plus 44j (j = 0 to 3), 388 + 16k (k = 0 to 2), and
 * 424, 428 and 432 plus 16k (k = 0 to 3); every other byte, all from offset 484 on, arrives as the instrument
 * sent it. The library interprets nothing else.
 * @param handle Device handle (@ref handles).
 * @param buffer The caller's buffer of #QUORVIN_SETTINGS_SIZE (10116) bytes.
 * @retval QUORVIN_OK Read, and the words exchanged.
 * @retval QUORVIN_FAILED A null `buffer` (no device call), transport field 1 or 2, or a failed read; all
 *                        10116 bytes of the buffer are as they were.
 */
QUORVIN_API int32_t QUORVIN_CALL DSOUploadSetting(uint32_t handle, uint8_t* buffer);
/**
 * @brief Plans the generator for a frequency: stores the point and cycle counts, then sends the clock
 *        divider as code 60.
 * @ingroup generator
 *
 * The generator plays a table of `points` samples that spans `cycles` periods, at 2e8 samples per second
 * for divider 0 and 1e8 / N for divider N. With f the frequency and every step one double-precision
 * operation rounded to nearest, in this order (trunc toward zero):
 * - up to 100000 Hz, N = trunc((1 / f) x 48828.125); points = trunc((1 / f) x 2e8) when N is 0, else
 *   trunc(((1 / f) x 1e8) / N); 1 cycle; divider N;
 * - above 100000 Hz, h = 2e8 / f; cycles = the largest whole g with g x h, rounded, at most 4096; points =
 *   trunc(g x h); divider 0.
 *
 * Points are at most 4096 (2000 to 4096 in practice). 1000 Hz gives divider 48, 2083 points and 1 cycle;
 * 1e8 Hz divider 0, 4096 points and 2048 cycles.
 * @param handle Device handle (@ref handles).
 * @param frequency The wanted frequency in hertz. A negative frequency is planned as its magnitude, and one
 *                  below 1 Hz in magnitude, or not a number, as 1 Hz.
 * @param points Receives the point count.
 * @param cycles Receives the cycle count.
 * @retval QUORVIN_OK The instrument acknowledged the divider.
 * @retval QUORVIN_FAILED The divider was not acknowledged or not exchanged (@ref set_results); both
 *                        counts are stored all the same. Or, with nothing stored and nothing sent: a null
 *                        `points` or `cycles`, or a frequency whose cycle count would not fit a signed
 *                        16-bit integer (from 1.6e9 Hz on, and either infinity).
 */
QUORVIN_API int32_t QUORVIN_CALL DDSSetFrequency(uint32_t handle, double frequency, int16_t* points,
                                                 int16_t* cycles);
/**
 * @brief Downloads a waveform of 16-bit samples to the generator.
 * @ingroup generator
 *
 * Two transactions: first the announcement A2 00 00 00, the byte count (2 x the sample count) and the word
 * 9, all little-endian; then, only when its reply word is 0x84 (the exchange's own result is not examined),
 * the samples as they stand in memory (low byte first), in writes of 4096 bytes. A failed chunk write is sent
 * again from the same place; the fourth failure in the whole stream ends it. A count of 0 or 65536
 * announces 0 bytes and writes nothing. Another thread's transaction on the same device index must not fall
 * between the two (@ref threads).
 * @param handle Device handle (@ref handles).
 * @param count The number of samples: bits 0-15 only, so at most #QUORVIN_DOWNLOAD_MAX_SAMPLES.
 * @param samples The caller's `count & 0xFFFF` samples; only read.
 * @retval QUORVIN_OK Announced, acknowledged and written.
 * @retval QUORVIN_FAILED A null `samples` with a nonzero sample count (no device call); transport field 1 or
 *                        2 (nothing sent); an announcement that was not acknowledged (no stream); or a stream
 *                        that could not be opened or met its fourth failed chunk write.
 */
QUORVIN_API int32_t QUORVIN_CALL DDSDownload(uint32_t handle, int32_t count, const uint16_t* samples);

/** @} */

#if defined(__cplusplus)
}
#endif

#endif /* QUORVIN_H */
