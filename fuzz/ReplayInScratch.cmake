# Replays a fuzz target's seed corpus with TMPDIR pointing at a fresh folder, and fails when the
# target leaves anything behind there.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(ENV{TMPDIR} "${SCRATCH}")
execute_process(COMMAND "${TARGET}" "${CORPUS}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "replay of ${CORPUS} failed: ${result}")
endif()
file(GLOB left LIST_DIRECTORIES true "${SCRATCH}/*" "${SCRATCH}/.*")
file(REMOVE_RECURSE "${SCRATCH}")
if(left)
  message(FATAL_ERROR "left behind in the temporary folder: ${left}")
endif()
