# The session library's binary interface: the DLL's ordinals, and the shared
# library's ABI against the checked-in baseline (abidiff).

set(QM_SESSION_DEF_SOURCE ${PROJECT_SOURCE_DIR}/win/QuillmereSession.def)
set(QM_ABI_CHECK_DEF -DDEF=${QM_SESSION_DEF_SOURCE} -DHEADER=${PROJECT_SOURCE_DIR}/include/quillmere/session.h
                     -DRELEASED=${CMAKE_CURRENT_LIST_DIR}/released-ordinals.txt -P ${CMAKE_CURRENT_LIST_DIR}/check_def.cmake)
add_test(NAME abi.ordinals COMMAND ${CMAKE_COMMAND} ${QM_ABI_CHECK_DEF})
# Each check can fail, with its own sentence.
foreach(plant_and_text
    "move|qm_status_name moved from its released @2 to @1"
    "drop|qm_reset is declared in the header but not in"
    "insert|qm_new_function is not declared in the header, yet declared functions follow it")
  string(REPLACE "|" ";" parts "${plant_and_text}")
  list(GET parts 0 plant)
  list(GET parts 1 text)
  add_test(NAME abi.ordinals_reject_${plant} COMMAND ${CMAKE_COMMAND} -DPLANT=${plant} ${QM_ABI_CHECK_DEF})
  set_tests_properties(abi.ordinals_reject_${plant} PROPERTIES PASS_REGULAR_EXPRESSION "${text}")
endforeach()
