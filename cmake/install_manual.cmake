# Installs one manual page (or the changelog), run at install time (cmake --install, cpack): the
# documentation path the page names is the one under the prefix installed
# to, and the page is compressed as Debian keeps them (-n: no name or time in
# the file, so the package builds the same twice).
#   MANUAL   the page's source      DOCDIR   the installed documentation folder
#   MANDIR   where it goes          GZIP     gzip, or empty
#   STAGE    a folder of the build for the page on its way
file(READ "${MANUAL}" page)
string(REPLACE "/usr/share/doc/avrload" "${DOCDIR}" page "${page}")
get_filename_component(name "${MANUAL}" NAME)
# A folder of its own: two installs at once (a test's, cpack's) must not
# compress one another's file.
string(RANDOM LENGTH 12 tag)
set(stage_dir "${STAGE}/install-stage-${tag}")
set(staged "${stage_dir}/${name}")
file(WRITE "${staged}" "${page}")
if(GZIP)
  execute_process(COMMAND "${GZIP}" -9nf "${staged}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${staged} failed")
  endif()
  set(staged "${staged}.gz")
endif()
# file(INSTALL) puts DESTDIR (cpack, staged installs) in front by itself.
file(INSTALL "${staged}" DESTINATION "${MANDIR}")
file(REMOVE_RECURSE "${stage_dir}")
