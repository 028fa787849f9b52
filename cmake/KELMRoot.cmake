# Locates ROOT as installed by the `ROOT` package from PyPI, inside the Python
# environment given by Python3_EXECUTABLE.
#
# The package's own CMake config points its imported targets at a build-time
# folder that no longer exists after installation, and `root-config` reports
# the same folder, so both are unusable. The installed layout is fixed, though:
# <site-packages>/ROOT/{include,lib,bin}. We ask the interpreter where the
# package lives (without importing it) and build imported targets from there.
#
# Provides:
#   ROOT_PACKAGE_DIR, ROOT_INCLUDE_DIR, ROOT_LIBRARY_DIR, ROOT_ROOTCLING
#   imported targets ROOT::<Lib> for the libraries listed below
#   kelm_root_dictionary(<target> LINKDEF <file> HEADERS <h>...)

execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
          "import importlib.util, os; s = importlib.util.find_spec('ROOT'); print(os.path.dirname(s.origin))"
  OUTPUT_VARIABLE ROOT_PACKAGE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _kelm_root_found)
if(NOT _kelm_root_found EQUAL 0 OR NOT EXISTS "${ROOT_PACKAGE_DIR}/include/TObject.h")
  message(FATAL_ERROR
    "The Python package ROOT was not found for ${Python3_EXECUTABLE}. "
    "Run scripts/setup.sh, which installs the pinned version into .venv.")
endif()

set(ROOT_INCLUDE_DIR "${ROOT_PACKAGE_DIR}/include")
set(ROOT_LIBRARY_DIR "${ROOT_PACKAGE_DIR}/lib")
find_program(ROOT_ROOTCLING rootcling PATHS "${ROOT_PACKAGE_DIR}/bin" NO_DEFAULT_PATH REQUIRED)

# ROOT records the C++ standard it was built with in RConfigure.h
# (ROOT__cplusplus); our code must use the same one.
file(STRINGS "${ROOT_INCLUDE_DIR}/RConfigure.h" _kelm_root_cplusplus REGEX "define ROOT__cplusplus")
if(_kelm_root_cplusplus MATCHES "2023")
  set(ROOT_CXX_STANDARD 23)
elseif(_kelm_root_cplusplus MATCHES "2020|2002")
  set(ROOT_CXX_STANDARD 20)
elseif(_kelm_root_cplusplus MATCHES "201703")
  set(ROOT_CXX_STANDARD 17)
else()
  message(FATAL_ERROR "Cannot tell ROOT's C++ standard from ${ROOT_INCLUDE_DIR}/RConfigure.h")
endif()

foreach(_lib Core RIO Tree Matrix Physics Hist Gpad Graf MathCore Thread Imt CPyCppyy)
  if(NOT TARGET ROOT::${_lib})
    add_library(ROOT::${_lib} SHARED IMPORTED)
    set_target_properties(ROOT::${_lib} PROPERTIES
      IMPORTED_LOCATION "${ROOT_LIBRARY_DIR}/lib${_lib}.so"
      INTERFACE_INCLUDE_DIRECTORIES "${ROOT_INCLUDE_DIR}"
      INTERFACE_COMPILE_OPTIONS "-pthread;-fsized-deallocation"
      INTERFACE_LINK_OPTIONS "-pthread")
    # ROOT headers are not ours: keep their warnings out of our builds.
    set_property(TARGET ROOT::${_lib} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ROOT_INCLUDE_DIR}")
  endif()
endforeach()

# Generates a ROOT dictionary for <target> with rootcling: the source is added
# to the target, and the .pcm and .rootmap are written (and installed) next
# to the target's library (ROOT looks for the .pcm there when the library is
# loaded).
# Headers are given relative to the C++ source root (KELM_SOURCE_DIR), so that the same
# relative names resolve at run time against the installed include folder.
function(kelm_root_dictionary target)
  cmake_parse_arguments(ARG "" "LINKDEF" "HEADERS" ${ARGN})
  get_target_property(_outdir ${target} LIBRARY_OUTPUT_DIRECTORY)
  set(_lib "lib${target}.so")
  set(_dict "${CMAKE_CURRENT_BINARY_DIR}/G__${target}.cxx")
  set(_pcm "${_outdir}/lib${target}_rdict.pcm")
  set(_rootmap "${_outdir}/lib${target}.rootmap")
  set(_abs_headers)
  foreach(_h ${ARG_HEADERS})
    list(APPEND _abs_headers "${KELM_SOURCE_DIR}/${_h}")
  endforeach()
  add_custom_command(
    OUTPUT "${_dict}" "${_pcm}" "${_rootmap}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_outdir}"
    COMMAND "${ROOT_ROOTCLING}" -f "${_dict}" -s "${_outdir}/${_lib}"
            -rml "${_lib}" -rmf "${_rootmap}"
            -I${KELM_SOURCE_DIR} ${ARG_HEADERS} "${KELM_SOURCE_DIR}/${ARG_LINKDEF}"
    WORKING_DIRECTORY "${KELM_SOURCE_DIR}"
    DEPENDS ${_abs_headers} "${KELM_SOURCE_DIR}/${ARG_LINKDEF}"
    COMMENT "Generating ROOT dictionary for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_dict}")
  # Generated code is not ours either.
  set_source_files_properties("${_dict}" PROPERTIES COMPILE_OPTIONS "-w")
  # ROOT finds both beside the installed library, too.
  install(FILES "${_pcm}" "${_rootmap}" DESTINATION ${KELM_INSTALL_PACKAGE_DIR})
endfunction()
