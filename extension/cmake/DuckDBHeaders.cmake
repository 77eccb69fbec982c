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

include(FetchPinnedPackage)

function(sovra_provide_duckdb_headers)
	set(version "${SOVRA_DUCKDB_VERSION}")
	set(member_dir "duckdb-${version}/external/duckdb/src/include")
	sovra_provide_pinned_headers(SOVRA_DUCKDB_INCLUDE_DIR
		INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/duckdb_include/${version}"
		COPY "${member_dir}/duckdb.h" duckdb.h "${member_dir}/duckdb_extension.h" duckdb_extension.h
		NAME DuckDB
		PACKAGE duckdb
		VERSION "${version}"
		FILE "duckdb-${version}.tar.gz"
		SHA256_OPTION SOVRA_DUCKDB_SHA256
		KNOWN_SHA256 "${_sovra_known_sha256_${version}}"
		LOCAL_OPTION SOVRA_DUCKDB_SDIST
		CACHE_SUBDIR duckdb-sdist
		CONTENTS "the DuckDB headers")
	set(SOVRA_DUCKDB_INCLUDE_DIR "${SOVRA_DUCKDB_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()
