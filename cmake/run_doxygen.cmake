# SPDX-License-Identifier: MIT
# cmake -DDOXYGEN=... -DDOXYFILE=... -DHTML=... -P run_doxygen.cmake
# Runs doxygen; on a warning the half-written pages go, so that the next build
# runs it again instead of taking them for done.
file(REMOVE_RECURSE ${HTML})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE_RECURSE ${HTML})
    message(FATAL_ERROR "doxygen failed (${status}): every warning above is an error; document what it names")
endif()
