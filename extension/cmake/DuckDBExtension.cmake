# Builds a loadable DuckDB extension over the C extension API, once per DuckDB
# release: the main release's module (SOVRA_DUCKDB_VERSION) goes to the usual
# places, each further release's (SOVRA_DUCKDB_EXTRA_VERSIONS) to a
# duckdb-v<release>/ folder beside it, where the package picks the one matching
# the duckdb it runs on. Both extensions (sovra, anofox_tabfm) are built by it.
#
#   sovra_add_duckdb_extension(<name>
#       TARGET_PREFIX <prefix>      targets <prefix>_loadable and <prefix>_extension, and for a
#                                   further release <prefix>_loadable_v1_5_5 and <prefix>_extension_v1_5_5;
#                                   <prefix>_registration holds the objects of SOURCES but ENTRY
#       SOURCES <file>...           the registration layer, the only code that sees the DuckDB headers
#       ENTRY <file>                the one of SOURCES that holds the entry point
#       LIBRARIES <target>...       what it links (the extension's DuckDB-free core)
#       [INCLUDE_DIRS <dir>...]     further include directories
#       [SYSTEM_INCLUDE_DIRS <dir>...]  further headers fetched from pinned packages
#       [DEFINITIONS <definition>...]
#       [COMPILE_OPTIONS <option>...]
#       [PRECOMPILED_HEADERS <header>...]  headers most of SOURCES read, parsed once for all of them
#       EXPORTS_MAP <file>          linker version script: only the entry point is exported
#       COPY_DIR <directory>)       where the package looks for <name>.duckdb_extension
#
# Every module also holds the C API code both extensions share (extension/shared/,
# on its include path). The entry point is compiled for each release (it asks DuckDB
# for that release's API); the rest of the registration layer is compiled once, for
# the main release, and linked into a further release's module too when that
# release's headers give the same code (compare_c_api.py: the same types, layouts,
# values and table of API functions); otherwise it is compiled for that release as
# well. The final file is the module plus DuckDB's metadata footer (platform
# SOVRA_PLATFORM, default the build machine's), written to the binary directory
# and to COPY_DIR[/duckdb-v<release>], each renamed into place (a process loading
# it while another build writes it again reads a whole file), and installed into
# the package.

include(DuckDBHeaders)

set(SOVRA_PLATFORM "" CACHE STRING "DuckDB platform written into the extension footer (default: the build machine's)")

# The DuckDB platform of the build machine (linux_amd64, osx_arm64, ...), or SOVRA_PLATFORM when set.
function(sovra_duckdb_platform out)
	if(SOVRA_PLATFORM)
		set(${out} "${SOVRA_PLATFORM}" PARENT_SCOPE)
		return()
	endif()
	string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
	if(arch MATCHES "^(x86_64|amd64)$")
		set(arch amd64)
	elseif(arch MATCHES "^(aarch64|arm64)$")
		set(arch arm64)
	else()
		message(FATAL_ERROR "The extensions are built for x86_64 and arm64 only, not for '${CMAKE_SYSTEM_PROCESSOR}'.")
	endif()
	if(APPLE)
		set(${out} "osx_${arch}" PARENT_SCOPE)
	else()
		set(${out} "linux_${arch}" PARENT_SCOPE)
	endif()
endfunction()

