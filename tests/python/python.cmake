# The Python module (python/) against the session library just built: installed
# into a venv in the build tree and tested with pytest. Not under sanitizers (the
# interpreter would have to load their runtimes first) and not in a cross build.

# Debian's Python, where python3-venv, python3-setuptools and python3-pytest are.
find_program(QM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "The Python that builds the venv of the module's tests (with venv, pip, setuptools, pytest)")
find_program(QM_PYTHON3 NAMES python3)

add_executable(qm_python_abi_layout ${PROJECT_SOURCE_DIR}/python/tests/abi_layout.c)
target_include_directories(qm_python_abi_layout PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(qm_python_abi_layout PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(qm_python_abi_layout PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${QM_WERROR}>:-Werror>)

add_test(NAME python.module
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_pytest.sh ${QM_PYTHON3} ${PROJECT_SOURCE_DIR}/python
                 ${CMAKE_CURRENT_BINARY_DIR}/python-test $<TARGET_FILE:quillmere_session>)
set_tests_properties(python.module PROPERTIES TIMEOUT 300 ENVIRONMENT
  "QM_TEST_ABI_LAYOUT=$<TARGET_FILE:qm_python_abi_layout>;QM_TEST_PROJECT_VERSION=${PROJECT_VERSION};QM_TEST_EXAMPLE=${PROJECT_SOURCE_DIR}/examples/update.py;QM_TEST_QUILLMERE=$<$<TARGET_EXISTS:qm_line>:$<TARGET_FILE:quillmere>>")
add_test(NAME example.readme_python
         COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DSOURCE=${PROJECT_SOURCE_DIR}/examples/update.py
                 -DLANGUAGE=python -P ${CMAKE_CURRENT_SOURCE_DIR}/examples/readme_holds_example.cmake)
