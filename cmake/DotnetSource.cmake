# Writes the .NET binding Quorvin.cs: a P/Invoke declaration of every export of the manifest and a struct for
# every public record, with the sizes and offsets the compiler printed (see cmake/DotnetBindings.cmake).
#
#   cmake -DMANIFEST=exports/exports.txt -DLAYOUTS=.../record_layouts.s -DOUTPUT=.../Quorvin.cs
#         [-DVERSION=1.0.0.2] -P cmake/DotnetSource.cmake
#
# The declarations use the Windows DLL's export names (decorated _Name@N where the manifest says so); compiled
# with QUORVIN_PLAIN_NAMES defined they name libquorvin.so.1 and the plain names, as the Linux library exports
# them. Every field is laid out in order at its natural alignment, as the C# marshaller lays out a sequential
# struct; a record that the compiler lays out otherwise stops the build here.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Manifest.cmake)

foreach(variable MANIFEST LAYOUTS OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "DotnetSource.cmake needs -D${variable}=...")
  endif()
endforeach()

quorvin_read_manifest("${MANIFEST}")

# C# names of the C element types, by the compiler's kind number (record_layouts.cpp) and by name.
set(kind_names char uint8_t int8_t uint16_t int16_t uint32_t int32_t float double uint64_t int64_t)
set(csharp_char byte)
set(csharp_uint8_t byte)
set(csharp_int8_t sbyte)
set(csharp_uint16_t ushort)
set(csharp_int16_t short)
set(csharp_uint32_t uint)
set(csharp_int32_t int)
set(csharp_float float)
set(csharp_double double)
set(csharp_uint64_t ulong)
set(csharp_int64_t long)

# C# keywords, which a parameter name takes with an @ (a name such as "out").
set(keywords abstract as base bool break byte case catch char checked class const continue decimal default
    delegate do double else enum event explicit extern false finally fixed float for foreach goto if implicit in
    int interface internal is lock long namespace new null object operator out override params private protected
    public readonly ref return sbyte sealed short sizeof stackalloc static string struct switch this throw true
    try typeof uint ulong unchecked unsafe ushort using virtual void volatile while)

