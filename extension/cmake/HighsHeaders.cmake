# Provides highs_c_api.h (with the headers it includes) of the pinned HiGHS release.
#
# The headers come from the wheel of `highsbox`, HiGHS's binary distribution on
# the package index, of that release: fetched once with pip into a cache
# directory and checked against a known SHA-256, as the DuckDB headers are. At
# run time the extension opens the libhighs that the installed `highsbox`
# package ships (the package declares it as a dependency), so whichever
# `highspy` a user has (or none) plays no part.
#
#   SOVRA_HIGHSBOX_VERSION  release (default 1.15.1)
#   SOVRA_HIGHSBOX_SHA256   digest of the wheel (known for pinned releases)
#   SOVRA_HIGHSBOX_WHEEL    path of a local wheel to use instead of fetching (CMake or env var)
#   SOVRA_DEPS_DIR          cache directory (CMake or env var; default <repo>/build/_deps)
#
# Sets SOVRA_HIGHS_INCLUDE_DIR.

set(_sovra_highsbox_sha256_1.15.1 "17f30d23ef37488467732b45f141146f7c287826a576b4514ae39a8cc4068b28")

include(FetchPinnedPackage)

function(sovra_provide_highs_headers)
	set(version "${SOVRA_HIGHSBOX_VERSION}")
	set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/highs_include/highsbox-${version}")
	set(copies "")
	# HConfig.h is the release's own: it says whether HighsInt is 64-bit
	# (HIGHSINT64), which the extension checks again against the library it opens.
	foreach(member interfaces/highs_c_api.h lp_data/HighsCallbackStruct.h util/HighsInt.h HConfig.h)
		list(APPEND copies "highsbox-${version}.data/purelib/highsbox/highs_dist/include/highs/${member}" "${member}")
	endforeach()
	sovra_provide_pinned_headers(SOVRA_HIGHS_INCLUDE_DIR WHEEL
		INCLUDE_DIR "${include_dir}"
		COPY ${copies}
		REQUIRE HConfig.h "HIGHS_VERSION_MINOR" "The HiGHS configuration header of the highsbox wheel names no release"
		NAME highsbox
		PACKAGE highsbox
		VERSION "${version}"
		FILE "highsbox-${version}-py3-none-manylinux2014_x86_64.whl"
		SHA256_OPTION SOVRA_HIGHSBOX_SHA256
		KNOWN_SHA256 "${_sovra_highsbox_sha256_${version}}"
		LOCAL_OPTION SOVRA_HIGHSBOX_WHEEL
		CACHE_SUBDIR highsbox-wheel
		CONTENTS "the HiGHS headers")
	set(SOVRA_HIGHS_INCLUDE_DIR "${SOVRA_HIGHS_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()
