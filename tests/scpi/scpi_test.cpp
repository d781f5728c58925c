// The SCPI layer in-process: whole transcripts into a session, against a fake instrument that records what
// it was asked to do. One table gives, per transcript, the answers, the error queue afterwards and the calls.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/scpi/fake_instrument.h"
#include "tools/quorvin/scpi/commands.h"
#include "tools/quorvin/scpi/format.h"
#include "tools/quorvin/scpi/parse.h"
#include "tools/quorvin/scpi/session.h"

namespace scpi::testing {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// The one token that the check functions in these tests accept.
constexpr const char* kToken = "s3cret";

// Gives an empty string for zero times. Used to flood the error queue and to build long inputs and
// the answers expected to them.
std::string Repeat(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The error queue as SYSTem:ERRor? gives it, oldest first.
Strings Errors(const Status& status) {
  // Copies the entries without removing them, unlike the SYSTem:ERRor? query, so the queue can be
  // looked at more than once.
  Strings errors;
  for (const Entry& e : status.Queue()) errors.push_back(std::to_string(e.code) + ",\"" + e.text + "\"");
  return errors;
}

struct Row {
  std::string input;
  std::string output;
  Strings errors;
  Strings calls;
  bool token = false;  // the server needs the token kToken
  Reading reading{1.652, false};
  Conditions conditions{};  // of the status registers, as the instrument has them
};

const Row kRows[] = {
    // Common commands and status.
    {"*IDN?\n", "Quorvin,QV-100,SN0001,1.2.3\n", {}, {}},
    {"  *idn?  \r\n", "Quorvin,QV-100,SN0001,1.2.3\n", {}, {}},
    {"*IDN?;*OPC?\n", "Quorvin,QV-100,SN0001,1.2.3;1\n", {}, {}},
    {"*RST\n", "", {}, {"Reset()"}},
    {"*ESE 36;*ESE?\n", "36\n", {}, {}},
    {"*ESE 256\n", "", {"-222,\"Data out of range\""}, {}},
    {"*OPC;*ESR?;*ESR?\n", "1;0\n", {}, {}},
    {"FOO\n*ESR?\n", "32\n", {"-113,\"Undefined header\""}, {}},
    {"FREQ 1e9\n*ESR?\n", "16\n", {"-222,\"Data out of range\""}, {}},
    {"FOO\n*STB?\n", "4\n", {"-113,\"Undefined header\""}, {}},
    {"*ESE 32\nFOO\n*STB?\n", "36\n", {"-113,\"Undefined header\""}, {}},
    {"*SRE 4\nFOO\n*STB?\n", "68\n", {"-113,\"Undefined header\""}, {}},
    {"*IDN?\n*STB?\n", "Quorvin,QV-100,SN0001,1.2.3\n16\n", {}, {}},
    {"FOO\n*CLS\n*STB?;*ESR?\n", "0;0\n", {}, {}},
    {"FOO\nSYST:ERR?\nSYSTem:ERRor:NEXT?\n", "-113,\"Undefined header\"\n0,\"No error\"\n", {}, {}},
    {"FOO\nBAR\nSYST:ERR:COUN?\n", "2\n", {"-113,\"Undefined header\"", "-113,\"Undefined header\""}, {}},
    {"SYST:VERS?\n", "1999.0\n", {}, {}},
    {"*IDN? 1\n", "", {"-108,\"Parameter not allowed\""}, {}},
    {"*WAI;*OPC?\n", "1\n", {}, {}},
    // The queue keeps 16 entries; the 17th error replaces the last with -350, later ones are lost. The
    // overflow is a device-specific error: DDE (8) beside the command errors' CME (32).
    {Repeat("FOO\n", 20) + "*ESR?\n",
     "40\n",
     [] {
       Strings e(15, "-113,\"Undefined header\"");
       e.push_back("-350,\"Queue overflow\"");
       return e;
     }(),
     {}},
    {Repeat("FOO\n", 16), "", Strings(16, "-113,\"Undefined header\""), {}},
    {Repeat("FOO\n", 16) + "*ESR?\n", "32\n", Strings(16, "-113,\"Undefined header\""), {}},
    // The whole queue at once, and the codes alone.
    {"FOO\nBAR 1\nSYST:ERR:ALL?\nSYST:ERR:ALL?\n",
     "-113,\"Undefined header\",-113,\"Undefined header\"\n0,\"No error\"\n",
     {},
     {}},
    {"FOO\nSYST:ERR:CODE?;CODE:NEXT?\n", "-113;0\n", {}, {}},
    {"FOO\nFOO\nSYST:ERR:CODE:ALL?\nSYST:ERR:CODE:ALL?\n", "-113,-113\n0\n", {}, {}},
    {"*TST?\n", "0\n", {}, {"SelfTest()"}},
    // The device trigger takes the reading that FETCh? answers.
    {"*TRG;FETC?\n", "+1.65200000E+00\n", {}, {"ReadMeter()"}},

    // STATus:OPERation and STATus:QUEStionable: conditions as the instrument has them, events latched on
    // their
    // rising edges (PTRansition) and cleared by reading, summaries in the status byte's bits 7 and 3.
    {"STAT:OPER:COND?;:STAT:QUES:COND?\n", "256;1536\n", {}, {}, false, {1.652, false}, {256, 1536}},
    {"STAT:OPER?;OPER:EVEN?\n", "256;0\n", {}, {}, false, {1.652, false}, {256, 0}},
    {"STAT:QUES?\n", "0\n", {}, {}},
    {"*STB?;:STAT:OPER:ENAB 256;*STB?;:STAT:QUES:ENAB 1;*STB?\n",
     "0;144;152\n",  // the first answer waits in the response: MAV (16)
     {},
     {},
     false,
     {1.652, false},
     {256, 1}},
    {"STAT:OPER:ENAB 300;ENAB?;PTR 0;PTR?;NTR MAX;NTR?\n", "300;0;32767\n", {}, {}},
    {"STAT:QUES:ENAB 99999\n", "", {"-222,\"Data out of range\""}, {}},
    {"STAT:QUES:ENAB 8;PTR 0;:STAT:PRES;:STAT:QUES:ENAB?;PTR?;NTR?\n", "0;32767;0\n", {}, {}},
    {"*CLS;STAT:OPER?\n", "0\n", {}, {}, false, {1.652, false}, {256, 0}},

    // The meter.
    {"MEAS:VOLT:DC?\n", "+1.65200000E+00\n", {}, {"ConfigureMeter(VoltageDc)", "ReadMeter()"}},
    {"measure:voltage?\n", "+1.65200000E+00\n", {}, {"ConfigureMeter(VoltageDc)", "ReadMeter()"}},
    {"MEAS:VOLT:AC?\n", "+1.65200000E+00\n", {}, {"ConfigureMeter(VoltageAc)", "ReadMeter()"}},
    {"MEAS:VOLT?\n",
     "-5.00000000E-01\n",
     {},
     {"ConfigureMeter(VoltageDc)", "ReadMeter()"},
     false,
     {-0.5, false}},
    {"MEAS:VOLT?\n", "+9.9E+37\n", {}, {"ConfigureMeter(VoltageDc)", "ReadMeter()"}, false, {0, true}},
    {"MEAS:CURR?;:MEAS:CURR:AC?;:MEAS:RES?\n",
     "+1.65200000E+00;+1.65200000E+00;+1.65200000E+00\n",
     {},
     {"ConfigureMeter(CurrentDc)", "ReadMeter()", "ConfigureMeter(CurrentAc)", "ReadMeter()",
      "ConfigureMeter(Resistance)", "ReadMeter()"}},
    {"MEAS:VOLT? 15V\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(VoltageDc)", "SetMeterRange(VoltageDc,20)", "ReadMeter()"}},
    {"MEAS:VOLT? 20,DEF\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(VoltageDc)", "SetMeterRange(VoltageDc,20)", "ReadMeter()"}},
    {"MEAS:VOLT? AUTO\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(VoltageDc)", "SetMeterAutoRange(VoltageDc,on)", "ReadMeter()"}},
    {"MEAS:CURR? 100mA\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(CurrentDc)", "SetMeterRange(CurrentDc,0.2)", "ReadMeter()"}},
    {"MEAS:RES? 1.5MOHM\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(Resistance)", "SetMeterRange(Resistance,2e+06)", "ReadMeter()"}},
    {"MEAS:VOLT? MAX\n",
     "+1.65200000E+00\n",
     {},
     {"ConfigureMeter(VoltageDc)", "SetMeterRange(VoltageDc,600)", "ReadMeter()"}},
    // Refused before anything is touched.
    {"MEAS:VOLT? 1000\n", "", {"-222,\"Data out of range\""}, {}},
    {"MEAS:VOLT? 1A\n", "", {"-131,\"Invalid suffix\""}, {}},
    {"MEAS:VOLT? 2,0.001\n", "", {"-224,\"Illegal parameter value;the resolution is fixed: DEF\""}, {}},
    {"READ?;FETC?\n", "+1.65200000E+00;+1.65200000E+00\n", {}, {"ReadMeter()"}},
    {"FETCh?\n", "", {"-230,\"Data corrupt or stale;no reading taken yet: READ? or MEASure?\""}, {}},
    {"CONF:VOLT:AC\nCONF?\n", "\"VOLT:AC\"\n", {}, {"ConfigureMeter(VoltageAc)"}},
    {"CONFigure:RESistance 200\n", "", {}, {"ConfigureMeter(Resistance)", "SetMeterRange(Resistance,200)"}},
    {"SENS:VOLT:RANG 2\nSENS:VOLT:RANG?\n",
     "+2.00000000E+00\n",
     {},
     {"SetMeterRange(VoltageDc,2)", "SetMeterAutoRange(VoltageDc,off)"}},
    {"SENSe:VOLTage:DC:RANGe:UPPer 0.1\n",
     "",
     {},
     {"SetMeterRange(VoltageDc,0.2)", "SetMeterAutoRange(VoltageDc,off)"}},
    {"SENS:VOLT:DC:RANG:AUTO ON;AUTO?\n", "1\n", {}, {"SetMeterAutoRange(VoltageDc,on)"}},
    {"SENS:CURR:AC:RANG:AUTO OFF;AUTO?\n", "0\n", {}, {"SetMeterAutoRange(CurrentAc,off)"}},
    {"SENS:CURR:RANG? MAX;RANG? MIN\n", "+1.00000000E+01;+2.00000000E-02\n", {}, {}},
    {"SENS:VOLT:RANG AUTO\n", "", {"-224,\"Illegal parameter value;a number\""}, {}},

    // The generator.
    {"SOUR:FREQ 1kHz\nFREQ?\n", "+1.00000000E+03\n", {}, {"SetFrequency(1000)"}},
    {"SOURce:FREQuency:CW 1.5E3 HZ\n", "", {}, {"SetFrequency(1500)"}},
    {"FREQ 2.5MHZ;FREQ?\n", "+2.00000000E+06\n", {}, {"SetFrequency(2.5e+06)"}},  // answers what plays
    {"FREQ 1mhz\n", "", {}, {"SetFrequency(1e+06)"}},  // MHZ is megahertz, whatever the case
    {"FREQ 2.5MAHZ\n", "", {}, {"SetFrequency(2.5e+06)"}},
    {"FREQ 12.5E+2\n", "", {}, {"SetFrequency(1250)"}},
    {"FREQ +.5e1\n", "", {}, {"SetFrequency(5)"}},
    {"FREQ MAX;FREQ? MIN\n", "+1.00000000E+00\n", {}, {"SetFrequency(2.55e+07)"}},
    // MIN, MAX and DEF answer what they play.
    {"FREQ DEF;FREQ? MAX\n", "+2.50000000E+07\n", {}, {"SetFrequency(1000)"}},
    {"FREQ MAX;FREQ?;FREQ? MAX\n", "+2.50000000E+07;+2.50000000E+07\n", {}, {"SetFrequency(2.55e+07)"}},
    // IEEE 488.2's non-decimal numbers wherever a number goes.
    {"FREQ #H3E8;FREQ #h3e8;FREQ #Q1750;FREQ #B1111101000\n",
     "",
     {},
     {"SetFrequency(1000)", "SetFrequency(1000)", "SetFrequency(1000)", "SetFrequency(1000)"}},
    {"*ESE #H24;*ESE?;*SRE #B100;*SRE?\n", "36;4\n", {}, {}},
    {"TIM:SCAL:CODE #Q17\n", "", {}, {"SetScopeCode(TimebaseScale,0,15)"}},
    {"FREQ #H\n", "", {"-121,\"Invalid character in number;#H, #Q or #B without digits\""}, {}},
    {"FREQ #Q18\n", "", {"-121,\"Invalid character in number;not a digit of its base\""}, {}},
    {"FREQ #B12\n", "", {"-121,\"Invalid character in number;not a digit of its base\""}, {}},
    {"FREQ #H1G\n", "", {"-121,\"Invalid character in number\""}, {}},
    {"*ESE #H10000000000000000\n", "", {"-124,\"Too many digits;at most 64 bits\""}, {}},
    {"*ESE #HFFFFFFFFFFFFFFFF\n", "", {"-222,\"Data out of range\""}, {}},
    {"FREQ 0.5\n", "", {"-222,\"Data out of range\""}, {}},
    {"FREQ 1kV\n", "", {"-131,\"Invalid suffix\""}, {}},
    {"FREQ 1K\n", "", {"-131,\"Invalid suffix\""}, {}},  // a multiplier needs its unit
    {"FREQ\n", "", {"-109,\"Missing parameter\""}, {}},
    {"FREQ 1,2\n", "", {"-108,\"Parameter not allowed\""}, {}},
    {"FREQ ON\n", "", {"-224,\"Illegal parameter value;a number, MIN, MAX or DEF\""}, {}},
    {"FREQ \"1k\"\n", "", {"-104,\"Data type error;a number\""}, {}},
    {"FREQ 1e999\n", "", {"-123,\"Exponent too large\""}, {}},
    {"FREQ 1e300 GHZ\n", "", {"-222,\"Data out of range\""}, {}},
    {"FUNC SIN;FUNC?\n", "SIN\n", {}, {"SetShape(sine)"}},
    {"SOUR:FUNC:SHAP SQUare;SHAP?\n", "SQU\n", {}, {"SetShape(square)"}},
    {"function triangle\n", "", {}, {"SetShape(triangle)"}},
    {"FUNC SINU\n", "", {"-224,\"Illegal parameter value\""}, {}},
    {"FUNC SAW\n", "", {"-224,\"Illegal parameter value\""}, {}},
    {"VOLT 1.5;VOLT?\n", "+1.50000000E+00\n", {}, {"SetAmplitude(1.5)"}},
    {"SOUR:VOLT:LEV:IMM:AMPL 500mV\n", "", {}, {"SetAmplitude(0.5)"}},
    {"VOLT 6\n", "", {"-222,\"Data out of range\""}, {}},
    {"OUTP ON;OUTP?\n", "1\n", {}, {"SetOutput(on)"}},
    {"OUTPut:STATe 0;STAT?\n", "0\n", {}, {"SetOutput(off)"}},
    {"OUTP 2\n", "", {}, {"SetOutput(on)"}},
    {"OUTP MAYBE\n", "", {"-224,\"Illegal parameter value;ON, OFF, 1 or 0\""}, {}},
    {"SOUR:DATA #14\x01\x00\xff\xff\nFUNC?\n"s, "USER\n", {}, {"LoadWaveform(1,65535)"}},
    {"DATA #12\n\x00\n"s, "", {}, {"LoadWaveform(10)"}},  // a newline inside a block is data
    {"DATA:ARB #13abc\n",
     "",
     {"-161,\"Invalid block data;an even number of bytes: 16-bit samples, low byte first\""},
     {}},
    {"DATA #218" + std::string(18, 'x') + "\n", "", {"-223,\"Too much data;at most 8 samples\""}, {}},
    {"DATA #0ab\n",
     "",
     {"-161,\"Invalid block data;only definite-length blocks (#<n><length><bytes>) are taken\""},
     {}},
    {"DATA 5\n", "", {"-104,\"Data type error;a definite-length block of 16-bit samples\""}, {}},

    // The scope.
    {"TIM:SCAL:CODE 12;CODE?\n", "12\n", {}, {"SetScopeCode(TimebaseScale,0,12)"}},
    {"TIMebase:SCALe 500us;SCAL?\n", "+5.00000000E-04\n", {}, {"SetScopeMeaning(TimebaseScale,0,0.0005)"}},
    {"CHAN2:SCAL 1V\n",
     "",
     {"-224,\"Illegal parameter value;no published meanings: use the :CODE form\""},
     {}},
    {"CHAN2:SCAL:CODE 5;:CHANnel:SCALe:CODE 3\n",
     "",
     {},
     {"SetScopeCode(ChannelScale,2,5)", "SetScopeCode(ChannelScale,1,3)"}},
    {"CHAN1:COUP:CODE 1;:CHAN1:COUP:CODE?;:CHAN2:COUP:CODE?\n",
     "1;0\n",
     {},
     {"SetScopeCode(ChannelCoupling,1,1)"}},
    {"CHAN3:SCAL:CODE 1\n", "", {"-114,\"Header suffix out of range\""}, {}},
    {"CHAN0:DISP:CODE?\n", "", {"-114,\"Header suffix out of range\""}, {}},
    {"CHAN1:SCAL:CODE 300\n", "", {"-222,\"Data out of range\""}, {}},
    // A code is a whole number: one that is not is refused, never rounded; a word or a string is no number.
    {"CHAN1:SCAL:CODE 2.6\n", "", {"-222,\"Data out of range\""}, {}},
    {"CHAN1:SCAL:CODE 3e0\n", "", {}, {"SetScopeCode(ChannelScale,1,3)"}},
    {"CHAN1:SCAL:CODE \"3\"\n", "", {"-104,\"Data type error;a number\""}, {}},
    {"CHAN1:SCAL:CODE ON\n", "", {"-104,\"Data type error;a number\""}, {}},
    // MIN and MAX of a number-form setting: its smallest and largest published values; of the :CODE form, 0
    // and the field's largest.
    {"TIM:SCAL MAX\n", "", {}, {"SetScopeMeaning(TimebaseScale,0,1)"}},
    {"TIM:SCAL MIN;SCAL? MIN;SCAL? MAX\n",
     "+1.00000000E-06;+1.00000000E+00\n",
     {},
     {"SetScopeMeaning(TimebaseScale,0,1e-06)"}},
    {"CHAN1:SCAL MAX\n",
     "",
     {"-224,\"Illegal parameter value;no published meanings: use the :CODE form\""},
     {}},
    {"TIM:SCAL? DEF\n", "", {"-224,\"Illegal parameter value;MIN or MAX\""}, {}},
    {"CHAN1:COUP? MIN\n", "", {"-108,\"Parameter not allowed\""}, {}},
    {"TIM:SCAL:CODE MAX;CODE? MIN;CODE? MAX;:CHAN2:SCAL:CODE MIN\n",
     "0;255\n",
     {},
     {"SetScopeCode(TimebaseScale,0,255)", "SetScopeCode(ChannelScale,2,0)"}},
    {"TRIG:SLOP POS;SLOP?\n", "POS\n", {}, {"SetScopeMeaning(TriggerSlope,0,POS)"}},
    {"TRIG:SEQ:SOUR:CODE 1;:TRIG:LEV:CODE 40;:TRIGger:SWEep:CODE 2\n",
     "",
     {},
     {"SetScopeCode(TriggerSource,0,1)", "SetScopeCode(TriggerLevel,0,40)",
      "SetScopeCode(TriggerSweep,0,2)"}},
    {"RUN;STOP;AUT\n", "", {}, {"Scope(run)", "Scope(stop)", "Scope(autoscale)"}},
    {"RUN 1\n", "", {"-108,\"Parameter not allowed\""}, {}},

    // The screen.
    {"HCOP:SDUM:DATA?\n", "#16BM\0\n;\xff\n"s, {}, {"Screen(bmp)"}},
    {"DISP:DATA? PNG\n", "#18\x89PNG\r\n\x1a\n\n"s, {}, {"Screen(png)"}},
    {"HCOPy:SDUMp:DATA? GIF\n", "", {"-224,\"Illegal parameter value\""}, {}},

    // The controls by name.
    {"QUOR:CONT Beep,3\n", "", {}, {"CallControl(Beep,3)"}},
    {"QUOR:CONT Beep,#H9;CONT Beep,#B111\n", "", {}, {"CallControl(Beep,9)", "CallControl(Beep,7)"}},
    {"QUORvin:CONTrol 'Beep', +7\n", "", {}, {"CallControl(Beep,7)"}},
    // The arguments are numbers, handed on as values for the input rules (never rounded here).
    {"QUOR:CONT Beep,5E0;:QUOR:CONT Beep,12.4\n", "", {}, {"CallControl(Beep,5)", "CallControl(Beep,12.4)"}},
    {"QUOR:CONT Beep,\"12\"\n", "", {"-104,\"Data type error;a number\""}, {}},
    {"QUOR:CONT Beep,TRUE\n", "", {"-104,\"Data type error;a number\""}, {}},
    {"QUOR:CONT Beep,3V\n", "", {"-138,\"Suffix not allowed\""}, {}},
    {"QUOR:CONT WipeSettings\n",
     "",
     {"-203,\"Command protected;WipeSettings is irreversible: QUORvin:CONTrol:CONFirm\""},
     {}},
    {"QUOR:CONT:CONF WipeSettings\n", "", {}, {"CallControl(WipeSettings,confirmed)"}},
    {"QUOR:CONT\n", "", {"-109,\"Missing parameter\""}, {}},
    {"QUOR:CONT \"Be\"\"ep\",1\n", "", {"-224,\"Illegal parameter value;no control named Be'ep\""}, {}},
    // A '#' in a string starts no block: the newline ends the message.
    {"QUOR:CONT \"#19\",1\nOUTP ON\n",
     "",
     {"-224,\"Illegal parameter value;no control named #19\""},
     {"SetOutput(on)"}},

    // The path: ';' goes on at the previous header's level, ':' starts again at the root.
    {"SOUR:FREQ 1kHz;VOLT 2\n", "", {}, {"SetFrequency(1000)", "SetAmplitude(2)"}},
    {"SOUR:FREQ 1kHz;*OPC;VOLT 2\n", "", {}, {"SetFrequency(1000)", "SetAmplitude(2)"}},
    {"OUTP ON;FREQ 1kHz\n", "", {}, {"SetOutput(on)", "SetFrequency(1000)"}},
    {"MEAS:VOLT?;:READ?\n",
     "+1.65200000E+00;+1.65200000E+00\n",
     {},
     {"ConfigureMeter(VoltageDc)", "ReadMeter()", "ReadMeter()"}},
    {"MEAS:VOLT?;READ?\n",
     "+1.65200000E+00\n",
     {"-113,\"Undefined header\""},
     {"ConfigureMeter(VoltageDc)", "ReadMeter()"}},
    {"SENS:VOLT:RANG 2;AUTO ON\n",
     "",
     {"-113,\"Undefined header\""},
     {"SetMeterRange(VoltageDc,2)", "SetMeterAutoRange(VoltageDc,off)"}},
    // A new message starts at the root.
    {"SOUR:FREQ 1kHz\nVOLT 2\n", "", {}, {"SetFrequency(1000)", "SetAmplitude(2)"}},
    {"SENS:VOLT:RANG 2\nRANG?\n",
     "",
     {"-113,\"Undefined header\""},
     {"SetMeterRange(VoltageDc,2)", "SetMeterAutoRange(VoltageDc,off)"}},

    // Faults in a message: a command error drops the rest of its message, an execution error does not.
    {"FREQ 1kHz;FOO;VOLT 2\n*OPC?\n", "1\n", {"-113,\"Undefined header\""}, {"SetFrequency(1000)"}},
    {"FREQ 1kHz;VOLT 9;OUTP ON\n",
     "",
     {"-222,\"Data out of range\""},
     {"SetFrequency(1000)", "SetOutput(on)"}},
    {"*IDN?;FOO;*OPC?\n", "Quorvin,QV-100,SN0001,1.2.3\n", {"-113,\"Undefined header\""}, {}},
    {"MEASUR:VOLT?\n", "", {"-113,\"Undefined header\""}, {}},
    {"ABCDEFGHIJKLM\n", "", {"-112,\"Program mnemonic too long\""}, {}},
    {"FREQ:1k\n", "", {"-102,\"Syntax error\""}, {}},
    {"FREQ,1\n", "", {"-103,\"Invalid separator\""}, {}},
    {"FREQ 1kHz;\n", "", {}, {"SetFrequency(1000)"}},
    {"FREQ 1,,2\n", "", {"-102,\"Syntax error;a parameter is empty\""}, {}},
    {"FREQ 1 2\n", "", {"-103,\"Invalid separator\""}, {}},
    {"QUOR:CONT \"Beep,1\n", "", {"-151,\"Invalid string data;the string does not end\""}, {}},
    {"\n\n ;; \n", "", {}, {}},
    {"FREQ 1kHz\nFREQ?", "", {}, {"SetFrequency(1000)"}},  // the second message has not ended

    // Before the token only *IDN?, SYSTem:ERRor? and SYSTem:TOKen run; anything else gets -203 and changes
    // nothing.
    {"*IDN?\n", "Quorvin,QV-100,SN0001,1.2.3\n", {}, {}, true},
    {"*RST\n", "", {"-203,\"Command protected;send SYSTem:TOKen \'<token>\' first\""}, {}, true},
    {"FREQ 1kHz;*IDN?\nFOO\n*CLS\n",
     "Quorvin,QV-100,SN0001,1.2.3\n",
     Strings(3, "-203,\"Command protected;send SYSTem:TOKen \'<token>\' first\""),
     {},
     true},
    {"OUTP ON\nSYST:ERR?\n",
     "-203,\"Command protected;send SYSTem:TOKen \'<token>\' first\"\n",
     {},
     {},
     true},
    {"SYST:TOK \"wrong\"\nOUTP ON\n",
     "",
     {"-224,\"Illegal parameter value;wrong token\"",
      "-203,\"Command protected;send SYSTem:TOKen \'<token>\' first\""},
     {},
     true},
    {"SYST:TOK s3cret\n", "", {"-104,\"Data type error;the token as a quoted string\""}, {}, true},
    {"SYST:TOK \"s3cret\"\nOUTP ON;OUTP?\n", "1\n", {}, {"SetOutput(on)"}, true},
    {"SYSTem:TOKen 's3cret';:FREQ 1kHz\n", "", {}, {"SetFrequency(1000)"}, true},
};

