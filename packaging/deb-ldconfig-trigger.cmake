# Run by cpack after the packages are built (CPACK_POST_BUILD_SCRIPTS). CPack's DEB
# generator gives every package with a library in /usr/lib a postinst and a postrm
# that run ldconfig, with no switch to leave them out; dpkg's ldconfig trigger
# (the package's "triggers" file) does that job instead. This removes the two scripts
# from the packages named in CPACK_VELKOR_LDCONFIG_TRIGGER_PACKAGES, after checking that they
# are CPack's ldconfig calls and nothing else, and builds the package again with
# dpkg-deb.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  set(wanted FALSE)
  foreach(package IN LISTS CPACK_VELKOR_LDCONFIG_TRIGGER_PACKAGES)
    if(name MATCHES "^${package}_")
      set(wanted TRUE)
    endif()
  endforeach()
  if(NOT wanted)
    continue()
  endif()

  set(root ${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger)
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${deb} ${root} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${root}/DEBIAN/triggers triggers)
  if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n")
    message(FATAL_ERROR "${name}: no ldconfig trigger in its triggers file")
  endif()
  foreach(script postinst postrm)
    if(EXISTS ${root}/DEBIAN/${script})
      file(READ ${root}/DEBIAN/${script} text)
      string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
      if(NOT text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
        message(FATAL_ERROR "${name}: its ${script} does more than run ldconfig: ${text}")
      endif()
      file(REMOVE ${root}/DEBIAN/${script})
    endif()
  endforeach()
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zxz --build ${root} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()
