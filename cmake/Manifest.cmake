# Reads exports/exports.txt, the one manifest of the library's exports, for the generators that turn it into
# the files each build, test and binding needs. Usable at configure time and in script mode (cmake -P).
#
#   quorvin_read_manifest(<file>)
#
# sets, in the caller's scope:
#   QUORVIN_EXPORTS                 the names, in manifest order
#   QUORVIN_EXPORT_<name>_FAMILY    oscilloscope, multimeter, generator, instrument, readings or discovery
#   QUORVIN_EXPORT_<name>_RESULT    zero-ok, one-ok, count, byte-or-minus-one, always-one or always-zero
#   QUORVIN_EXPORT_<name>_WINDOWS   plain, decorated or alias
#   QUORVIN_EXPORT_<name>_ALIAS_OF  the entry an alias names (empty otherwise)
#   QUORVIN_EXPORT_<name>_BYTES     the stdcall argument bytes
#   QUORVIN_EXPORT_<name>_TYPES     the argument types, a list ("uint32_t;int32_t;const char*")
#   QUORVIN_EXPORT_<name>_NAMES     the argument names, a list
# A malformed line stops with an error naming it.
# Policies as the project sets them, also when a script includes this file (recorded with the function).
cmake_policy(VERSION 3.25)

function(quorvin_read_manifest file)
  set(families oscilloscope multimeter generator instrument readings discovery)
  set(results zero-ok one-ok count byte-or-minus-one always-one always-zero)
  file(STRINGS "${file}" lines)
  set(names "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([a-z]+)[ \t]+([a-z-]+)[ \t]+([A-Za-z=_0-9]+)[ \t]+([0-9]+)[ \t]+(.+)$")
      message(FATAL_ERROR "${file}:${number}: not 'name family result windows bytes arguments': ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(family "${CMAKE_MATCH_2}")
    set(result "${CMAKE_MATCH_3}")
    set(windows "${CMAKE_MATCH_4}")
    set(bytes "${CMAKE_MATCH_5}")
    set(arguments "${CMAKE_MATCH_6}")
    if(NOT family IN_LIST families)
      message(FATAL_ERROR "${file}:${number}: unknown family '${family}' for ${name}")
    endif()
    if(NOT result IN_LIST results)
      message(FATAL_ERROR "${file}:${number}: unknown result convention '${result}' for ${name}")
    endif()
    set(alias_of "")
    if(windows MATCHES "^alias=([A-Za-z_][A-Za-z0-9_]*)$")
      set(alias_of "${CMAKE_MATCH_1}")
      set(windows alias)
      if(NOT alias_of IN_LIST names)
        message(FATAL_ERROR "${file}:${number}: ${name} is an alias of '${alias_of}', not listed before it")
      endif()
    elseif(NOT windows MATCHES "^(plain|decorated)$")
      message(FATAL_ERROR "${file}:${number}: unknown Windows name form '${windows}' for ${name}")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "${file}:${number}: ${name} is listed twice")
    endif()

    set(types "")
    set(argument_names "")
    string(REPLACE "," ";" items "${arguments}")
    foreach(item IN LISTS items)
      string(STRIP "${item}" item)
      if(NOT item MATCHES "^(.*[A-Za-z0-9_*])[ \t]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)$")
        message(FATAL_ERROR "${file}:${number}: argument '${item}' of ${name} is not 'type name'")
      endif()
      set(type "${CMAKE_MATCH_1}")
      set(argument "${CMAKE_MATCH_2}")
      # "uint8_t *list" and "uint8_t* list" alike: the star belongs to the type.
      if(item MATCHES "\\*[ \t]*${argument}$" AND NOT type MATCHES "\\*$")
        string(APPEND type "*")
      endif()
      string(STRIP "${type}" type)
      list(APPEND types "${type}")
      list(APPEND argument_names "${argument}")
    endforeach()

    list(APPEND names "${name}")
    foreach(field family result windows alias_of bytes types)
      string(TOUPPER "${field}" key)
      set(QUORVIN_EXPORT_${name}_${key} "${${field}}" PARENT_SCOPE)
    endforeach()
    set(QUORVIN_EXPORT_${name}_NAMES "${argument_names}" PARENT_SCOPE)
  endforeach()
  set(QUORVIN_EXPORTS "${names}" PARENT_SCOPE)
endfunction()
