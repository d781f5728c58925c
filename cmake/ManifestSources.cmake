# Turns the export manifest (read by cmake/Manifest.cmake) into C++, from the templates in exports/:
#   quorvin_manifest.h             namespace quorvin::manifest: the table of exports and a compile-time lookup
#                                  by name (from quorvin_manifest.h.in)
#   export_declarations_check.cpp  static_asserts that each export's declaration in the public header has the
#                                  manifest's parameter types and stack bytes (from declarations_check.cpp.in)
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
  list(LENGTH QUORVIN_EXPORTS count)
  foreach(name IN LISTS QUORVIN_EXPORTS)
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
endfunction()
