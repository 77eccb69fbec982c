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

# Provides a set of headers taken out of one pinned package. When every COPY
# destination already exists under INCLUDE_DIR nothing is fetched; otherwise
# the package is fetched and checked with sovra_fetch_pinned_package (same
# keywords, MEMBERS left out) and each member copied to its destination. Sets
# <out_var> to INCLUDE_DIR in the caller's scope.
#
#   sovra_provide_pinned_headers(<out_var>
#       INCLUDE_DIR <directory>
#       COPY <member> <destination> [<member> <destination>...]
#                                 a path inside the archive and where it goes below INCLUDE_DIR
#       [REQUIRE <destination> <regex> <message>]
#                                 a copied file must contain <regex>, else the configure fails
#                                 with <message> (the archive's path is appended)
#       NAME ... PACKAGE ... VERSION ... FILE ... [WHEEL] SHA256_OPTION ... KNOWN_SHA256 ...
#       LOCAL_OPTION ... CACHE_SUBDIR ... [FETCH_NOTE ...] CONTENTS ...)
function(sovra_provide_pinned_headers out_var)
	cmake_parse_arguments(PARSE_ARGV 1 arg "WHEEL"
		"INCLUDE_DIR;NAME;PACKAGE;VERSION;FILE;SHA256_OPTION;KNOWN_SHA256;LOCAL_OPTION;CACHE_SUBDIR;FETCH_NOTE;CONTENTS"
		"COPY;REQUIRE")
	list(LENGTH arg_COPY copy_length)
	math(EXPR copy_odd "${copy_length} % 2")
	if(copy_length EQUAL 0 OR copy_odd)
		message(FATAL_ERROR "sovra_provide_pinned_headers(${out_var}): COPY takes pairs of <member> <destination>.")
	endif()
	if(arg_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "sovra_provide_pinned_headers(${out_var}): unknown arguments ${arg_UNPARSED_ARGUMENTS}.")
	endif()

	set(members "")
	set(destinations "")
	set(complete TRUE)
	math(EXPR last "${copy_length} - 1")
	foreach(index RANGE 0 ${last} 2)
		math(EXPR next "${index} + 1")
		list(GET arg_COPY ${index} member)
		list(GET arg_COPY ${next} destination)
		list(APPEND members "${member}")
		list(APPEND destinations "${destination}")
		if(NOT EXISTS "${arg_INCLUDE_DIR}/${destination}")
			set(complete FALSE)
		endif()
	endforeach()
	if(complete)
		set(${out_var} "${arg_INCLUDE_DIR}" PARENT_SCOPE)
		return()
	endif()

	set(optional "")
	if(arg_WHEEL)
		list(APPEND optional WHEEL)
	endif()
	if(arg_FETCH_NOTE)
		list(APPEND optional FETCH_NOTE "${arg_FETCH_NOTE}")
	endif()
	sovra_fetch_pinned_package(pinned ${optional}
		NAME "${arg_NAME}"
		PACKAGE "${arg_PACKAGE}"
		VERSION "${arg_VERSION}"
		FILE "${arg_FILE}"
		SHA256_OPTION "${arg_SHA256_OPTION}"
		KNOWN_SHA256 "${arg_KNOWN_SHA256}"
		LOCAL_OPTION "${arg_LOCAL_OPTION}"
		CACHE_SUBDIR "${arg_CACHE_SUBDIR}"
		CONTENTS "${arg_CONTENTS}"
		MEMBERS ${members})

	list(LENGTH arg_REQUIRE require_length)
	if(require_length GREATER 0)
		math(EXPR last_require "${require_length} - 1")
		foreach(index RANGE 0 ${last_require} 3)
			math(EXPR regex_index "${index} + 1")
			math(EXPR message_index "${index} + 2")
			list(GET arg_REQUIRE ${index} required_destination)
			list(GET arg_REQUIRE ${regex_index} required_regex)
			list(GET arg_REQUIRE ${message_index} required_message)
			list(FIND destinations "${required_destination}" position)
			list(GET members ${position} required_member)
			file(READ "${pinned_DIR}/${required_member}" required_text)
			if(NOT required_text MATCHES "${required_regex}")
				file(REMOVE_RECURSE "${pinned_DIR}")
				message(FATAL_ERROR "${required_message} ('${pinned_ARCHIVE}')")
			endif()
		endforeach()
	endif()

	foreach(member destination IN ZIP_LISTS members destinations)
		get_filename_component(destination_dir "${arg_INCLUDE_DIR}/${destination}" DIRECTORY)
		file(MAKE_DIRECTORY "${destination_dir}")
		file(COPY_FILE "${pinned_DIR}/${member}" "${arg_INCLUDE_DIR}/${destination}")
	endforeach()
	file(REMOVE_RECURSE "${pinned_DIR}")
	set(${out_var} "${arg_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()

# Downloads several pinned source distributions side by side into the cache directory, where
# sovra_fetch_pinned_package then finds them (and checks each one's digest as ever). pip prepares
# the metadata of every source distribution it downloads, in a build environment of its own (some
# 20 s of CPU each): one after the other they held a fresh configure up, run together they overlap.
# An archive already in the cache is left alone; one that does not arrive is fetched again, one at
# a time and with pip's message on failure, by sovra_fetch_pinned_package.
#
#   sovra_prefetch_source_distributions(<package> <version> <cache subdir> <file> [...])
function(sovra_prefetch_source_distributions)
	set(deps_dir "${SOVRA_DEPS_DIR}")
	if(NOT deps_dir AND DEFINED ENV{SOVRA_DEPS_DIR})
		set(deps_dir "$ENV{SOVRA_DEPS_DIR}")
	endif()
	if(NOT deps_dir)
		get_filename_component(deps_dir "${CMAKE_CURRENT_SOURCE_DIR}/../build/_deps" ABSOLUTE)
	endif()
	set(commands "")
	set(count 0)
	set(specs ${ARGN})
	while(specs)
		list(POP_FRONT specs package version subdir file)
		if(NOT EXISTS "${deps_dir}/${subdir}/${file}")
			file(MAKE_DIRECTORY "${deps_dir}/${subdir}")
			# Run as one pipeline (execute_process starts its commands together): each one's few
			# lines of output go to the next one's input, which pip does not read.
			list(APPEND commands COMMAND "${Python3_EXECUTABLE}" -m pip download -q --no-deps
			     --no-binary "${package}" "${package}==${version}" -d "${deps_dir}/${subdir}")
			math(EXPR count "${count} + 1")
		endif()
	endwhile()
	if(count LESS 2)
		return()
	endif()
	message(STATUS "Fetching ${count} pinned source distributions side by side into ${deps_dir}")
	execute_process(${commands} RESULTS_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
endfunction()
