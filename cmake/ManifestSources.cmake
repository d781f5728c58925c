# Turns the export manifest (read by cmake/Manifest.cmake) into C++, from the templates in exports/:
#   quorvin_manifest.h             namespace quorvin::manifest: the table of exports and a compile-time lookup
#                                  by name (from quorvin_manifest.h.in)
#   export_declarations_check.cpp  static_asserts that each export's declaration in the public header has the
#                                  manifest's parameter types and stack bytes (from declarations_check.cpp.in)
#   quorvin_export_calls.inc       every export in manifest order as a call with its arguments named by kind,
#                                  for a caller that makes up arguments (the mixed fuzz target):
#                                    QUORVIN_EXPORT_CALL(name, takes_handle, pointers, (arguments...))
#                                  each argument one of
#                                    QUORVIN_HANDLE          the device handle (a first "uint32_t handle")
#                                    QUORVIN_INTEGER(T, k)   the k-th integer after the handle, of type T
#                                    QUORVIN_REAL(k)         the k-th double
#                                    QUORVIN_BYTES(name, k)  the k-th pointer, a uint8_t* of the export's own
#                                                            size (the caller knows it by the export's name)
#                                    QUORVIN_MEMORY(T, k)    the k-th pointer, of any other type T
# and stops when the public header declares an export that the manifest does not list.
#
#   quorvin_generate_manifest_sources(<manifest> <public header> <out_dir>)
include(${CMAKE_CURRENT_LIST_DIR}/Manifest.cmake)

# "byte-or-minus-one" -> "kByteOrMinusOne"
function(quorvin_constant_name word out)
  string(REPLACE "-" ";" parts "${word}")
  set(name "k")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(quorvin_generate_manifest_sources manifest header out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}" "${header}")
  quorvin_read_manifest("${manifest}")
  get_filename_component(manifest_name "${manifest}" NAME)

  # Every function the header exports must be in the manifest; the checks below see to the other direction.
  file(READ "${header}" header_text)
  string(REGEX MATCHALL "(^|\n)QUORVIN_API[^;(]*\\(" declarations "${header_text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" _ "${declaration}")
    if(NOT CMAKE_MATCH_1 IN_LIST QUORVIN_EXPORTS)
      message(FATAL_ERROR "${header} declares ${CMAKE_MATCH_1}, which ${manifest} does not list")
    endif()
  endforeach()

  set(rows "")
  set(checks "")
  set(calls "")
  list(LENGTH QUORVIN_EXPORTS count)
  foreach(name IN LISTS QUORVIN_EXPORTS)
    quorvin_export_call("${name}" call)
    string(APPEND calls "${call}\n")
    set(bytes "${QUORVIN_EXPORT_${name}_BYTES}")
    set(types "${QUORVIN_EXPORT_${name}_TYPES}")
    list(LENGTH types argument_count)
    quorvin_constant_name("${QUORVIN_EXPORT_${name}_FAMILY}" family)
    quorvin_constant_name("${QUORVIN_EXPORT_${name}_RESULT}" result)
    quorvin_constant_name("${QUORVIN_EXPORT_${name}_WINDOWS}" windows)
    set(windows_name "${name}")
    if(QUORVIN_EXPORT_${name}_WINDOWS STREQUAL "decorated")
      set(windows_name "_${name}@${bytes}")
    endif()
    set(arguments "")
    foreach(type argument IN ZIP_LISTS types QUORVIN_EXPORT_${name}_NAMES)
      list(APPEND arguments "${type} ${argument}")
    endforeach()
    list(JOIN arguments ", " arguments)
    set(alias_of "${QUORVIN_EXPORT_${name}_ALIAS_OF}")
    string(APPEND rows "    {\"${name}\", Family::${family}, Result::${result}, WindowsForm::${windows}, "
                       "\"${alias_of}\", ${bytes}, ${argument_count}, \"${windows_name}\",\n"
                       "     \"${arguments}\"},\n")

    list(JOIN types ", " parameters)
    string(APPEND checks
      "static_assert(std::is_same_v<decltype(&::${name}), int32_t(QUORVIN_CALL*)(${parameters})>,\n"
      "              \"${name}: the public header declares other parameters than ${manifest_name}\");\n"
      "static_assert(quorvin::kStackBytes<decltype(&::${name})> == ${bytes},\n"
      "              \"${name}: its parameters do not take the ${bytes} stack bytes that ${manifest_name} "
      "gives\");\n")
  endforeach()

  set(QUORVIN_MANIFEST_COUNT ${count})
  set(QUORVIN_MANIFEST_ROWS "${rows}")
  set(QUORVIN_DECLARATION_CHECKS "${checks}")
  set(templates ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../exports)
  configure_file(${templates}/quorvin_manifest.h.in ${out_dir}/quorvin_manifest.h @ONLY)
  configure_file(${templates}/declarations_check.cpp.in ${out_dir}/export_declarations_check.cpp @ONLY)
  file(CONFIGURE OUTPUT ${out_dir}/quorvin_export_calls.inc
       CONTENT "// Generated by cmake/ManifestSources.cmake from ${manifest_name}.\n@calls@" @ONLY)
