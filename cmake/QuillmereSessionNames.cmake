# The session library's names carry its major version, so that a host program
# never binds to the library of another major version without a word:
#  - Linux: the SONAME libquillmere-session.so.<major>; the dynamic loader
#    looks for the major a program was linked with (src/CMakeLists.txt).
#  - Windows: QuillmereSession.dll for 1.x (the name 1.0 shipped with), and
#    QuillmereSession<major>.dll from 2.0 on. A program linked with a major's
#    import library imports from that major's DLL only, and two majors can lie
#    side by side. (0.2's DLL had the 1.x name: the break it took is in
#    CHANGELOG.md.)
# A host that loads the library at run time checks qm_version() >> 16 first
# (include/quillmere/session.h); the Python module does.
#
# qm_session_dll_name(MAJOR OUT): OUT receives the DLL's name without ".dll".
function(qm_session_dll_name major out)
  if(major LESS_EQUAL 1)
    set(${out} QuillmereSession PARENT_SCOPE)
  else()
    set(${out} QuillmereSession${major} PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED PROJECT_VERSION_MAJOR)
  qm_session_dll_name(${PROJECT_VERSION_MAJOR} QM_SESSION_DLL_NAME)
endif()
