# Run by CPack on the staged files before the packages are made: strips every ELF file as Debian's
# dh_strip does (debug symbols, the .comment section and a bare .note section go; our version
# record in .note.velm.version stays), and shared objects of their unneeded symbols as well.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    set(options --remove-section=.comment --remove-section=.note)
    if(file MATCHES "\\.so$")
        list(APPEND options --strip-unneeded)
    endif()
    execute_process(COMMAND "${CPACK_VELM_STRIP}" ${options} "${file}"
        RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "strip ${file}: ${error}")
    endif()
endforeach()
