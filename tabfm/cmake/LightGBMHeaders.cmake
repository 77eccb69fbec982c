# Provides LightGBM's C API header (LightGBM/c_api.h with export.h and arrow.h)
# of the pinned release.
#
# The headers come from the source distribution of the `lightgbm` Python
# package of that release, fetched once with pip into a cache directory and
# checked against a known SHA-256, as DuckDB's headers are. At run time the
# extension opens the lib_lightgbm that the installed `lightgbm` wheel ships.
#
#   TABFM_LIGHTGBM_VERSION  release (default 4.7.0)
#   TABFM_LIGHTGBM_SHA256   digest of the sdist (known for pinned releases)
#   TABFM_LIGHTGBM_SDIST    path of a local sdist to use instead of fetching (CMake or env var)
#   SOVRA_DEPS_DIR          cache directory (CMake or env var; default <repo>/build/_deps)
#
# Sets TABFM_LIGHTGBM_INCLUDE_DIR.

set(_tabfm_lightgbm_sha256_4.7.0 "f8e20f682c9aabd000bcf4a7ed8aa6f473c1adfecccae34ec24e823d156f4af0")

function(tabfm_provide_lightgbm_headers)
	set(version "${TABFM_LIGHTGBM_VERSION}")
	set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/lightgbm_include/${version}")
	set(members c_api.h export.h arrow.h)
	if(EXISTS "${include_dir}/LightGBM/c_api.h" AND EXISTS "${include_dir}/LightGBM/arrow.h")
		set(TABFM_LIGHTGBM_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
		return()
	endif()

	set(expected_sha "${TABFM_LIGHTGBM_SHA256}")
	if(NOT expected_sha AND DEFINED _tabfm_lightgbm_sha256_${version})
		set(expected_sha "${_tabfm_lightgbm_sha256_${version}}")
	endif()
	if(NOT expected_sha)
		message(FATAL_ERROR "No SHA-256 is known for the lightgbm ${version} source distribution; "
		                    "pass -DTABFM_LIGHTGBM_SHA256=<digest> with the digest of lightgbm-${version}.tar.gz.")
	endif()

	set(sdist "${TABFM_LIGHTGBM_SDIST}")
	if(NOT sdist AND DEFINED ENV{TABFM_LIGHTGBM_SDIST})
		set(sdist "$ENV{TABFM_LIGHTGBM_SDIST}")
	endif()
	if(NOT sdist)
		set(deps_dir "${SOVRA_DEPS_DIR}")
		if(NOT deps_dir AND DEFINED ENV{SOVRA_DEPS_DIR})
			set(deps_dir "$ENV{SOVRA_DEPS_DIR}")
		endif()
		if(NOT deps_dir)
			get_filename_component(deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/../build/_deps" ABSOLUTE)
		endif()
		set(download_dir "${deps_dir}/lightgbm-sdist")
		set(sdist "${download_dir}/lightgbm-${version}.tar.gz")
		if(EXISTS "${sdist}")
			file(SHA256 "${sdist}" cached_sha)
			if(NOT cached_sha STREQUAL expected_sha)
				message(STATUS "Cached ${sdist} has a wrong digest; fetching it again")
				file(REMOVE "${sdist}")
			endif()
		endif()
		if(NOT EXISTS "${sdist}")
			find_package(Python3 REQUIRED COMPONENTS Interpreter)
			file(MAKE_DIRECTORY "${download_dir}")
			message(STATUS "Fetching the lightgbm ${version} source distribution into ${download_dir}")
			execute_process(
				COMMAND "${Python3_EXECUTABLE}" -m pip download --no-deps --no-binary lightgbm
				        "lightgbm==${version}" -d "${download_dir}"
				RESULT_VARIABLE pip_result
				OUTPUT_VARIABLE pip_output
				ERROR_VARIABLE pip_output)
			if(NOT EXISTS "${sdist}")
				message(FATAL_ERROR "Could not fetch the lightgbm ${version} source distribution with pip "
				                    "(exit ${pip_result}):\n${pip_output}\n"
				                    "Set TABFM_LIGHTGBM_SDIST to a local lightgbm-${version}.tar.gz instead.")
			endif()
		endif()
	endif()

	if(NOT EXISTS "${sdist}")
		message(FATAL_ERROR "The lightgbm source distribution '${sdist}' does not exist.")
	endif()
	file(SHA256 "${sdist}" actual_sha)
	if(NOT actual_sha STREQUAL expected_sha)
		message(FATAL_ERROR "The lightgbm source distribution '${sdist}' has SHA-256 ${actual_sha}, "
		                    "expected ${expected_sha}; remove it and build again.")
	endif()

	set(extract_dir "${CMAKE_CURRENT_BINARY_DIR}/lightgbm_extract")
	file(REMOVE_RECURSE "${extract_dir}")
	file(MAKE_DIRECTORY "${extract_dir}")
	set(member_dir "lightgbm-${version}/include/LightGBM")
	set(member_paths "")
	foreach(member ${members})
		list(APPEND member_paths "${member_dir}/${member}")
	endforeach()
	execute_process(
		COMMAND "${CMAKE_COMMAND}" -E tar xzf "${sdist}" ${member_paths}
		WORKING_DIRECTORY "${extract_dir}"
		RESULT_VARIABLE tar_result
		ERROR_VARIABLE tar_output)
	if(NOT tar_result EQUAL 0 OR NOT EXISTS "${extract_dir}/${member_dir}/c_api.h")
		message(FATAL_ERROR "Could not extract the LightGBM headers from '${sdist}': ${tar_output}")
	endif()
	file(MAKE_DIRECTORY "${include_dir}/LightGBM")
	foreach(member ${members})
		file(COPY "${extract_dir}/${member_dir}/${member}" DESTINATION "${include_dir}/LightGBM")
	endforeach()
	file(REMOVE_RECURSE "${extract_dir}")
	set(TABFM_LIGHTGBM_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
endfunction()