endfunction()

# The QUORVIN_EXPORT_CALL line of one export of the manifest just read (see the top of this file).
function(quorvin_export_call name out)
  set(arguments "")
  set(takes_handle false)
  set(integers 0)
  set(reals 0)
  set(pointers 0)
  set(position 0)
  foreach(type argument IN ZIP_LISTS QUORVIN_EXPORT_${name}_TYPES QUORVIN_EXPORT_${name}_NAMES)
    if(position EQUAL 0 AND type STREQUAL "uint32_t" AND argument STREQUAL "handle")
      set(takes_handle true)
      list(APPEND arguments QUORVIN_HANDLE)
    elseif(type MATCHES "^u?int32_t$")
      list(APPEND arguments "QUORVIN_INTEGER(${type}, ${integers})")
      math(EXPR integers "${integers} + 1")
    elseif(type STREQUAL "double")
      list(APPEND arguments "QUORVIN_REAL(${reals})")
      math(EXPR reals "${reals} + 1")
    elseif(type STREQUAL "uint8_t*")
      list(APPEND arguments "QUORVIN_BYTES(${name}, ${pointers})")
      math(EXPR pointers "${pointers} + 1")
    elseif(type MATCHES "\\*$")
      list(APPEND arguments "QUORVIN_MEMORY(${type}, ${pointers})")
      math(EXPR pointers "${pointers} + 1")
    else()
      message(FATAL_ERROR "${name}: no kind of argument for '${type} ${argument}' (cmake/ManifestSources.cmake)")
    endif()
    math(EXPR position "${position} + 1")
  endforeach()
  list(JOIN arguments ", " arguments)
  set(${out} "QUORVIN_EXPORT_CALL(${name}, ${takes_handle}, ${pointers}, (${arguments}))" PARENT_SCOPE)
endfunction()

