# SPDX-License-Identifier: MIT
# The documents that the install and the Debian package carry, made in the build directory.

# OUTPUT (a name ending in .gz, in the build directory) as gzip -n -9 makes it from INPUT: no
# name or date inside, so that the same input always gives the same bytes.
function(linelimit_gzip output input)
  set(staging ${PROJECT_BINARY_DIR}/compressing)
  string(REGEX REPLACE "\\.gz$" "" uncompressed ${output})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staging}
    COMMAND ${CMAKE_COMMAND} -E copy ${input} ${staging}/${uncompressed}
    COMMAND ${LINELIMIT_GZIP} -n -9 -f ${staging}/${uncompressed}
    COMMAND ${CMAKE_COMMAND} -E rename ${staging}/${output} ${PROJECT_BINARY_DIR}/${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()

# OUTPUT, the machine-readable Debian copyright file, from TEMPLATE with the licence's terms
# taken from LICENSE: from its first paragraph after the copyright line, each line indented by
# one blank and an empty line written as " .", as that format wants.
function(linelimit_debian_copyright licence template output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence})
  file(READ ${licence} text)
  string(FIND "${text}" "Permission is hereby granted" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${licence} does not hold the MIT licence's terms")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(STRIP "${text}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(LINELIMIT_LICENCE_TERMS " ${text}")
  configure_file(${template} ${output} @ONLY)
endfunction()
