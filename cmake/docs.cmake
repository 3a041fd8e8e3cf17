# SPDX-License-Identifier: MIT
# `cmake --build build --target docs` writes the API reference to build/docs/html.
# Warnings, undocumented public members among them, fail the build.
# The target is there with or without doxygen: doxygen is looked for again when
# the target runs, so installing it later needs no new configure, and without
# it the target fails saying what to install.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
    message(STATUS "doxygen not found: the docs target will ask for it (apt-get install doxygen)")
    set(DOXYGEN_EXECUTABLE "")
endif()

# While headers are being documented, the reference can be limited to some of
# them (names relative to include/velk++, say "CharString.h;Clock.h"); the
# default is every public header.
set(VELK_DOCS_HEADERS "" CACHE STRING "Headers of the API reference (empty: every public header)")
set(VELK_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
# The README is the main page; bench/RESULTS.md, which it links to, is a page of its own;
# reference.dox holds the topics of the class list and the example programs.
set(docs_pages ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/bench/RESULTS.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
               ${PROJECT_SOURCE_DIR}/cmake/reference.dox)
if(VELK_DOCS_HEADERS)
    set(inputs ${docs_pages})
    foreach(header ${VELK_DOCS_HEADERS})
        list(APPEND inputs ${PROJECT_SOURCE_DIR}/include/velk++/${header})
    endforeach()
else()
    set(inputs ${docs_pages} ${PROJECT_SOURCE_DIR}/include/velk++)
endif()
list(JOIN inputs " " VELK_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in ${VELK_DOCS_OUTPUT}/Doxyfile @ONLY)

file(GLOB_RECURSE docs_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/velk++/*.h)
file(GLOB_RECURSE docs_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/samples/*.cpp ${PROJECT_SOURCE_DIR}/netlink/*.cpp)
add_custom_command(OUTPUT ${VELK_DOCS_OUTPUT}/html/index.html
                   COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${VELK_DOCS_OUTPUT}/Doxyfile
                           -DHTML=${VELK_DOCS_OUTPUT}/html -P ${PROJECT_SOURCE_DIR}/cmake/run_doxygen.cmake
                   DEPENDS ${docs_headers} ${docs_examples} ${docs_pages}
                           ${VELK_DOCS_OUTPUT}/Doxyfile ${PROJECT_SOURCE_DIR}/cmake/run_doxygen.cmake
                   WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                   COMMENT "API reference (doxygen) in ${VELK_DOCS_OUTPUT}/html"
                   VERBATIM)
add_custom_target(docs DEPENDS ${VELK_DOCS_OUTPUT}/html/index.html)
