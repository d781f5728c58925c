set(quorvin_msvc_import_library "")