# Whether the registration layer compiled against the headers in <main_dir> (with <main_definitions>) is
# also the code that the headers in <dir> (with <definitions>) give: both are preprocessed and compared by
# compare_c_api.py. <out> is TRUE or FALSE; <why> says what differs.
function(_sovra_same_c_api out why main_dir main_definitions dir definitions)
	set(${out} FALSE PARENT_SCOPE)
	if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
		set(${why} "no comparison with this compiler" PARENT_SCOPE)
		return()
	endif()
	set(work "${CMAKE_CURRENT_BINARY_DIR}/c_api_compare")
	file(MAKE_DIRECTORY "${work}")
	file(WRITE "${work}/headers.cpp" "#include \"duckdb_extension.h\"\n")
	set(outputs "")
	foreach(side main other)
		if(side STREQUAL "main")
			set(side_dir "${main_dir}")
			set(side_definitions ${main_definitions})
		else()
			set(side_dir "${dir}")
			set(side_definitions ${definitions})
		endif()
		list(TRANSFORM side_definitions PREPEND "-D")
		execute_process(
			COMMAND "${CMAKE_CXX_COMPILER}" -std=c++${CMAKE_CXX_STANDARD} -E -P ${side_definitions}
			        -I "${side_dir}" "${work}/headers.cpp" -o "${work}/${side}.i"
			RESULT_VARIABLE status ERROR_VARIABLE errors)
		if(NOT status EQUAL 0)
			set(${why} "the headers in ${side_dir} did not preprocess: ${errors}" PARENT_SCOPE)
			return()
		endif()
		list(APPEND outputs "${work}/${side}.i")
	endforeach()
	execute_process(
		COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/compare_c_api.py" ${outputs}
		RESULT_VARIABLE status OUTPUT_VARIABLE differences ERROR_VARIABLE errors)
	if(status EQUAL 0)
		set(${out} TRUE PARENT_SCOPE)
	else()
		set(${why} "${differences}${errors}" PARENT_SCOPE)
	endif()
endfunction()

# The compile settings of registration code built against one release's headers (SOVRA_DUCKDB_* as
# sovra_provide_duckdb_headers set them); the arg_* of sovra_add_duckdb_extension.
macro(_sovra_registration_settings target)
	target_include_directories(${target} SYSTEM PRIVATE "${SOVRA_DUCKDB_INCLUDE_DIR}" ${arg_SYSTEM_INCLUDE_DIRS})
	target_include_directories(${target} PRIVATE ${arg_INCLUDE_DIRS} "${shared_dir}")
	target_compile_definitions(${target} PRIVATE DUCKDB_EXTENSION_NAME=${name} ${arg_DEFINITIONS}
	                           ${SOVRA_DUCKDB_API_DEFINITIONS})
	target_compile_options(${target} PRIVATE ${arg_COMPILE_OPTIONS}
	                       $<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-missing-field-initializers>)
	target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${CMAKE_DL_LIBS})
	set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endmacro()

