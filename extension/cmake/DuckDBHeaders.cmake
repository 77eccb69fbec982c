# Provides duckdb.h and duckdb_extension.h of one DuckDB release, and how an
# extension built on them reaches DuckDB's C API.
#
# The headers come from the source distribution of the `duckdb` Python package
# of that release, fetched once with pip into a cache directory and checked
# against a known SHA-256. Nothing from it is committed.
#
#   SOVRA_DUCKDB_VERSION          main release (default: pyproject.toml's, see DuckDBReleases.cmake)
#   SOVRA_DUCKDB_EXTRA_VERSIONS   further releases the extensions are also built for (default: pyproject.toml's)
#   SOVRA_DUCKDB_SHA256           digest of the main release's sdist (known for pinned releases)
#   SOVRA_DUCKDB_SHA256_<release> digest of another release's sdist (known for pinned releases)
#   SOVRA_DUCKDB_SDIST            path of a local sdist of the main release to use instead of fetching (CMake or env var)
#   SOVRA_DUCKDB_SDIST_<release>  the same for another release (CMake variable)
#   SOVRA_DEPS_DIR                cache directory (CMake or env var; default <repo>/build/_deps)
#
# sovra_provide_duckdb_headers([<release>]) sets, for the main release when none is given:
#   SOVRA_DUCKDB_INCLUDE_DIR          the headers
#   SOVRA_DUCKDB_API_DEFINITIONS      compile definitions selecting the API surface
#   SOVRA_DUCKDB_ABI_TYPE             ABI type written into the extension footer
#   SOVRA_DUCKDB_API_VERSION          C API version written into the extension footer
#
# A release whose stable C API covers the release itself (the header's default
# API version is the release) gets the stable API: the extension loads into
# that release and every later one. An older release whose stable API stops
# short of what the extensions use gets its unstable API, tied to that exact
# release: DuckDB loads such a build only into the release it was built for.

set(_sovra_known_sha256_1.5.6 "166a91dbfacfc0c9f08cc76c0243cb6d3d4296bfab5bad72a3cfb63140a5b7c8")
set(_sovra_known_sha256_1.5.5 "72f33ee57ca7595b23957671a2cc7f7fe2be0ecc2d68f63abedcfcaa3a5c1238")

include(FetchPinnedPackage)

# The source distributions of the releases (all of them at once) whose headers are not in place yet
# and for which no local archive is named: sovra_provide_duckdb_headers then finds them in the cache.
function(sovra_prefetch_duckdb_sdists)
	find_package(Python3 REQUIRED COMPONENTS Interpreter)
	set(specs "")
	foreach(version ${ARGN})
		if(version STREQUAL SOVRA_DUCKDB_VERSION)
			set(local "${SOVRA_DUCKDB_SDIST}")
			if(NOT local AND DEFINED ENV{SOVRA_DUCKDB_SDIST})
				set(local "$ENV{SOVRA_DUCKDB_SDIST}")
			endif()
		else()
			set(local "${SOVRA_DUCKDB_SDIST_${version}}")
		endif()
		set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/duckdb_include/${version}")
		if(NOT local AND NOT (EXISTS "${include_dir}/duckdb.h" AND EXISTS "${include_dir}/duckdb_extension.h"))
			list(APPEND specs duckdb "${version}" duckdb-sdist "duckdb-${version}.tar.gz")
		endif()
	endforeach()
	sovra_prefetch_source_distributions(${specs})
endfunction()

function(sovra_provide_duckdb_headers)
	if(ARGC GREATER 0)
		set(version "${ARGV0}")
	else()
		set(version "${SOVRA_DUCKDB_VERSION}")
	endif()
	if(version STREQUAL SOVRA_DUCKDB_VERSION)
		set(sha_option SOVRA_DUCKDB_SHA256)
		set(local_option SOVRA_DUCKDB_SDIST)
	else()
		set(sha_option "SOVRA_DUCKDB_SHA256_${version}")
		set(local_option "SOVRA_DUCKDB_SDIST_${version}")
	endif()
	set(member_dir "duckdb-${version}/external/duckdb/src/include")
	set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/duckdb_include/${version}")
	sovra_provide_pinned_headers(include_dir
		INCLUDE_DIR "${include_dir}"
		COPY "${member_dir}/duckdb.h" duckdb.h "${member_dir}/duckdb_extension.h" duckdb_extension.h
		NAME DuckDB
		PACKAGE duckdb
		VERSION "${version}"
		FILE "duckdb-${version}.tar.gz"
		SHA256_OPTION "${sha_option}"
		KNOWN_SHA256 "${_sovra_known_sha256_${version}}"
		LOCAL_OPTION "${local_option}"
		CACHE_SUBDIR duckdb-sdist
		CONTENTS "the DuckDB headers")

	# The stable API version the header targets when the extension names none.
	file(STRINGS "${include_dir}/duckdb_extension.h" default_lines
	     REGEX "^#define DUCKDB_EXTENSION_API_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
	set(stable "")
	foreach(part MAJOR MINOR PATCH)
		foreach(line ${default_lines})
			if(line MATCHES "^#define DUCKDB_EXTENSION_API_VERSION_${part} ([0-9]+)")
				list(APPEND stable "${CMAKE_MATCH_1}")
				break()
			endif()
		endforeach()
	endforeach()
	list(JOIN stable "." stable)
	if(NOT stable MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
		message(FATAL_ERROR "Could not read the default C API version from ${include_dir}/duckdb_extension.h.")
	endif()
	if(stable VERSION_EQUAL version)
		set(definitions "")
		set(abi_type C_STRUCT)
	else()
		# Older headers name the unstable surface with a string, newer ones with a bare token.
		set(definitions "DUCKDB_EXTENSION_API_VERSION_UNSTABLE=v${version}"
		                "DUCKDB_EXTENSION_API_UNSTABLE_VERSION=\"v${version}\"")
		set(abi_type C_STRUCT_UNSTABLE)
		message(STATUS "DuckDB ${version}: its stable C API is v${stable}; building on its unstable API (loads into DuckDB ${version} only)")
	endif()
	set(SOVRA_DUCKDB_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
	set(SOVRA_DUCKDB_API_DEFINITIONS "${definitions}" PARENT_SCOPE)
	set(SOVRA_DUCKDB_ABI_TYPE "${abi_type}" PARENT_SCOPE)
	set(SOVRA_DUCKDB_API_VERSION "v${version}" PARENT_SCOPE)
endfunction()
