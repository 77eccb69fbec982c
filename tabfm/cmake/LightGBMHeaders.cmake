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

# The shared fetch lives beside sovra's header modules (extension/cmake, on CMAKE_MODULE_PATH).
include(FetchPinnedPackage)

function(tabfm_provide_lightgbm_headers)
	set(version "${TABFM_LIGHTGBM_VERSION}")
	set(copies "")
	foreach(member c_api.h export.h arrow.h)
		list(APPEND copies "lightgbm-${version}/include/LightGBM/${member}" "LightGBM/${member}")
	endforeach()
	sovra_provide_pinned_headers(TABFM_LIGHTGBM_INCLUDE_DIR
		INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/lightgbm_include/${version}"
		COPY ${copies}
		NAME lightgbm
		PACKAGE lightgbm
		VERSION "${version}"
		FILE "lightgbm-${version}.tar.gz"
		SHA256_OPTION TABFM_LIGHTGBM_SHA256
		KNOWN_SHA256 "${_tabfm_lightgbm_sha256_${version}}"
		LOCAL_OPTION TABFM_LIGHTGBM_SDIST
		CACHE_SUBDIR lightgbm-sdist
		CONTENTS "the LightGBM headers")
	set(TABFM_LIGHTGBM_INCLUDE_DIR "${TABFM_LIGHTGBM_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()