# Turns the table of the control exports (exports/controls.txt, read by cmake/Manifest.cmake) into C++:
#   quorvin_controls.h           namespace quorvin::controls: the table (from quorvin_controls.h.in)
#   quorvin_control_calls.inc    for the tool: one QUORVIN_CONTROL_CALL(name, lambda) per control, the lambda
#                                calling the export through a Session with the values of its arguments
#   quorvin_control_sweep.inc    for the tests: one QUORVIN_CONTROL_SWEEP(name, (h, ...)) per control whose
#                                layout packs its word, each argument at its field's largest value
#
#   quorvin_generate_control_sources(<manifest> <controls> <out_dir>)
function(quorvin_generate_control_sources manifest controls out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}" "${controls}")
  quorvin_read_manifest("${manifest}")
  quorvin_read_controls("${controls}")
  set(rows "")
  set(calls "")
  set(sweep "")
  list(LENGTH QUORVIN_CONTROLS count)
  foreach(name IN LISTS QUORVIN_CONTROLS)
    set(prefix QUORVIN_CONTROL_${name})
    set(layout_names byte kOneByte pair8x8 kPair8x8 pair8x16 kPair8x16 flag31 kFlagAnd31 constant kConstant
                     own kOwn)
    list(FIND layout_names "${${prefix}_LAYOUT}" at)
    math(EXPR at "${at} + 1")
    list(GET layout_names ${at} layout)
    set(arguments "")
    foreach(argument bits IN ZIP_LISTS ${prefix}_ARGUMENTS ${prefix}_BITS)
      if(bits EQUAL 32)
        set(most 0xFFFFFFFFu)
      else()
        math(EXPR most "(1 << ${bits}) - 1")
        set(most "${most}u")
      endif()
      string(APPEND arguments "{\"${argument}\", ${bits}, ${most}}, ")
    endforeach()
    list(LENGTH ${prefix}_ARGUMENTS arity)
    set(confirm false)
    if(${prefix}_CONFIRM)
      set(confirm true)
    endif()
    set(wrapped false)
    if(${prefix}_WRAPPED)
      set(wrapped true)
    endif()
    set(reset_names values kValues action kAction never kNever)
    list(FIND reset_names "${${prefix}_RESET}" at)
    math(EXPR at "${at} + 1")
    list(GET reset_names ${at} reset)
    set(resets "")
    list(LENGTH ${prefix}_RESETS reset_count)
    foreach(call IN LISTS ${prefix}_RESETS)
      string(REPLACE "=" "u, " call "${call}")
      string(APPEND resets "{${call}u}, ")
    endforeach()
    string(APPEND rows
      "    {\"${name}\", ${${prefix}_CODE}, Layout::${layout}, ${${prefix}_CONSTANT}u, \"${${prefix}_FAMILY}\", "
      "\"${${prefix}_TOOL}\", ${confirm}, ${wrapped},\n"
      "     \"${${prefix}_HELP}\",\n     \"${${prefix}_EFFECT}\", ${arity}, {{${arguments}}},\n"
      "     Reset::${reset}, ${reset_count}, {{${resets}}}},\n")

    # The call: each argument as the header's type takes it, or one record of the arguments.
    set(types "${QUORVIN_EXPORT_${name}_TYPES}")
    list(POP_FRONT types)
    set(values "")
    set(index 0)
    set(body "")
    foreach(type IN LISTS types)
      if(type STREQUAL "int32_t")
        list(APPEND values "static_cast<int32_t>(v[${index}])")
      elseif(type STREQUAL "uint32_t")
        list(APPEND values "v[${index}]")
      elseif(type MATCHES "^const ([A-Za-z]+)\\*$")
        set(elements "")
        foreach(i RANGE 0 ${arity})
          if(i LESS arity)
            list(APPEND elements "v[${i}]")
          endif()
        endforeach()
        list(JOIN elements ", " elements)
        set(body "const ${CMAKE_MATCH_1} record{{${elements}}}; ")
        list(APPEND values "&record")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    list(PREPEND values h)
    list(JOIN values ", " values)
    if(NOT ${prefix}_LAYOUT STREQUAL "own")
      set(samples h)
      foreach(bits IN LISTS ${prefix}_BITS)
        math(EXPR most "(1 << ${bits}) - 1" OUTPUT_FORMAT HEXADECIMAL)
        list(APPEND samples "static_cast<int32_t>(${most}u)")
      endforeach()
      list(JOIN samples ", " samples)
      string(APPEND sweep "QUORVIN_CONTROL_SWEEP(${name}, (${samples}))\n")
    endif()
    string(APPEND calls "QUORVIN_CONTROL_CALL(${name}, [](const Session& s, uint32_t h, [[maybe_unused]] const uint32_t* v) {\n"
                        "  ${body}return QUORVIN_EXPORT(s, ${name})(${values});\n})\n")
  endforeach()
  set(limits "")
  foreach(limit IN LISTS QUORVIN_LIMITS)
    # most_readings -> kMostReadings
    string(REPLACE "_" "-" words "${limit}")
    quorvin_constant_name("${words}" constant)
    string(APPEND limits "// ${QUORVIN_LIMIT_${limit}_WHAT}\ninline constexpr uint64_t ${constant} = ${QUORVIN_LIMIT_${limit}};\n")
  endforeach()
  set(QUORVIN_CONTROL_LIMITS "${limits}")
  set(QUORVIN_CONTROL_COUNT ${count})
  set(QUORVIN_CONTROL_ROWS "${rows}")
  set(templates ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../exports)
  configure_file(${templates}/quorvin_controls.h.in ${out_dir}/quorvin_controls.h @ONLY)
  file(WRITE ${out_dir}/quorvin_control_calls.inc.new
       "// Generated by cmake/ManifestSources.cmake from exports/controls.txt and exports/exports.txt.\n"
       "// NOLINTBEGIN\n${calls}// NOLINTEND\n")
  file(COPY_FILE ${out_dir}/quorvin_control_calls.inc.new ${out_dir}/quorvin_control_calls.inc ONLY_IF_DIFFERENT)
  file(REMOVE ${out_dir}/quorvin_control_calls.inc.new)
  file(WRITE ${out_dir}/quorvin_control_sweep.inc.new
       "// Generated by cmake/ManifestSources.cmake from exports/controls.txt.\n${sweep}")
  file(COPY_FILE ${out_dir}/quorvin_control_sweep.inc.new ${out_dir}/quorvin_control_sweep.inc ONLY_IF_DIFFERENT)
  file(REMOVE ${out_dir}/quorvin_control_sweep.inc.new)
endfunction()

# The limits table (cmake/Manifest.cmake, quorvin_read_limits) as C++: quorvin_limits.h, namespace
# quorvin::limits (from exports/quorvin_limits.h.in).
#
#   quorvin_generate_limit_sources(<manifest> <public header> <controls> <out_dir>)
function(quorvin_generate_limit_sources manifest header controls out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}" "${controls}")
  quorvin_read_manifest("${manifest}")
  quorvin_read_controls("${controls}")
  quorvin_read_limits("${header}")
  set(rows "")
  list(LENGTH QUORVIN_LIMIT_TABLE count)
  foreach(limit IN LISTS QUORVIN_LIMIT_TABLE)
    string(APPEND rows "    {\"${limit}\", ${QUORVIN_LIMIT_${limit}}, \"${QUORVIN_LIMIT_${limit}_WHAT}\"},\n")
  endforeach()
  set(QUORVIN_LIMIT_COUNT ${count})
  set(QUORVIN_LIMIT_ROWS "${rows}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../exports/quorvin_limits.h.in ${out_dir}/quorvin_limits.h @ONLY)
endfunction()
