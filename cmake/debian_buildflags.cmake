# Debian's compiler and linker flags with every hardening feature (dpkg-buildflags,
# hardening=+all), for the builds that are packaged: the binaries in the .deb then
# carry the protections lintian checks for (fortified functions, stack protector,
# full RELRO, immediate binding). They are taken as dpkg-buildflags gives them,
# after the build type's own flags, so its -O2 is the optimisation level used.
option(QUILLMAR_DEB_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" OFF)
if(NOT QUILLMAR_DEB_BUILDFLAGS)
  return()
endif()

find_program(QUILLMAR_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(NOT DEFINED QUILLMAR_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUILLMAR_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

function(quillmar_dpkg_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            DEB_HOST_ARCH=${QUILLMAR_DEB_ARCH} ${QUILLMAR_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

quillmar_dpkg_buildflags(CPPFLAGS cppflags)
quillmar_dpkg_buildflags(CXXFLAGS cxxflags)
quillmar_dpkg_buildflags(LDFLAGS ldflags)
add_compile_options(${cppflags} ${cxxflags})
add_link_options(${ldflags})
message(STATUS "dpkg-buildflags (${QUILLMAR_DEB_ARCH}): ${cppflags} ${cxxflags} ${ldflags}")
