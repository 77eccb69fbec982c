# The DuckDB releases the extensions are built for, read from the package's
# pyproject.toml ([tool.scikit-build.cmake.define]), where they are stated
# once beside the package's duckdb requirement. A standalone build of
# extension/ or tabfm/ takes the same releases as the package build.
#
#   sovra_duckdb_releases(<repo root>)  sets the cache entries SOVRA_DUCKDB_VERSION and
#                                       SOVRA_DUCKDB_EXTRA_VERSIONS when not set already

include_guard(GLOBAL)

function(sovra_duckdb_releases repo_root)
	set(pyproject "${repo_root}/pyproject.toml")
	if(NOT EXISTS "${pyproject}")
		message(FATAL_ERROR "${pyproject} is missing: it names the DuckDB releases the extensions are built for.")
	endif()
	file(STRINGS "${pyproject}" lines REGEX "^SOVRA_DUCKDB_(VERSION|EXTRA_VERSIONS) *= *\"")
	set(main "")
	set(extra "")
	foreach(line ${lines})
		if(line MATCHES "^SOVRA_DUCKDB_VERSION *= *\"([^\"]+)\"")
			set(main "${CMAKE_MATCH_1}")
		elseif(line MATCHES "^SOVRA_DUCKDB_EXTRA_VERSIONS *= *\"([^\"]*)\"")
			set(extra "${CMAKE_MATCH_1}")
		endif()
	endforeach()
	if(NOT main)
		message(FATAL_ERROR "${pyproject} names no SOVRA_DUCKDB_VERSION under [tool.scikit-build.cmake.define].")
	endif()
	string(REPLACE "," ";" extra "${extra}")
	set(SOVRA_DUCKDB_VERSION "${main}" CACHE STRING "DuckDB release whose C extension API the extensions target")
	set(SOVRA_DUCKDB_EXTRA_VERSIONS "${extra}" CACHE STRING "Further DuckDB releases the extensions are also built for (a list)")
endfunction()
