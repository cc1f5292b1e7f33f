# The protobuf runtime core.so carries: libprotobuf built by tools/build_protobuf.sh as a
# position-independent static library with hidden symbols, linked into core.so alone. Another
# library of the process that registers tembrix_io.proto through its own libprotobuf (the
# system's, or a second copy of core.so) then has a descriptor pool of its own, where a shared
# runtime would abort the process on the second registration.
#
# Defines the imported target tembrix_protobuf and TEMBRIX_PROTOC (the system's protoc, which
# must be of the same release: the generated code requires its runtime's).
#
# Where the runtime comes from, first match:
#   TEMBRIX_PROTOBUF_PREFIX  an install prefix of the script;
#   build/protobuf/<version> under the source tree, the script's default prefix;
#   TEMBRIX_PROTOBUF_SOURCE  an unpacked protobuf source, built now into the build tree; by
#                            default the one the script unpacks (and the sdist carries).
set(TEMBRIX_PROTOBUF_VERSION 3.21.12)
set(TEMBRIX_PROTOBUF_PREFIX "" CACHE PATH
    "Install prefix of the private protobuf runtime (tools/build_protobuf.sh)")
set(TEMBRIX_PROTOBUF_SOURCE "" CACHE PATH
    "Unpacked protobuf ${TEMBRIX_PROTOBUF_VERSION} source to build the private runtime from")

set(_build_script "${CMAKE_CURRENT_SOURCE_DIR}/tools/build_protobuf.sh")
set(_bundled_source
    "${CMAKE_CURRENT_SOURCE_DIR}/build/protobuf/src/protobuf-${TEMBRIX_PROTOBUF_VERSION}")
if(NOT TEMBRIX_PROTOBUF_SOURCE AND EXISTS "${_bundled_source}/CMakeLists.txt")
    set(TEMBRIX_PROTOBUF_SOURCE "${_bundled_source}")
endif()
set(_default_prefix "${CMAKE_CURRENT_SOURCE_DIR}/build/protobuf/${TEMBRIX_PROTOBUF_VERSION}")

function(_tembrix_protobuf_usable prefix result)
    set(${result} FALSE PARENT_SCOPE)
    if(EXISTS "${prefix}/lib/libprotobuf.a"
       AND EXISTS "${prefix}/include/google/protobuf/stubs/common.h")
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()

if(TEMBRIX_PROTOBUF_PREFIX)
    set(_prefix "${TEMBRIX_PROTOBUF_PREFIX}")
    _tembrix_protobuf_usable("${_prefix}" _usable)
    if(NOT _usable)
        message(FATAL_ERROR "TEMBRIX_PROTOBUF_PREFIX=${_prefix} holds no lib/libprotobuf.a and "
            "include/google/protobuf: build it with TEMBRIX_PROTOBUF_PREFIX=${_prefix} ${_build_script}")
    endif()
else()
    _tembrix_protobuf_usable("${_default_prefix}" _usable)
    if(_usable)
        set(_prefix "${_default_prefix}")
    elseif(TEMBRIX_PROTOBUF_SOURCE)
        set(_prefix "${CMAKE_CURRENT_BINARY_DIR}/protobuf/${TEMBRIX_PROTOBUF_VERSION}")
        message(STATUS "Building the private protobuf runtime from ${TEMBRIX_PROTOBUF_SOURCE}")
        execute_process(
            COMMAND "${CMAKE_COMMAND}" -E env
                "TEMBRIX_PROTOBUF_SOURCE=${TEMBRIX_PROTOBUF_SOURCE}"
                "TEMBRIX_PROTOBUF_PREFIX=${_prefix}"
                "CC=${CMAKE_C_COMPILER}" "CXX=${CMAKE_CXX_COMPILER}"
                bash "${_build_script}"
            RESULT_VARIABLE _result)
        if(NOT _result EQUAL 0)
            message(FATAL_ERROR "building protobuf from ${TEMBRIX_PROTOBUF_SOURCE} failed")
        endif()
    else()
        message(FATAL_ERROR "No private protobuf runtime: core.so links libprotobuf "
            "${TEMBRIX_PROTOBUF_VERSION} statically, built by tools/build_protobuf.sh. Run it "
            "(it installs into ${_default_prefix}, found here by default), or set "
            "TEMBRIX_PROTOBUF_PREFIX to the prefix it installed into, or TEMBRIX_PROTOBUF_SOURCE "
            "to an unpacked protobuf ${TEMBRIX_PROTOBUF_VERSION} source to build it from.")
    endif()
endif()

# The release the headers declare: the generated code accepts no other runtime.
string(REPLACE "." ";" _parts "${TEMBRIX_PROTOBUF_VERSION}")
list(GET _parts 0 _major)
list(GET _parts 1 _minor)
list(GET _parts 2 _patch)
math(EXPR _wanted "${_major} * 1000000 + ${_minor} * 1000 + ${_patch}")
file(STRINGS "${_prefix}/include/google/protobuf/stubs/common.h" _declared
    REGEX "^#define GOOGLE_PROTOBUF_VERSION [0-9]+")
string(REGEX REPLACE "^#define GOOGLE_PROTOBUF_VERSION ([0-9]+).*" "\\1" _declared "${_declared}")
if(NOT _declared STREQUAL _wanted)
    message(FATAL_ERROR "${_prefix} holds protobuf ${_declared}, not ${TEMBRIX_PROTOBUF_VERSION}")
endif()
message(STATUS "Private protobuf runtime: ${_prefix}")

find_package(Threads REQUIRED)
add_library(tembrix_protobuf STATIC IMPORTED)
set_target_properties(tembrix_protobuf PROPERTIES
    IMPORTED_LOCATION "${_prefix}/lib/libprotobuf.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_LINK_LIBRARIES Threads::Threads)

# A protoc built with the runtime (TEMBRIX_PROTOBUF_PROTOC=1 tools/build_protobuf.sh) first.
find_program(TEMBRIX_PROTOC protoc HINTS "${_prefix}/bin")
if(NOT TEMBRIX_PROTOC)
    message(FATAL_ERROR "protoc not found (Debian: protobuf-compiler)")
endif()
execute_process(COMMAND "${TEMBRIX_PROTOC}" --version
    OUTPUT_VARIABLE _protoc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _protoc_version STREQUAL "libprotoc ${TEMBRIX_PROTOBUF_VERSION}")
    message(FATAL_ERROR "${TEMBRIX_PROTOC} is '${_protoc_version}': the generated code needs "
        "protoc ${TEMBRIX_PROTOBUF_VERSION}, the release of the private runtime")
endif()
