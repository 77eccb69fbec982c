# Fetches one pinned release of a package from the package index, checks it
# against a known SHA-256 and extracts some of its files. The header modules
# (DuckDBHeaders, HighsHeaders, OnnxRuntimeHeaders, tabfm's LightGBMHeaders)
# are built on it.
#
#   sovra_fetch_pinned_package(<prefix>
#       NAME <name>               the package as messages name it (DuckDB, highspy, ...)
#       PACKAGE <requirement>     the package's name on the index (pip download <requirement>==<version>)
#       VERSION <release>
#       FILE <file name>          the archive pip saves (duckdb-1.5.6.tar.gz)
#       [WHEEL]                   fetch the wheel instead of the source distribution
#       SHA256_OPTION <variable>  CMake variable that may give the digest
#       KNOWN_SHA256 <digest>     digest known for the pinned release (empty when unknown)
#       LOCAL_OPTION <variable>   CMake or environment variable naming a local archive to use instead
#       CACHE_SUBDIR <directory>  where the archive is kept under the cache directory
#       [FETCH_NOTE <text>]       added to the "Fetching ..." status line
#       CONTENTS <text>           what MEMBERS are, for the error message when extraction fails
#       MEMBERS <path>...)        files to extract, as paths inside the archive
#
# The cache directory is SOVRA_DEPS_DIR (CMake or env var; default <repo>/build/_deps).
# A cached archive with a wrong digest is fetched again; a fetched or local
# archive with a wrong digest fails the configure. The members are extracted
# into a fresh <prefix>_DIR (below the current binary directory; the caller
# copies what it needs and removes it), and <prefix>_ARCHIVE is the archive
# they came from.

include_guard(GLOBAL)

function(sovra_fetch_pinned_package prefix)
	cmake_parse_arguments(PARSE_ARGV 1 arg "WHEEL"
		"NAME;PACKAGE;VERSION;FILE;SHA256_OPTION;KNOWN_SHA256;LOCAL_OPTION;CACHE_SUBDIR;FETCH_NOTE;CONTENTS"
		"MEMBERS")
	foreach(required NAME PACKAGE VERSION FILE SHA256_OPTION LOCAL_OPTION CACHE_SUBDIR CONTENTS MEMBERS)
		if(NOT arg_${required})
			message(FATAL_ERROR "sovra_fetch_pinned_package(${prefix}): ${required} is missing.")
		endif()
	endforeach()
	if(arg_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "sovra_fetch_pinned_package(${prefix}): unknown arguments ${arg_UNPARSED_ARGUMENTS}.")
	endif()
	set(version "${arg_VERSION}")
	if(arg_WHEEL)
		set(kind "wheel")
		set(pip_format_options --only-binary :all:)
	else()
		set(kind "source distribution")
		set(pip_format_options --no-binary "${arg_PACKAGE}")
	endif()

	set(expected_sha "${${arg_SHA256_OPTION}}")
	if(NOT expected_sha)
		set(expected_sha "${arg_KNOWN_SHA256}")
	endif()
	if(NOT expected_sha)
		message(FATAL_ERROR "No SHA-256 is known for the ${arg_NAME} ${version} ${kind}; "
		                    "pass -D${arg_SHA256_OPTION}=<digest> with the digest of ${arg_FILE}.")
	endif()

	set(archive "${${arg_LOCAL_OPTION}}")
	if(NOT archive AND DEFINED ENV{${arg_LOCAL_OPTION}})
		set(archive "$ENV{${arg_LOCAL_OPTION}}")
	endif()
	if(NOT archive)
		set(deps_dir "${SOVRA_DEPS_DIR}")
		if(NOT deps_dir AND DEFINED ENV{SOVRA_DEPS_DIR})
			set(deps_dir "$ENV{SOVRA_DEPS_DIR}")
		endif()
		if(NOT deps_dir)
			get_filename_component(deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/../build/_deps" ABSOLUTE)
		endif()
		set(download_dir "${deps_dir}/${arg_CACHE_SUBDIR}")
		set(archive "${download_dir}/${arg_FILE}")
		if(EXISTS "${archive}")
			file(SHA256 "${archive}" cached_sha)
			if(NOT cached_sha STREQUAL expected_sha)
				message(STATUS "Cached ${archive} has a wrong digest; fetching it again")
				file(REMOVE "${archive}")
			endif()
		endif()
		if(NOT EXISTS "${archive}")
			find_package(Python3 REQUIRED COMPONENTS Interpreter)
			file(MAKE_DIRECTORY "${download_dir}")
			message(STATUS "Fetching the ${arg_NAME} ${version} ${kind}${arg_FETCH_NOTE} into ${download_dir}")
			execute_process(
				COMMAND "${Python3_EXECUTABLE}" -m pip download --no-deps ${pip_format_options}
				        "${arg_PACKAGE}==${version}" -d "${download_dir}"
				RESULT_VARIABLE pip_result
				OUTPUT_VARIABLE pip_output
				ERROR_VARIABLE pip_output)
			if(NOT pip_result EQUAL 0 OR NOT EXISTS "${archive}")
				message(FATAL_ERROR "Could not fetch the ${arg_NAME} ${version} ${kind} with pip "
				                    "(exit ${pip_result}):\n${pip_output}\n"
				                    "Set ${arg_LOCAL_OPTION} to a local ${arg_FILE} instead.")
			endif()
		endif()
	endif()

	if(NOT EXISTS "${archive}")
		message(FATAL_ERROR "The ${arg_NAME} ${kind} '${archive}' does not exist.")
	endif()
	file(SHA256 "${archive}" actual_sha)
	if(NOT actual_sha STREQUAL expected_sha)
		message(FATAL_ERROR "The ${arg_NAME} ${kind} '${archive}' has SHA-256 ${actual_sha}, "
		                    "expected ${expected_sha}; remove it and build again.")
	endif()

	set(extract_dir "${CMAKE_CURRENT_BINARY_DIR}/${arg_PACKAGE}_extract")
	file(REMOVE_RECURSE "${extract_dir}")
	file(MAKE_DIRECTORY "${extract_dir}")
	execute_process(
		COMMAND "${CMAKE_COMMAND}" -E tar xf "${archive}" ${arg_MEMBERS}
		WORKING_DIRECTORY "${extract_dir}"
		RESULT_VARIABLE tar_result
		ERROR_VARIABLE tar_output)
	set(missing "")
	foreach(member ${arg_MEMBERS})
		if(NOT EXISTS "${extract_dir}/${member}")
			list(APPEND missing "${member}")
		endif()
	endforeach()
	if(NOT tar_result EQUAL 0 OR missing)
		file(REMOVE_RECURSE "${extract_dir}")
		message(FATAL_ERROR "Could not extract ${arg_CONTENTS} from '${archive}': ${tar_output}")
	endif()
	set(${prefix}_DIR "${extract_dir}" PARENT_SCOPE)
	set(${prefix}_ARCHIVE "${archive}" PARENT_SCOPE)
endfunction()
