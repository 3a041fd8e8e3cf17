# SPDX-License-Identifier: MIT
# cmake -DDOXYGEN=... -DDOXYFILE=... -DHTML=... -P run_doxygen.cmake
# Runs doxygen; on a warning the half-written pages go, so that the next build
# runs it again instead of taking them for done.
# A doxygen installed after the build was configured is found here.
if(NOT DOXYGEN OR NOT EXISTS "${DOXYGEN}")
    find_program(doxygen_now doxygen)
    set(DOXYGEN "${doxygen_now}")
endif()
if(NOT DOXYGEN)
    message(FATAL_ERROR "doxygen is not installed (apt-get install doxygen): no API reference")
endif()
file(REMOVE_RECURSE ${HTML})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE_RECURSE ${HTML})
    message(FATAL_ERROR "doxygen failed (${status}): every warning above is an error; document what it names")
endif()
