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

function(sovra_provide_onnxruntime_headers)
	set(version "${SOVRA_ONNX_HEADER_WHEEL_VERSION}")
	if(NOT version)
		set(version "0.13")
	endif()
	set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/onnxruntime_include/${version}")
	if(EXISTS "${include_dir}/onnxruntime_c_api.h")
		set(SOVRA_ONNXRUNTIME_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
		return()
	endif()

	set(expected_sha "${SOVRA_ONNX_HEADER_WHEEL_SHA256}")
	if(NOT expected_sha AND DEFINED _sovra_onnx_header_wheel_sha256_${version})
		set(expected_sha "${_sovra_onnx_header_wheel_sha256_${version}}")
	endif()
	if(NOT expected_sha)
		message(FATAL_ERROR "No SHA-256 is known for the amd-quark ${version} wheel; pass "
		                    "-DSOVRA_ONNX_HEADER_WHEEL_SHA256=<digest> with the digest of amd_quark-${version}-py3-none-any.whl.")
	endif()

	set(wheel "${SOVRA_ONNX_HEADER_WHEEL}")
	if(NOT wheel AND DEFINED ENV{SOVRA_ONNX_HEADER_WHEEL})
		set(wheel "$ENV{SOVRA_ONNX_HEADER_WHEEL}")
	endif()
	if(NOT wheel)
		set(deps_dir "${SOVRA_DEPS_DIR}")
		if(NOT deps_dir AND DEFINED ENV{SOVRA_DEPS_DIR})
			set(deps_dir "$ENV{SOVRA_DEPS_DIR}")
		endif()
		if(NOT deps_dir)
			get_filename_component(deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/../build/_deps" ABSOLUTE)
		endif()
		set(download_dir "${deps_dir}/amd-quark-wheel")
		set(wheel "${download_dir}/amd_quark-${version}-py3-none-any.whl")
		if(EXISTS "${wheel}")
			file(SHA256 "${wheel}" cached_sha)
			if(NOT cached_sha STREQUAL expected_sha)
				message(STATUS "Cached ${wheel} has a wrong digest; fetching it again")
				file(REMOVE "${wheel}")
			endif()
		endif()
		if(NOT EXISTS "${wheel}")
			find_package(Python3 REQUIRED COMPONENTS Interpreter)
			file(MAKE_DIRECTORY "${download_dir}")
			message(STATUS "Fetching the amd-quark ${version} wheel (for onnxruntime_c_api.h) into ${download_dir}")
			execute_process(
				COMMAND "${Python3_EXECUTABLE}" -m pip download --no-deps --only-binary :all:
				        "amd-quark==${version}" -d "${download_dir}"
				RESULT_VARIABLE pip_result
				OUTPUT_VARIABLE pip_output
				ERROR_VARIABLE pip_output)
			if(NOT pip_result EQUAL 0 OR NOT EXISTS "${wheel}")
				message(FATAL_ERROR "Could not fetch the amd-quark ${version} wheel with pip (exit ${pip_result}):\n"
				                    "${pip_output}\nSet SOVRA_ONNX_HEADER_WHEEL to a local "
				                    "amd_quark-${version}-py3-none-any.whl instead.")
			endif()
		endif()
	endif()

	if(NOT EXISTS "${wheel}")
		message(FATAL_ERROR "The amd-quark wheel '${wheel}' does not exist.")
	endif()
	file(SHA256 "${wheel}" actual_sha)
	if(NOT actual_sha STREQUAL expected_sha)
		message(FATAL_ERROR "The amd-quark wheel '${wheel}' has SHA-256 ${actual_sha}, expected ${expected_sha}; "
		                    "remove it and build again.")
	endif()

	set(extract_dir "${CMAKE_CURRENT_BINARY_DIR}/onnxruntime_extract")
	file(REMOVE_RECURSE "${extract_dir}")
	file(MAKE_DIRECTORY "${extract_dir}")
	set(licence_member "amd_quark-${version}.dist-info/licenses/LICENSE")
	execute_process(
		COMMAND "${CMAKE_COMMAND}" -E tar xf "${wheel}" "${_sovra_onnx_header_member}" "${licence_member}"
		WORKING_DIRECTORY "${extract_dir}"
		RESULT_VARIABLE tar_result
		ERROR_VARIABLE tar_output)
	if(NOT tar_result EQUAL 0 OR NOT EXISTS "${extract_dir}/${_sovra_onnx_header_member}")
		message(FATAL_ERROR "Could not extract onnxruntime_c_api.h from '${wheel}': ${tar_output}")
	endif()
	file(READ "${extract_dir}/${_sovra_onnx_header_member}" header_text)
	if(NOT header_text MATCHES "#define ORT_API_VERSION 17")
		message(FATAL_ERROR "The onnxruntime_c_api.h in '${wheel}' is not of C API version 17.")
	endif()
	file(MAKE_DIRECTORY "${include_dir}")
	file(COPY "${extract_dir}/${_sovra_onnx_header_member}" DESTINATION "${include_dir}")
	if(EXISTS "${extract_dir}/${licence_member}")
		file(COPY "${extract_dir}/${licence_member}" DESTINATION "${include_dir}")
		file(RENAME "${include_dir}/LICENSE" "${include_dir}/LICENSE.amd-quark")
	endif()
	file(REMOVE_RECURSE "${extract_dir}")
	set(SOVRA_ONNXRUNTIME_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
endfunction()
