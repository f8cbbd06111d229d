# Installs the build into a throwaway prefix and checks that every file landed under it, with the
# language file where the programs look for it from their own folder.
# cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DBINDIR=<bin> -DLIBDIR=<lib> -DDATADIR=<data>
#       -DDATA_FROM_BIN=<path> -P install_check.cmake
#
# The install runs under DESTDIR, so a path that ignores the prefix lands in the scratch folder beside
# it (and is reported) instead of in the system.
set(prefix /ixa-prefix)
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${root})

execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
set(outside "")
foreach(file ${installed})
    if(NOT file MATCHES "^ixa-prefix/")
        list(APPEND outside "/${file}")
    endif()
endforeach()
if(outside)
    list(JOIN outside "\n  " outside)
    message(FATAL_ERROR "installed outside the prefix ${prefix}:\n  ${outside}")
endif()

# The bridge middleware goes beside the software token; p11-kit's module files name both.
foreach(expected ${BINDIR}/ixa-softtoken ${BINDIR}/ixa-langtool ${BINDIR}/${DATA_FROM_BIN}/lang/quvex_VN.lng
                 ${LIBDIR}/pkcs11/libixa_softtoken.so ${LIBDIR}/pkcs11/libixa_p11bridge.so
                 ${DATADIR}/p11-kit/modules/ixa-softtoken.module ${DATADIR}/p11-kit/modules/ixa-p11bridge.module)
    if(NOT EXISTS ${root}${prefix}/${expected})
        message(FATAL_ERROR "${prefix}/${expected} was not installed; installed:\n${installed}")
    endif()
endforeach()
list(LENGTH installed count)
message(STATUS "${count} files, all under ${prefix}")