// A row as its test's name shows it: the start of its input in letters and digits ("FOO_ESR"); the input
// itself is in the failure's trace.
void PrintTo(const Row& row, std::ostream* out) {
  // The row's place in the table makes the name unique.
  std::size_t index = 0;
  // ValuesIn copies the rows, so the place cannot come from the address; it is found by comparing
  // every field. Two rows equal in all of them would both get the first one's number. A field
  // added to Row belongs in this comparison as well.
  while (index < std::size(kRows) &&
         !(kRows[index].input == row.input && kRows[index].output == row.output &&
           kRows[index].errors == row.errors && kRows[index].calls == row.calls &&
           kRows[index].token == row.token && kRows[index].reading.value == row.reading.value &&
           kRows[index].reading.overload == row.reading.overload)) {
    ++index;
  }
  // Pads the number to three digits, so 7 gives "r007" and 42 gives "r042". The prefix is then
  // four characters long for up to 1000 rows, which the separator test below relies on.
  std::string name = (index < 10 ? "r00" : index < 100 ? "r0" : "r") + std::to_string(index);
  bool gap = false;
  for (char c : row.input) {
    // Stops once 24 characters are reached. A separator and a letter added together at 23 make 25,
    // the longest a name can get.
    if (name.size() >= 24) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // A run of other characters becomes a single '_', and the first letter always gets one after
      // the number: "FOO\n*ESR?\n" in row 7 becomes "r007_FOO_ESR". Trailing punctuation adds
      // nothing, since the '_' is written only when another letter or digit follows.
      if (gap || name.size() == 4) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  *out << name;
}

// Needs no state of its own; RunRow builds what each run uses.
class Transcript : public ::testing::TestWithParam<Row> {};

// What a run really produced, in the same three parts that a Row expects.
struct Result {
  std::string output;
  Strings errors;
  Strings calls;
};

// The whole input at once, or one byte at a time: a message may arrive in any pieces.
Result RunRow(const Row& row, bool bytewise) {
  FakeInstrument instrument;
  instrument.reading = row.reading;
  instrument.conditions = row.conditions;
  std::function<bool(std::string_view)> check;
  if (row.token) check = [](std::string_view token) { return token == kToken; };
  Session session(instrument, Commands(), check);
  std::size_t taken = 0;
  if (bytewise) {
    for (char c : row.input) taken += session.Receive(std::string_view(&c, 1));
  } else {
    taken = session.Receive(row.input);
  }
  EXPECT_EQ(taken, row.input.size());
  return {session.TakeOutput(), Errors(session.GetStatus()), instrument.calls};
}

// Runs each row in both deliveries against the same expectations, so how the input was cut must
// not show in answers, errors or calls.
TEST_P(Transcript, AnswersErrorsAndCalls) {
  const Row& row = GetParam();
  // PrintToString escapes newlines and zero bytes, so the trace shows the input on one line.
  SCOPED_TRACE("input " + ::testing::PrintToString(row.input));
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte at a time" : "all at once");
    Result result = RunRow(row, bytewise);
    EXPECT_EQ(result.output, row.output);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_EQ(result.calls, row.calls);
  }
}

