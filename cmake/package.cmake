# SPDX-License-Identifier: MIT
# A Debian package of the library alone: `cpack -G DEB` in the build folder
# makes velk_<version>_all.deb with the headers, the CMake package, velk.pc and
# the licence. The programs never go into it, whatever VELK_INSTALL_PROGRAMS says.
set(VELK_PACKAGE_MAINTAINER "velk++ developers <velk@localhost>"
    CACHE STRING "Maintainer field of the Debian package (name <address>)")

set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "the velk++ developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Inline C++17 classes over routing netlink, inotify, fanotify, sockets, threads,\nsignals, timer and event descriptors, files and text, with a CMake package\nand a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
# Headers only, but they include the C library's and the kernel's.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev, linux-libc-dev")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};library;/")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_all)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME velk)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes first by itself; this is the long text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\nLicence: MIT.")
# The headers need a C++17 compiler and the C library's headers, nothing at run time.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++ (>= 8) | clang (>= 7), cmake (>= 3.25), pkg-config")

include(CPack)