# ---- The records, as the compiler printed them --------------------------------------------------------------
file(STRINGS "${LAYOUTS}" layout_lines REGEX "#quorvin-layout ")
set(records "")
foreach(line IN LISTS layout_lines)
  if(line MATCHES "#quorvin-layout record ([A-Za-z0-9_]+) ([0-9]+)$")
    list(APPEND records ${CMAKE_MATCH_1})
    set(size_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    set(fields_${CMAKE_MATCH_1} "")
  elseif(line MATCHES "#quorvin-layout field ([A-Za-z0-9_]+) ([A-Za-z0-9_]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)$")
    set(record ${CMAKE_MATCH_1})
    set(field ${CMAKE_MATCH_2})
    list(APPEND fields_${record} ${field})
    set(offset_${record}_${field} ${CMAKE_MATCH_3})
    set(bytes_${record}_${field} ${CMAKE_MATCH_4})
    math(EXPR index "${CMAKE_MATCH_5} - 1")
    list(GET kind_names ${index} kind_${record}_${field})
    set(count_${record}_${field} ${CMAKE_MATCH_6})
  else()
    message(FATAL_ERROR "${LAYOUTS}: a layout line this script cannot read: ${line}")
  endif()
endforeach()
if(NOT records)
  message(FATAL_ERROR "${LAYOUTS}: no record layouts")
endif()

set(text "// Quorvin.cs: the .NET binding of the Quorvin host driver library ${VERSION}.
// Generated from the library's export manifest and its public records as the C compiler lays them out; do not
// edit. SPDX-License-Identifier: MIT
//
// On Windows it calls the 32-bit QuorvinDLL.dll (build the program for x86: the DLL is 32-bit), whose exports
// take the stdcall convention and, for a few of them, decorated names (_Name@N). Compiled with the symbol
// QUORVIN_PLAIN_NAMES defined (mcs -define:QUORVIN_PLAIN_NAMES, or <DefineConstants> in a project) it calls the
// Linux library libquorvin.so.1 by the plain names instead.
//
// The functions and the meaning of every field are described in the API reference and in quorvin.h.
using System;
using System.Runtime.InteropServices;

namespace Quorvin
{
")

foreach(record IN LISTS records)
  set(members "")
  set(create "")
  set(position 0)
  set(widest 1)
  foreach(field IN LISTS fields_${record})
    set(kind ${kind_${record}_${field}})
    set(type ${csharp_${kind}})
    set(bytes ${bytes_${record}_${field}})
    set(count ${count_${record}_${field}})
    set(offset ${offset_${record}_${field}})
    if(count GREATER 0)
      math(EXPR element "${bytes} / ${count}")
    else()
      set(element ${bytes})
    endif()
    # The marshaller's sequential layout: each field at the next multiple of its element's size.
    math(EXPR position "(${position} + ${element} - 1) / ${element} * ${element}")
    if(NOT position EQUAL offset)
      message(FATAL_ERROR "${record}.${field} lies at offset ${offset}, not at ${position} where a sequential "
                          "layout puts it: the .NET binding cannot describe this record")
    endif()
    math(EXPR position "${position} + ${bytes}")
    if(element GREATER widest)
      set(widest ${element})
    endif()
    if(count GREATER 0)
      string(APPEND members "        /// <summary>Offset ${offset}: ${kind}[${count}].</summary>\n"
                            "        [MarshalAs(UnmanagedType.ByValArray, SizeConst = ${count})]\n"
                            "        public ${type}[] ${field};\n")
      string(APPEND create "            record.${field} = new ${type}[${count}];\n")
    else()
      string(APPEND members "        /// <summary>Offset ${offset}: ${kind}.</summary>\n"
                            "        public ${type} ${field};\n")
    endif()
  endforeach()
  math(EXPR natural "(${position} + ${widest} - 1) / ${widest} * ${widest}")
  if(natural GREATER size_${record})
    message(FATAL_ERROR "${record}: its fields take ${natural} bytes, the compiler gives it ${size_${record}}")
  endif()
  string(APPEND text "    /// <summary>The record ${record} of quorvin.h, ${size_${record}} bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Size = ${size_${record}})]
    public struct ${record}
    {
${members}
        /// <summary>A record with its arrays allocated, ready to pass to the library.</summary>
        public static ${record} Create()
        {
            var record = new ${record}();
${create}            return record;
        }
    }

")
endforeach()

# ---- The exports --------------------------------------------------------------------------------------------
string(APPEND text "    /// <summary>The library's exports, one declaration each, by the names the library exports.</summary>
    public static class Native
    {
#if QUORVIN_PLAIN_NAMES
        /// <summary>The library file: the Linux library by its soname.</summary>
        public const string Library = \"libquorvin.so.1\";
#else
        /// <summary>The library file: the 32-bit Windows DLL.</summary>
        public const string Library = \"QuorvinDLL.dll\";
#endif

        /// <summary>The characters of a text field (DeviceInfo.textW23, textW3) up to its first zero byte, one
        /// character per byte.</summary>
        public static string Text(byte[] field)
        {
            if (field == null)
                return string.Empty;
            var text = new System.Text.StringBuilder();
            foreach (byte b in field)
            {
                if (b == 0)
                    break;
                text.Append((char)b);
            }
            return text.ToString();
        }
")

set(attributes "CallingConvention = CallingConvention.StdCall, ExactSpelling = true")
foreach(name IN LISTS QUORVIN_EXPORTS)
  set(parameters "")
  foreach(type argument IN ZIP_LISTS QUORVIN_EXPORT_${name}_TYPES QUORVIN_EXPORT_${name}_NAMES)
    if(argument IN_LIST keywords)
      set(argument "@${argument}")
    endif()
    set(const "")
    set(pointee "")
    if(type MATCHES "^(const )?([A-Za-z0-9_]+)\\*$")
      set(const "${CMAKE_MATCH_1}")
      set(pointee "${CMAKE_MATCH_2}")
    endif()
    if(DEFINED csharp_${type})
      set(parameter "${csharp_${type}} ${argument}")
    elseif(type STREQUAL "const char*")
      set(parameter "[MarshalAs(UnmanagedType.LPStr)] string ${argument}")
    elseif(type STREQUAL "uint8_t*")
      set(parameter "[In, Out] byte[] ${argument}")
    elseif(pointee IN_LIST records AND const)
      set(parameter "[In] ref ${pointee} ${argument}")
    elseif(pointee IN_LIST records)
      set(parameter "ref ${pointee} ${argument}")
    elseif(pointee AND DEFINED csharp_${pointee} AND const)
      set(parameter "[In] ${csharp_${pointee}}[] ${argument}")
    elseif(pointee AND DEFINED csharp_${pointee})
      set(parameter "ref ${csharp_${pointee}} ${argument}")
    else()
      message(FATAL_ERROR "${name}: the .NET binding has no C# type for the argument type '${type}'")
    endif()
    list(APPEND parameters "${parameter}")
  endforeach()
  list(JOIN parameters ", " parameters)
  string(APPEND text "\n")
  if(QUORVIN_EXPORT_${name}_WINDOWS STREQUAL "decorated")
    string(APPEND text "#if QUORVIN_PLAIN_NAMES\n"
                       "        [DllImport(Library, EntryPoint = \"${name}\", ${attributes})]\n"
                       "#else\n"
                       "        [DllImport(Library, EntryPoint = \"_${name}@${QUORVIN_EXPORT_${name}_BYTES}\", "
                       "${attributes})]\n"
                       "#endif\n")
  else()
    string(APPEND text "        [DllImport(Library, EntryPoint = \"${name}\", ${attributes})]\n")
  endif()
  string(APPEND text "        public static extern int ${name}(${parameters});\n")
endforeach()
string(APPEND text "    }\n}\n")

get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
string(RANDOM LENGTH 8 suffix)
file(WRITE "${OUTPUT}.${suffix}.tmp" "${text}")
file(RENAME "${OUTPUT}.${suffix}.tmp" "${OUTPUT}")
