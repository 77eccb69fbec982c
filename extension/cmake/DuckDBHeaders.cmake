# Provides duckdb.h and duckdb_extension.h of the pinned DuckDB release.
#
# The headers come from the source distribution of the `duckdb` Python package
# of that release, fetched once with pip into a cache directory and checked
# against a known SHA-256. Nothing from it is committed.
#
#   SOVRA_DUCKDB_VERSION  release (default 1.5.6)
#   SOVRA_DUCKDB_SHA256   digest of the sdist (known for pinned releases)
#   SOVRA_DUCKDB_SDIST    path of a local sdist to use instead of fetching (CMake or env var)
#   SOVRA_DEPS_DIR        cache directory (CMake or env var; default <repo>/build/_deps)
#
# Sets SOVRA_DUCKDB_INCLUDE_DIR.

set(_sovra_known_sha256_1.5.6 "166a91dbfacfc0c9f08cc76c0243cb6d3d4296bfab5bad72a3cfb63140a5b7c8")

function(sovra_provide_duckdb_headers)
	set(version "${SOVRA_DUCKDB_VERSION}")
	set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/duckdb_include/${version}")
	if(EXISTS "${include_dir}/duckdb.h" AND EXISTS "${include_dir}/duckdb_extension.h")
		set(SOVRA_DUCKDB_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
		return()
	endif()

	set(expected_sha "${SOVRA_DUCKDB_SHA256}")
	if(NOT expected_sha AND DEFINED _sovra_known_sha256_${version})
		set(expected_sha "${_sovra_known_sha256_${version}}")
	endif()
	if(NOT expected_sha)
		message(FATAL_ERROR "No SHA-256 is known for the DuckDB ${version} source distribution; "
		                    "pass -DSOVRA_DUCKDB_SHA256=<digest> with the digest of duckdb-${version}.tar.gz.")
	endif()

	set(sdist "${SOVRA_DUCKDB_SDIST}")
	if(NOT sdist AND DEFINED ENV{SOVRA_DUCKDB_SDIST})
		set(sdist "$ENV{SOVRA_DUCKDB_SDIST}")
	endif()
	if(NOT sdist)
		set(deps_dir "${SOVRA_DEPS_DIR}")
		if(NOT deps_dir AND DEFINED ENV{SOVRA_DEPS_DIR})
			set(deps_dir "$ENV{SOVRA_DEPS_DIR}")
		endif()
		if(NOT deps_dir)
			get_filename_component(deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/../build/_deps" ABSOLUTE)
		endif()
		set(download_dir "${deps_dir}/duckdb-sdist")
		set(sdist "${download_dir}/duckdb-${version}.tar.gz")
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
			message(STATUS "Fetching the DuckDB ${version} source distribution into ${download_dir}")
			execute_process(
				COMMAND "${Python3_EXECUTABLE}" -m pip download --no-deps --no-binary duckdb
				        "duckdb==${version}" -d "${download_dir}"
				RESULT_VARIABLE pip_result
				OUTPUT_VARIABLE pip_output
				ERROR_VARIABLE pip_output)
			if(NOT pip_result EQUAL 0 OR NOT EXISTS "${sdist}")
				message(FATAL_ERROR "Could not fetch the DuckDB ${version} source distribution with pip "
				                    "(exit ${pip_result}):\n${pip_output}\n"
				                    "Set SOVRA_DUCKDB_SDIST to a local duckdb-${version}.tar.gz instead.")
			endif()
		endif()
	endif()

	if(NOT EXISTS "${sdist}")
		message(FATAL_ERROR "The DuckDB source distribution '${sdist}' does not exist.")
	endif()
	file(SHA256 "${sdist}" actual_sha)
	if(NOT actual_sha STREQUAL expected_sha)
		message(FATAL_ERROR "The DuckDB source distribution '${sdist}' has SHA-256 ${actual_sha}, "
		                    "expected ${expected_sha}; remove it and build again.")
	endif()

	set(extract_dir "${CMAKE_CURRENT_BINARY_DIR}/duckdb_extract")
	file(REMOVE_RECURSE "${extract_dir}")
	file(MAKE_DIRECTORY "${extract_dir}")
	set(member_dir "duckdb-${version}/external/duckdb/src/include")
	execute_process(
		COMMAND "${CMAKE_COMMAND}" -E tar xzf "${sdist}" "${member_dir}/duckdb.h" "${member_dir}/duckdb_extension.h"
		WORKING_DIRECTORY "${extract_dir}"
		RESULT_VARIABLE tar_result
		ERROR_VARIABLE tar_output)
	if(NOT tar_result EQUAL 0 OR NOT EXISTS "${extract_dir}/${member_dir}/duckdb_extension.h")
		message(FATAL_ERROR "Could not extract the DuckDB headers from '${sdist}': ${tar_output}")
	endif()
	file(MAKE_DIRECTORY "${include_dir}")
	file(COPY "${extract_dir}/${member_dir}/duckdb.h" "${extract_dir}/${member_dir}/duckdb_extension.h"
	     DESTINATION "${include_dir}")
	file(REMOVE_RECURSE "${extract_dir}")
	set(SOVRA_DUCKDB_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
endfunction()
