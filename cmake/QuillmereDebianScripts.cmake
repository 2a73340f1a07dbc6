# Runs after CPack has built the Debian packages (CPACK_POST_BUILD_SCRIPTS).
#
# CPack writes a postinst and a postrm that call ldconfig into every package
# that has a shared library under /usr/lib. Debian packages activate libc's
# ldconfig trigger instead ("activate-noawait ldconfig" in the control member's
# triggers file, which the library packages carry), so that ldconfig runs once
# per dpkg run, and have no maintainer script for it. This script takes those
# two scripts out of each package whose triggers file activates ldconfig, and
# only when they are exactly what CPack writes; then it rebuilds the package
# with dpkg-deb. Any other maintainer script stays as it is.

set(qm_cpack_script_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(qm_cpack_script_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME)
  set(tree "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/without-ldconfig-scripts/${name}")
  file(REMOVE_RECURSE "${tree}")
  get_filename_component(parent "${tree}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}: ${err}")
  endif()
  set(triggers "")
  if(EXISTS "${tree}/DEBIAN/triggers")
    file(READ "${tree}/DEBIAN/triggers" triggers)
  endif()
  if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n")
    file(REMOVE_RECURSE "${tree}")
    continue()
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      if(text STREQUAL qm_cpack_script_${script})
        file(REMOVE "${tree}/DEBIAN/${script}")
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb could not rebuild ${deb}: ${out}${err}")
    endif()
    message(STATUS "${name}: ldconfig runs from its trigger; CPack's ldconfig scripts taken out")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