function(sovra_add_duckdb_extension name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET_PREFIX;ENTRY;EXPORTS_MAP;COPY_DIR"
		"SOURCES;LIBRARIES;INCLUDE_DIRS;SYSTEM_INCLUDE_DIRS;DEFINITIONS;COMPILE_OPTIONS;PRECOMPILED_HEADERS")
	foreach(required TARGET_PREFIX SOURCES ENTRY EXPORTS_MAP COPY_DIR)
		if(NOT arg_${required})
			message(FATAL_ERROR "sovra_add_duckdb_extension(${name}): ${required} is missing.")
		endif()
	endforeach()
	if(arg_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "sovra_add_duckdb_extension(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}.")
	endif()
	get_filename_component(entry "${arg_ENTRY}" ABSOLUTE)
	set(rest "")
	foreach(source ${arg_SOURCES})
		get_filename_component(source "${source}" ABSOLUTE)
		if(NOT source STREQUAL entry)
			list(APPEND rest "${source}")
		endif()
	endforeach()
	list(LENGTH arg_SOURCES n_sources)
	list(LENGTH rest n_rest)
	math(EXPR n_rest "${n_rest} + 1")
	if(NOT n_rest EQUAL n_sources)
		message(FATAL_ERROR "sovra_add_duckdb_extension(${name}): ENTRY ${arg_ENTRY} is not one of SOURCES.")
	endif()
	find_package(Python3 REQUIRED COMPONENTS Interpreter)
	sovra_duckdb_platform(platform)
	set(shared_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../shared")
	get_filename_component(shared_dir "${shared_dir}" ABSOLUTE)
	file(GLOB shared_sources CONFIGURE_DEPENDS "${shared_dir}/*.cpp")
	set(append_metadata "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/append_metadata.py")

	set(releases "${SOVRA_DUCKDB_VERSION}")
	foreach(extra ${SOVRA_DUCKDB_EXTRA_VERSIONS})
		if(NOT extra IN_LIST releases)
			list(APPEND releases "${extra}")
		endif()
	endforeach()
	sovra_prefetch_duckdb_sdists(${releases})
	foreach(duckdb_version ${releases})
		sovra_provide_duckdb_headers("${duckdb_version}")
		if(duckdb_version STREQUAL SOVRA_DUCKDB_VERSION)
			set(target "${arg_TARGET_PREFIX}_loadable")
			set(extension_target "${arg_TARGET_PREFIX}_extension")
			set(subdir "")
			set(main_include_dir "${SOVRA_DUCKDB_INCLUDE_DIR}")
			set(main_definitions DUCKDB_EXTENSION_NAME=${name} ${SOVRA_DUCKDB_API_DEFINITIONS})
			set(main_layer "${arg_TARGET_PREFIX}_registration")
			set(layer "${main_layer}")
		else()
			string(REPLACE "." "_" suffix "${duckdb_version}")
			set(target "${arg_TARGET_PREFIX}_loadable_v${suffix}")
			set(extension_target "${arg_TARGET_PREFIX}_extension_v${suffix}")
			set(subdir "/duckdb-v${duckdb_version}")
			_sovra_same_c_api(same why "${main_include_dir}" "${main_definitions}" "${SOVRA_DUCKDB_INCLUDE_DIR}"
			                  "DUCKDB_EXTENSION_NAME=${name};${SOVRA_DUCKDB_API_DEFINITIONS}")
			if(same)
				message(STATUS "${name} for DuckDB ${duckdb_version}: its C API headers give the same code as ${SOVRA_DUCKDB_VERSION}'s; only the entry point is compiled again")
				set(layer "${main_layer}")
			else()
				message(STATUS "${name} for DuckDB ${duckdb_version}: its C API headers differ from ${SOVRA_DUCKDB_VERSION}'s, so the registration layer is compiled for it too (${why})")
				set(layer "${arg_TARGET_PREFIX}_registration_v${suffix}")
			endif()
		endif()
		if(NOT TARGET ${layer})
			add_library(${layer} OBJECT ${rest} ${shared_sources})
			_sovra_registration_settings(${layer})
			if(arg_PRECOMPILED_HEADERS)
				target_precompile_headers(${layer} PRIVATE ${arg_PRECOMPILED_HEADERS})
			endif()
		endif()
		add_library(${target} MODULE "${entry}" $<TARGET_OBJECTS:${layer}>)
		_sovra_registration_settings(${target})
		set_target_properties(${target} PROPERTIES
			OUTPUT_NAME "${name}_unsigned"
			PREFIX ""
			LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/raw${subdir}")
		if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
			target_link_options(${target} PRIVATE "-Wl,--exclude-libs,ALL" "-Wl,-z,defs"
			                    "-Wl,--version-script=${arg_EXPORTS_MAP}")
			set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${arg_EXPORTS_MAP}")
		endif()

		set(extension_file "${CMAKE_CURRENT_BINARY_DIR}${subdir}/${name}.duckdb_extension")
		set(copy_dir "${arg_COPY_DIR}${subdir}")
		add_custom_command(
			OUTPUT "${extension_file}"
			COMMAND "${Python3_EXECUTABLE}" "${append_metadata}"
			        "$<TARGET_FILE:${target}>" "${extension_file}" "${platform}"
			        "${SOVRA_DUCKDB_API_VERSION}" "v${PROJECT_VERSION}" "${SOVRA_DUCKDB_ABI_TYPE}"
			        --copy "${copy_dir}/${name}.duckdb_extension"
			DEPENDS ${target} "${append_metadata}"
			COMMENT "Writing ${copy_dir}/${name}.duckdb_extension (${platform}, DuckDB ${duckdb_version}, ${SOVRA_DUCKDB_ABI_TYPE})"
			VERBATIM)
		add_custom_target(${extension_target} ALL DEPENDS "${extension_file}")
		install(FILES "${extension_file}" DESTINATION "kelvo_duckdb${subdir}")
	endforeach()
endfunction()
