# Empties the fuzz work folders: one per target in WORK, and ARTIFACTS for the inputs that crash.
file(REMOVE_RECURSE ${WORK} ${ARTIFACTS})
file(MAKE_DIRECTORY ${ARTIFACTS})
foreach(target IN LISTS TARGETS)
  file(MAKE_DIRECTORY ${WORK}/${target})
endforeach()