// No name generator is given: gtest numbers the tests itself and shows the text from PrintTo as
// the parameter.
INSTANTIATE_TEST_SUITE_P(Scpi, Transcript, ::testing::ValuesIn(kRows));

// ---- Answers and suffixes -----------------------------------------------------------------------------

TEST(Format, Nr3HasNineSignificantDigits) {
  // One digit before the point and eight after: 123456789.4 loses its fraction and becomes
  // +1.23456789E+08. The sign is always written, and the exponent has two digits, or three where
  // needed. Infinity and not-a-number have no digits to print and get the values SCPI reserves for
  // them, 9.9E+37 and 9.91E+37.
  const std::pair<double, const char*> cases[] = {
      {1.652, "+1.65200000E+00"},
      {0, "+0.00000000E+00"},
      {-0.001234, "-1.23400000E-03"},
      {123456789.4, "+1.23456789E+08"},
      {1e100, "+1.00000000E+100"},
      {std::numeric_limits<double>::infinity(), "+9.9E+37"},
      {-std::numeric_limits<double>::infinity(), "-9.9E+37"},
      {std::nan(""), "+9.91E+37"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Nr3(value), text) << value;
}

TEST(Format, Blocks) {
  // The length 230454 has six digits, so the header is "#6" followed by those digits, eight bytes
  // in all, and the data follows with no terminator of its own.
  std::string screen = Block(std::vector<uint8_t>(230454, 7));
  EXPECT_EQ(screen.substr(0, 8), "#6230454");
  EXPECT_EQ(screen.size(), 8u + 230454u);
  // An empty block still states its length: one digit, which is 0.
  EXPECT_EQ(Block(std::string_view()), "#10");
  // The newline is counted as the third byte; it is data here, not the end of the answer.
  EXPECT_EQ(Block(std::string_view("ab\n")), "#13ab\n");
  // A quote inside a string is doubled, and the whole is put in quotes.
  EXPECT_EQ(Quoted("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(Suffix, MultipliersFollowScpi) {
  // M means mega before HZ and OHM but milli before the other units, so MOHM is 1e6 and mV is
  // 1e-3; MA is the spelling that means mega everywhere. The unit also settles how the letters are
  // split: MA for amperes is milli and A, MAA is mega and A, and AV is atto and V. Case makes no
  // difference.
  const std::tuple<const char*, Si, double> cases[] = {
      {"HZ", Si::kHertz, 1},     {"kHz", Si::kHertz, 1e3},   {"MHZ", Si::kHertz, 1e6},
      {"mhz", Si::kHertz, 1e6},  {"MAHZ", Si::kHertz, 1e6},  {"GHZ", Si::kHertz, 1e9},
      {"S", Si::kSecond, 1},     {"MS", Si::kSecond, 1e-3},  {"us", Si::kSecond, 1e-6},
      {"NS", Si::kSecond, 1e-9}, {"PS", Si::kSecond, 1e-12}, {"A", Si::kAmpere, 1},
      {"MA", Si::kAmpere, 1e-3}, {"UA", Si::kAmpere, 1e-6},  {"MAA", Si::kAmpere, 1e6},
      {"V", Si::kVolt, 1},       {"mV", Si::kVolt, 1e-3},    {"MAV", Si::kVolt, 1e6},
      {"KV", Si::kVolt, 1e3},    {"EXV", Si::kVolt, 1e18},   {"AV", Si::kVolt, 1e-18},
      {"OHM", Si::kOhm, 1},      {"KOHM", Si::kOhm, 1e3},    {"MOHM", Si::kOhm, 1e6},
      {"MAOHM", Si::kOhm, 1e6},  {"", Si::kNone, 1},
  };
  // Compared exactly, so a factor must be the very double that the literal gives, with no rounding
  // from a calculation.
  for (const auto& [suffix, unit, factor] : cases) EXPECT_EQ(SuffixFactor(suffix, unit), factor) << suffix;

  // KV has a good multiplier but the wrong unit, K has no unit, and XHZ has an unknown multiplier.
  // A suffix where no unit is taken at all gets its own code.
  const std::tuple<const char*, Si, int> refused[] = {
      {"KV", Si::kHertz, kInvalidSuffix},  {"K", Si::kHertz, kInvalidSuffix},
      {"XHZ", Si::kHertz, kInvalidSuffix}, {"HZ", Si::kNone, kSuffixNotAllowed},
      {"MM", Si::kSecond, kInvalidSuffix},
  };
  for (const auto& [suffix, unit, code] : refused) {
    try {
      SuffixFactor(suffix, unit);
      // Reached only if nothing was thrown. It records the failure and lets the remaining suffixes
      // run.
      ADD_FAILURE() << suffix << " was taken";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, code) << suffix;
    }
  }
}

// Every entry is found by its own header in the long form with every optional node, and in the short form
// without them, lower case too: no pattern shadows another.
TEST(Tree, EveryEntryIsReachableByItsOwnHeaders) {
  // Held by reference because the test compares addresses of entries below; a copy of the tree
  // would not match.
  const Tree& tree = Commands();
  // Without this an empty tree would pass, as the loop would have nothing to check.
  ASSERT_FALSE(tree.Commands().empty());
  for (const Command& command : tree.Commands()) {
    Strings full, brief, lower;
    for (const Command::Node& node : command.nodes) {
      // A node that can carry a number is tried with 2 in the long and lower-case forms and
      // without one in the short form, so both ways of writing it are covered.
      full.push_back(node.name + (node.suffix ? "2" : ""));
      std::string lowered = full.back();
      // The cast to unsigned char matters because tolower is undefined for negative values.
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lower.push_back(lowered);
      if (!node.optional) brief.push_back(ShortForm(node.name));
    }
    // The query flag is part of the lookup, so a setting and a query with the same header are told
    // apart.
    for (const Strings& nodes : {full, brief, lower}) {
      std::optional<Tree::Match> match = tree.Find(command.common, nodes, command.query);
      // Must stop here when nothing was found, since the next line dereferences the match.
      ASSERT_TRUE(match) << command.pattern;
      // Compares addresses, not patterns: finding some entry is not enough, it has to be this one.
      // On a failure the message names the entry that took its header.
      EXPECT_EQ(match->command, &command) << command.pattern << " is taken by " << match->command->pattern;
    }
  }
}

// ---- Hostile clients ----------------------------------------------------------------------------------

struct Fixture : ::testing::Test {
  // Declared before the session that works on it, so it is destroyed after it.
  FakeInstrument instrument;
  // Starts with the default bounds. A test that changes them calls Start again to get a session
  // built with the new values.
  SessionLimits limits;
  std::unique_ptr<Session> session;
  // Replaces any earlier session but keeps the instrument with its recorded calls. The null check
  // means that no token is asked for.
  void Start() { session = std::make_unique<Session>(instrument, Commands(), nullptr, limits); }
  void SetUp() override { Start(); }
  // For input that must be taken whole. Tests in which the session is expected to stop early call
  // Receive themselves.
  void Feed(std::string_view bytes) { ASSERT_EQ(session->Receive(bytes), bytes.size()); }
};

using Hostile = Fixture;

TEST_F(Hostile, OversizedLineIsRefusedAndNothingOfItRuns) {
  // The long message holds commands before and after the bound; none of them runs.
  std::string line = "OUTP ON;" + std::string(limits.line, ' ') + ";FREQ 1kHz\n";
  // The second message follows in the same delivery, so its answer shows that the session finds
  // the end of the refused line and goes on from there.
  Feed(line + "*IDN?\n");
  EXPECT_EQ(session->TakeOutput(), "Quorvin,QV-100,SN0001,1.2.3\n");
  // One error for the whole line, however far it runs past the bound.
  EXPECT_EQ(Errors(session->GetStatus()),
            Strings{"-363,\"Input buffer overrun;a message of at most 4096 bytes\""});
  // OUTP ON was complete long before the bound was passed, yet it did not run: commands wait until
  // the whole message is in.
  EXPECT_TRUE(instrument.calls.empty());
  // A message of exactly the bound runs.
  std::string fits = "OUTP ON" + std::string(limits.line - 7, ' ') + "\n";
  // Seven characters of command and the padding make exactly the bound; the newline does not count
  // towards it.
  Feed(fits);
  EXPECT_EQ(instrument.calls, Strings{"SetOutput(on)"});
}

TEST_F(Hostile, BlockWhoseLengthLies) {
  // Shorter than it says: it takes the newline and the next message's first bytes as samples, and what is
  // left of that message is refused; nothing is loaded.
  Feed("DATA #14AB\n*IDN?\n");
  EXPECT_EQ(session->TakeOutput(), "");
  EXPECT_EQ(Errors(session->GetStatus()), Strings{"-103,\"Invalid separator\""});
  EXPECT_TRUE(instrument.calls.empty());
  // The connection goes on with the next message.
  Feed("OUTP ON\n");
  EXPECT_EQ(instrument.calls, Strings{"SetOutput(on)"});

  // Longer than any block the session reads through: refused at once, and the connection is closed
  // rather than its bytes read as commands.
  session->GetStatus().Clear();
  Feed("DATA #9999999999");
  EXPECT_EQ(Errors(session->GetStatus()),
            Strings{"-223,\"Too much data;the blocks of one message hold at most 262144 bytes\""});
  EXPECT_TRUE(session->Closed());
  EXPECT_EQ(session->Receive("\nOUTP OFF\n"), 0u);
  EXPECT_EQ(instrument.calls, Strings{"SetOutput(on)"});
}

// A block is framed by its header whether it is kept or refused: the bytes of a refused block, newlines and
// all, are read and dropped by its stated length, with exactly one -223, and nothing inside it runs.
TEST_F(Hostile, RefusedBlockIsSkippedByItsLength) {
  struct Case {
    const char* what;
    std::string before;  // the message up to the block's length digits
    std::size_t length;
    Strings errors;
  };
  const std::string hidden = "\nOUTP ON\n*IDN?\n";
  const Case cases[] = {
      {"a block beyond the bound",
       "SOUR:DATA #6",
       300000,
       {"-223,\"Too much data;the blocks of one message hold at most 262144 bytes\""}},
      {"a line too long that carries a block",
       "OUTP ON;" + std::string(5000, ' ') + "DATA #4",
       3000,
       {"-363,\"Input buffer overrun;a message of at most 4096 bytes\""}},
      {"two blocks that pass the bound together",
       "DATA #6200000" + std::string(200000, 'x') + ";DATA #6",
       200000,
       {"-223,\"Too much data;the blocks of one message hold at most 262144 bytes\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    instrument.calls.clear();
    std::string block(c.length, '\x0A');  // every byte a newline
    block.replace(1000, hidden.size(), hidden);
    // A second too-large block in the same message adds no error; then the next message runs.
    const std::string input = c.before + std::to_string(c.length) + block + ";DATA #6300000" +
                              std::string(300000, '\n') + "\n*OPC?\n";
    for (std::size_t at = 0; at < input.size(); at += 65536) Feed(std::string_view(input).substr(at, 65536));
    EXPECT_EQ(session->TakeOutput(), "1\n");
    EXPECT_EQ(Errors(session->GetStatus()), c.errors);
    EXPECT_TRUE(instrument.calls.empty()) << instrument.calls.front();
    EXPECT_FALSE(session->Closed());
  }
}

// A refused block longer than the session reads through closes the connection at its header.
TEST_F(Hostile, BlockTooLongToSkipClosesTheConnection) {
  limits.block = 10;
  limits.skip = 1000;
  Start();
  Feed("DATA #41000" + std::string(1000, '\n') + "\n*OPC?\n");
  EXPECT_EQ(session->TakeOutput(), "1\n");
  Feed("DATA #41001");
  EXPECT_TRUE(session->Closed());
  EXPECT_EQ(session->Receive("\nOUTP ON\n"), 0u);
  EXPECT_TRUE(instrument.calls.empty());
}

// VXI-11's channels of their own: a device clear drops the message in progress and the answers not yet read
// (the status stays), the status byte tells of waiting answers, a trigger takes a reading.
TEST_F(Hostile, DeviceClearStatusByteAndTrigger) {
  Feed("FOO\n*IDN?\n");
  EXPECT_EQ(session->StatusByte(), kMessageAvailableBit | kErrorQueueBit);
  Feed("OUTP ON;DATA #3100" + std::string(50, '\n'));
  session->DeviceClear();
  EXPECT_EQ(session->StatusByte(), kErrorQueueBit);
  Feed("*OPC?\n");
  EXPECT_EQ(session->TakeOutput(), "1\n");
  EXPECT_TRUE(instrument.calls.empty());
  instrument.conditions.questionable = kVoltageOverload;
  Feed("STAT:QUES:ENAB 1\n");
  EXPECT_EQ(session->StatusByte(), kErrorQueueBit | kQuestionableSummaryBit);
  session->Trigger();
  Feed("FETC?\n");
  EXPECT_EQ(session->TakeOutput(), "+1.65200000E+00\n");
  EXPECT_EQ(instrument.calls, Strings{"ReadMeter()"});

  // Before the token a trigger is refused as *TRG is.
  session = std::make_unique<Session>(instrument, Commands(), [](std::string_view t) { return t == kToken; });
  session->Trigger();
  EXPECT_EQ(Errors(session->GetStatus()),
            Strings{"-203,\"Command protected;send SYSTem:TOKen '<token>' first\""});
  EXPECT_EQ(instrument.calls, Strings{"ReadMeter()"});
}

// Events latch the conditions' transitions through the filters, also when the condition went back before
// the event was read; the summary bit stays until the event is read.
TEST_F(Hostile, StatusEventsLatchTransitions) {
  Feed("STAT:OPER:ENAB 256;NTR 256;PTR 0\n");
  instrument.conditions.operation = kGeneratorOutputOn;
  Feed("*OPC?\n");
  instrument.conditions.operation = 0;
  Feed("*OPC?\n");
  session->TakeOutput();
  EXPECT_EQ(session->StatusByte() & kOperationSummaryBit, kOperationSummaryBit);  // the falling edge
  Feed("STAT:OPER?;OPER?;OPER:COND?\n");
  EXPECT_EQ(session->TakeOutput(), "256;0;0\n");
  EXPECT_EQ(session->StatusByte(), 0);
}

TEST_F(Hostile, DisconnectMidBlockRunsNothing) {
  // Announces 100 bytes, of which only 40 will come. OUTP ON is complete but belongs to the same
  // unfinished message.
  Feed("OUTP ON;DATA #3100");
  Feed(std::string(40, '\0'));
  // The end of input closes the session and does not count as the end of the message, so neither
  // command runs.
  session->EndOfInput();
  EXPECT_TRUE(session->Closed());
  EXPECT_TRUE(instrument.calls.empty());
  // A closed session takes no bytes, even of a good message.
  EXPECT_EQ(session->Receive("OUTP ON\n"), 0u);
  EXPECT_TRUE(instrument.calls.empty());
}

TEST_F(Hostile, BinaryGarbageOnlyFillsTheQueue) {
  // A fixed seed gives the same garbage on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(21);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    // From 1 to 3000 bytes a round, so messages begin and end at changing places within the
    // deliveries.
    std::string garbage(1 + random() % 3000, '\0');
    for (char& c : garbage) c = static_cast<char>(byte(random));
    session->Receive(garbage);
    // Answers are thrown away each round, so that a full output buffer does not hold the session
    // back.
    session->TakeOutput();
  }
  session->Receive("\n");
  EXPECT_TRUE(instrument.calls.empty());
  // Hundreds of faulty messages may not make the queue grow past its capacity.
  EXPECT_LE(session->GetStatus().Queue().size(), session->GetStatus().Capacity());
  // The connection still answers.
  session->GetStatus().Clear();
  Feed("\n*OPC?\n");
  EXPECT_EQ(session->TakeOutput(), "1\n");
}

// A client that sends 10000 queries without reading: the session stops taking input once its answers fill
// the buffer, and every answer comes, in order, once the client reads.
TEST_F(Hostile, ClientThatNeverReadsIsHeldBack) {
  const std::string query = "*IDN?\n";
  const std::string answer = "Quorvin,QV-100,SN0001,1.2.3\n";
  std::string input = Repeat(query, 10000);
  std::size_t taken = session->Receive(input);
  // Input is left over: 10000 answers of 28 bytes are more than the session will hold.
  EXPECT_LT(taken, input.size());
  EXPECT_GE(session->PendingOutput(), limits.output);
  // The bound may be passed by one answer at most, so it has to be looked at between messages and
  // not only at the end of a delivery.
  EXPECT_LE(session->PendingOutput(), limits.output + answer.size());
  EXPECT_EQ(session->Receive(std::string_view(input).substr(taken)), 0u);  // still full: nothing more taken

  std::string output = session->TakeOutput();
  int reads = 1;
  while (taken < input.size()) {
    // Bytes that were not taken remain the client's, which offers them again from the same place.
    std::size_t more = session->Receive(std::string_view(input).substr(taken));
    // Once its output has been read the session must take something; without this stop the loop
    // would never end.
    ASSERT_GT(more, 0u);
    taken += more;
    output += session->TakeOutput();
    ++reads;
  }
  // All 280000 bytes, with no answer lost, repeated or cut where the session paused.
  EXPECT_EQ(output, Repeat(answer, 10000));
  // More than two reads show that it was held back again after the first pause.
  EXPECT_GT(reads, 2);
  // Being held back is not an error for the client.
  EXPECT_TRUE(session->GetStatus().Queue().empty());
}

TEST_F(Hostile, WrongTokensCloseTheConnection) {
  session = std::make_unique<Session>(instrument, Commands(), [](std::string_view t) { return t == kToken; });
  Feed("SYST:TOK \"a\"\nSYST:TOK \"b\"\n");
  // Two wrong tokens are still allowed; the third closes the connection.
  EXPECT_FALSE(session->Closed());
  // Uses Receive because the session closes partway and need not take the rest. The right token
  // comes after the third wrong one, too late to open anything.
  session->Receive("SYST:TOK \"c\"\nSYST:TOK \"s3cret\"\nOUTP ON\n");
  EXPECT_TRUE(session->Closed());
  EXPECT_TRUE(instrument.calls.empty());
}

// A message that asks for more answers than the bound: the queries past it do not run.
TEST_F(Hostile, AnswersOfOneMessageAreBounded) {
  // Each bitmap answer is 9 bytes. After the first, 9 is below 15 and the second still runs; with
  // both the answers are past the bound, so the queries that follow are refused.
  limits.response = 15;
  Start();
  Feed("HCOP:SDUM:DATA?;:DISP:DATA?;:DISP:DATA? PNG;*OPC?;:OUTP ON\n");
  EXPECT_EQ(session->TakeOutput(), "#16BM\0\n;\xff;#16BM\0\n;\xff\n"s);
  // One error for the PNG screen and one for *OPC?, each refused on its own.
  EXPECT_EQ(Errors(session->GetStatus()),
            Strings(2, "-400,\"Query error;the answers of one message exceed 15 bytes\""));
  // The PNG screen was never captured. OUTP ON gives no answer, so the bound does not stop it.
  EXPECT_EQ(instrument.calls, (Strings{"Screen(bmp)", "Screen(bmp)", "SetOutput(on)"}));
}

// One screen answer may pass the output bound; the session then waits for it to be read.
TEST_F(Hostile, LargeAnswerPassesTheBoundOnce) {
  // Smaller than any screen answer, so the first one already fills the buffer.
  limits.output = 4;
  Start();
  // Sixteen bytes are the first message with its newline; the second is left with the client.
  EXPECT_EQ(session->Receive("HCOP:SDUM:DATA?\n*IDN?\n"), 16u);
  EXPECT_EQ(session->TakeOutput(), "#16BM\0\n;\xff\n"s);
  // With the output read, the same query is taken whole.
  EXPECT_EQ(session->Receive("*IDN?\n"), 6u);
}

}  // namespace
}  // namespace scpi::testing
