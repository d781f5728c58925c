# Turns exports/exports.txt, the one manifest of the library's exports (read by cmake/Manifest.cmake), into
# what each build needs:
#   QuorvinDLL.def        module-definition file: plain names for the stdcall functions (name = name@N),
#                         decorated names exactly where the manifest says so (_name@N = name@N), aliases,
#                         each at the manifest's ordinal (@ordinal), the numbers programs may import by
#   quorvin.map           Linux version script: the plain names global in the version node
#                         ${QUORVIN_VERSION_NODE}, everything else local
#   exports-windows.txt   the names the DLL's export table must hold, sorted
#   exports-ordinals.txt  "ordinal name" for each of them, as the DLL's export table must number them
#   exports-linux.txt     the names the .so must export, sorted
include(${CMAKE_CURRENT_LIST_DIR}/Manifest.cmake)

# The version node of the Linux library's symbols (NAME@@QUORVIN_1.0): the interface the 70 exports of the first
# release form. It stays when the library's version moves on; exports added later get a node of their own.
set(QUORVIN_VERSION_NODE QUORVIN_1.0)

function(quorvin_generate_export_files manifest out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}")
  quorvin_read_manifest("${manifest}")
  set(def "LIBRARY QuorvinDLL.dll\nEXPORTS\n")
  set(map "${QUORVIN_VERSION_NODE} {\n  global:\n")
  set(windows_names "")
  set(ordinals "")
  foreach(name IN LISTS QUORVIN_EXPORTS)
    set(bytes "${QUORVIN_EXPORT_${name}_BYTES}")
    set(form "${QUORVIN_EXPORT_${name}_WINDOWS}")
    set(ordinal "${QUORVIN_EXPORT_${name}_ORDINAL}")
    if(form STREQUAL "decorated")
      set(table_name "_${name}@${bytes}")
      string(APPEND def "  _${name}@${bytes} = ${name}@${bytes} @${ordinal}\n")
      list(APPEND windows_names "_${name}@${bytes}")
    elseif(form STREQUAL "alias")
      # The second name of an entry takes the same arguments as the entry it names.
      set(target "${QUORVIN_EXPORT_${name}_ALIAS_OF}")
      if(NOT bytes STREQUAL QUORVIN_EXPORT_${target}_BYTES)
        message(FATAL_ERROR "${manifest}: ${name} takes ${bytes} bytes, its entry ${target} takes "
                            "${QUORVIN_EXPORT_${target}_BYTES}")
      endif()
      set(table_name "${name}")
      string(APPEND def "  ${name} = ${target}@${bytes} @${ordinal}\n")
      list(APPEND windows_names "${name}")
    else()
      set(table_name "${name}")
      string(APPEND def "  ${name} = ${name}@${bytes} @${ordinal}\n")
      list(APPEND windows_names "${name}")
    endif()
    string(APPEND ordinals "${ordinal} ${table_name}\n")
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  set(linux_names ${QUORVIN_EXPORTS})
  list(SORT windows_names)
  list(SORT linux_names)
  list(JOIN windows_names "\n" windows_text)
  list(JOIN linux_names "\n" linux_text)
  file(CONFIGURE OUTPUT "${out_dir}/QuorvinDLL.def" CONTENT "${def}")
  file(CONFIGURE OUTPUT "${out_dir}/quorvin.map" CONTENT "${map}")
  file(CONFIGURE OUTPUT "${out_dir}/exports-windows.txt" CONTENT "${windows_text}\n")
  file(CONFIGURE OUTPUT "${out_dir}/exports-linux.txt" CONTENT "${linux_text}\n")
  file(CONFIGURE OUTPUT "${out_dir}/exports-ordinals.txt" CONTENT "${ordinals}")
endfunction()
