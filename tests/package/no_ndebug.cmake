# SPDX-License-Identifier: MIT
# Fails when any compile command of the build defines NDEBUG.
file(READ ${BUILD_DIR}/compile_commands.json commands)
if(commands MATCHES "-DNDEBUG")
    message(FATAL_ERROR "a compile command defines NDEBUG: assertions would be off")
endif()
