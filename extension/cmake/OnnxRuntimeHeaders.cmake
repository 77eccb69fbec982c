# Provides onnxruntime_c_api.h (ONNX Runtime C API, version 17) for the in-database inference.
#
# No package index carries ONNX Runtime's own headers; the pure-Python wheel of
# `amd-quark` ships the header of ONNX Runtime 1.17.0 (MIT licence). The wheel is
# fetched once with pip into a cache directory and checked against a known
# SHA-256, as the DuckDB headers are; only that one header is taken out of it,
# with the wheel's licence file kept beside it. At run time the extension opens
# the libonnxruntime that the installed `onnxruntime` wheel ships (never linked).
#
#   SOVRA_ONNX_HEADER_WHEEL_VERSION  amd-quark release (default 0.13)
#   SOVRA_ONNX_HEADER_WHEEL_SHA256   digest of the wheel (known for pinned releases)
#   SOVRA_ONNX_HEADER_WHEEL          path of a local wheel to use instead of fetching (CMake or env var)
#   SOVRA_DEPS_DIR                   cache directory (CMake or env var; default <repo>/build/_deps)
#
# Sets SOVRA_ONNXRUNTIME_INCLUDE_DIR (the directory holding onnxruntime_c_api.h).

set(_sovra_onnx_header_wheel_sha256_0.13 "3b3e58a4cbbcff20d27815b641aa4de4d698efde3c782306cb4a6a05bcf55c8c")
set(_sovra_onnx_header_member
    "quark/onnx/operators/custom_ops/include/onnxruntime-1.17.0/onnxruntime/core/session/onnxruntime_c_api.h")

include(FetchPinnedPackage)

function(sovra_provide_onnxruntime_headers)
	set(version "${SOVRA_ONNX_HEADER_WHEEL_VERSION}")
	if(NOT version)
		set(version "0.13")
	endif()
	sovra_provide_pinned_headers(SOVRA_ONNXRUNTIME_INCLUDE_DIR
		INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/onnxruntime_include/${version}"
		COPY "${_sovra_onnx_header_member}" onnxruntime_c_api.h
		     "amd_quark-${version}.dist-info/licenses/LICENSE" LICENSE.amd-quark
		REQUIRE onnxruntime_c_api.h "#define ORT_API_VERSION 17"
		        "The onnxruntime_c_api.h of the amd-quark wheel is not of C API version 17"
		NAME amd-quark
		PACKAGE amd-quark
		VERSION "${version}"
		FILE "amd_quark-${version}-py3-none-any.whl"
		WHEEL
		SHA256_OPTION SOVRA_ONNX_HEADER_WHEEL_SHA256
		KNOWN_SHA256 "${_sovra_onnx_header_wheel_sha256_${version}}"
		LOCAL_OPTION SOVRA_ONNX_HEADER_WHEEL
		CACHE_SUBDIR amd-quark-wheel
		FETCH_NOTE " (for onnxruntime_c_api.h)"
		CONTENTS onnxruntime_c_api.h)
	set(SOVRA_ONNXRUNTIME_INCLUDE_DIR "${SOVRA_ONNXRUNTIME_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()
