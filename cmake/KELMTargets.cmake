# How the project's targets are made: where the libraries go in the build
# tree and in the installed package, and the warnings our own code is built
# with.
#
# The build tree mirrors the installed Python layout, so that
# PYTHONPATH=<build>/site gives an importable KELM package and extension
# module. Installed layout (below site-packages, by pip / scikit-build-core):
#   _MapCppTrackerPRFullSeed*.so
#   KELM/{*.py, _chunks*.so, lib*.so, lib*_rdict.pcm, lib*.rootmap, include/}
#   ROOT/lib (from the ROOT package, when ROOT is the Python package)

# The C++ sources: each folder below is one library, and includes name it,
# as in "event/Data.hh".
set(KELM_SOURCE_DIR "${PROJECT_SOURCE_DIR}/src")
# The folders of C++ sources, in include order: each includes only those after it.
set(KELM_CXX_FOLDERS chunks MapCppTrackerPRFullSeed binding framework conversion seeding rootio services json event core)

set(KELM_PYTHON_DIR "${CMAKE_BINARY_DIR}/site")
set(KELM_PACKAGE_DIR "${KELM_PYTHON_DIR}/KELM")
set(KELM_INSTALL_PACKAGE_DIR KELM)

# Our code is built with warnings; ROOT, jsoncpp and generated dictionaries are
# included as system headers or compiled with -w.
set(KELM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
# The project's own builds (scripts/setup.sh, CI) make every warning an
# error; a user's pip install of the package does not, so that a newer
# compiler's new warning never stops an install.
if(KELM_WARNINGS_AS_ERRORS)
  list(APPEND KELM_WARNINGS -Werror)
endif()

# kelm_add_library(<name> [HEADER_ONLY] [SOURCES <src>...] [LINKS <target>...])
# One of the project's libraries: a shared library placed in (and installed
# to) the KELM package folder, or, HEADER_ONLY, an interface target of
# templates. Either way its users get the source root as include folder and
# the LINKS as dependencies.
function(kelm_add_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;LINKS" ${ARGN})
  if(ARG_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${KELM_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${KELM_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  target_compile_options(${name} PRIVATE ${KELM_WARNINGS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${KELM_PACKAGE_DIR}"
    INSTALL_RPATH "$ORIGIN;${ROOT_RUNTIME_PATH}")
  install(TARGETS ${name} LIBRARY DESTINATION ${KELM_INSTALL_PACKAGE_DIR})
endfunction()
