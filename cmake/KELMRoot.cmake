# Locates ROOT: an installation the user points to, or else the `ROOT`
# package from PyPI inside the Python environment given by Python3_EXECUTABLE.
#
# A ROOT installation (conda-forge, an LCG view, a system ROOT, ROOT >= 6.30)
# is found from ROOT_DIR (its prefix or its cmake folder), the ROOTSYS
# environment variable, CMAKE_PREFIX_PATH or the system's paths: its headers,
# its libraries and rootcling. ROOT's own CMake config is not used, since
# that of the PyPI package points its imported targets at a build-time
# folder that no longer exists after installation (and `root-config`
# reports the same folder). The PyPI package's layout is fixed, though:
# <site-packages>/ROOT/{include,lib,bin}; without an installation to use, we
# ask the interpreter where the package lives (without importing it).
#
# Provides:
#   ROOT_INCLUDE_DIR, ROOT_LIBRARY_DIR, ROOT_ROOTCLING, ROOT_CXX_STANDARD
#   ROOT_RUNTIME_PATH, ROOT_MODULE_RUNTIME_PATH: where our libraries and the
#     extension module find ROOT's at run time
#   imported targets ROOT::<Lib> for the libraries listed below
#   kelm_root_dictionary(<target> LINKDEF <file> HEADERS <h>...)

set(KELM_ROOT_MIN_VERSION 6.30)

# The folders a user's ROOT may be named by.
set(_kelm_root_hints)
foreach(_hint "${ROOT_DIR}" "$ENV{ROOTSYS}")
  if(_hint)
    list(APPEND _kelm_root_hints "${_hint}" "${_hint}/.." "${_hint}/../..")
  endif()
endforeach()
find_path(ROOT_INCLUDE_DIR TObject.h HINTS ${_kelm_root_hints} PATH_SUFFIXES include include/root NO_CACHE)
find_library(_kelm_root_core Core HINTS ${_kelm_root_hints} PATH_SUFFIXES lib lib/root lib64 NO_CACHE)
find_program(ROOT_ROOTCLING rootcling HINTS ${_kelm_root_hints} PATH_SUFFIXES bin NO_CACHE)

if(ROOT_INCLUDE_DIR AND _kelm_root_core AND ROOT_ROOTCLING)
  get_filename_component(ROOT_LIBRARY_DIR "${_kelm_root_core}" DIRECTORY)
  # Our libraries and the extension module find this ROOT where it is.
  set(ROOT_RUNTIME_PATH "${ROOT_LIBRARY_DIR}")
  set(ROOT_MODULE_RUNTIME_PATH "${ROOT_LIBRARY_DIR}")
  message(STATUS "ROOT: the installation in ${ROOT_LIBRARY_DIR}")
else()
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" -c
            "import importlib.util, os; s = importlib.util.find_spec('ROOT'); print(os.path.dirname(s.origin))"
    OUTPUT_VARIABLE ROOT_PACKAGE_DIR
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kelm_root_found)
  if(NOT _kelm_root_found EQUAL 0 OR NOT EXISTS "${ROOT_PACKAGE_DIR}/include/TObject.h")
    message(FATAL_ERROR
      "ROOT was found neither as an installation (ROOT_DIR, ROOTSYS, CMAKE_PREFIX_PATH) nor as the Python "
      "package ROOT of ${Python3_EXECUTABLE}. Run scripts/setup.sh, which installs the pinned package into "
      ".venv, or point ROOT_DIR at a ROOT ${KELM_ROOT_MIN_VERSION} or newer.")
  endif()
  set(ROOT_INCLUDE_DIR "${ROOT_PACKAGE_DIR}/include")
  set(ROOT_LIBRARY_DIR "${ROOT_PACKAGE_DIR}/lib")
  find_program(ROOT_ROOTCLING rootcling PATHS "${ROOT_PACKAGE_DIR}/bin" NO_DEFAULT_PATH NO_CACHE REQUIRED)
  # Installed beside the ROOT package (our libraries in KELM/, the extension
  # module beside it), we find it relative to ourselves.
  set(ROOT_RUNTIME_PATH "$ORIGIN/../ROOT/lib")
  set(ROOT_MODULE_RUNTIME_PATH "$ORIGIN/ROOT/lib")
  message(STATUS "ROOT: the Python package in ${ROOT_PACKAGE_DIR}")
endif()

# The version: RVersion.hxx gives major and minor (ROOT 6.32 on), RVersion.h
# the release text before.
set(_kelm_root_version)
if(EXISTS "${ROOT_INCLUDE_DIR}/ROOT/RVersion.hxx")
  file(STRINGS "${ROOT_INCLUDE_DIR}/ROOT/RVersion.hxx" _kelm_root_parts REGEX "define ROOT_VERSION_(MAJOR|MINOR) ")
  string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*" "\\1.\\2" _kelm_root_version "${_kelm_root_parts}")
else()
  file(STRINGS "${ROOT_INCLUDE_DIR}/RVersion.h" _kelm_root_release REGEX "define ROOT_RELEASE ")
  string(REGEX REPLACE ".*\"([0-9]+)\\.([0-9]+)/.*" "\\1.\\2" _kelm_root_version "${_kelm_root_release}")
endif()
if(NOT _kelm_root_version MATCHES "^[0-9]+\\.[0-9]+$" OR _kelm_root_version VERSION_LESS KELM_ROOT_MIN_VERSION)
  message(FATAL_ERROR "ROOT in ${ROOT_INCLUDE_DIR} is version '${_kelm_root_version}'; "
                      "${KELM_ROOT_MIN_VERSION} or newer is needed")
endif()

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
    # The Python bridge is named after the Python version in some builds.
    find_library(_kelm_root_${_lib} NAMES ${_lib} ${_lib}${Python3_VERSION_MAJOR}_${Python3_VERSION_MINOR}
                 PATHS "${ROOT_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)
    add_library(ROOT::${_lib} SHARED IMPORTED)
    set_target_properties(ROOT::${_lib} PROPERTIES
      IMPORTED_LOCATION "${_kelm_root_${_lib}}"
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
