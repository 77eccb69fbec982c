# Builds a loadable DuckDB extension over the C extension API, once per DuckDB
# release: the main release's module (SOVRA_DUCKDB_VERSION) goes to the usual
# places, each further release's (SOVRA_DUCKDB_EXTRA_VERSIONS) to a
# duckdb-v<release>/ folder beside it, where the package picks the one matching
# the duckdb it runs on. Both extensions (sovra, anofox_tabfm) are built by it.
#
#   sovra_add_duckdb_extension(<name>
#       TARGET_PREFIX <prefix>      targets <prefix>_loadable and <prefix>_extension, and for a
#                                   further release <prefix>_loadable_v1_5_5 and <prefix>_extension_v1_5_5
#       SOURCES <file>...           the registration layer, the only code that sees the DuckDB headers
#       LIBRARIES <target>...       what it links (the extension's DuckDB-free core)
#       [INCLUDE_DIRS <dir>...]     further include directories
#       [SYSTEM_INCLUDE_DIRS <dir>...]  further headers fetched from pinned packages
#       [DEFINITIONS <definition>...]
#       [COMPILE_OPTIONS <option>...]
#       EXPORTS_MAP <file>          linker version script: only the entry point is exported
#       COPY_DIR <directory>)       where the package looks for <name>.duckdb_extension
#
# Every module also compiles the C API code both extensions share (extension/shared/,
# on its include path). The final file is the module plus DuckDB's metadata footer
# (platform SOVRA_PLATFORM, default the build machine's), written to the binary
# directory, copied to COPY_DIR[/duckdb-v<release>] and installed into the package.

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

function(sovra_add_duckdb_extension name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET_PREFIX;EXPORTS_MAP;COPY_DIR"
		"SOURCES;LIBRARIES;INCLUDE_DIRS;SYSTEM_INCLUDE_DIRS;DEFINITIONS;COMPILE_OPTIONS")
	foreach(required TARGET_PREFIX SOURCES EXPORTS_MAP COPY_DIR)
		if(NOT arg_${required})
			message(FATAL_ERROR "sovra_add_duckdb_extension(${name}): ${required} is missing.")
		endif()
	endforeach()
	if(arg_UNPARSED_ARGUMENTS)
		message(FATAL_ERROR "sovra_add_duckdb_extension(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}.")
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
		else()
			string(REPLACE "." "_" suffix "${duckdb_version}")
			set(target "${arg_TARGET_PREFIX}_loadable_v${suffix}")
			set(extension_target "${arg_TARGET_PREFIX}_extension_v${suffix}")
			set(subdir "/duckdb-v${duckdb_version}")
		endif()
		add_library(${target} MODULE ${arg_SOURCES} ${shared_sources})
		target_include_directories(${target} SYSTEM PRIVATE "${SOVRA_DUCKDB_INCLUDE_DIR}" ${arg_SYSTEM_INCLUDE_DIRS})
		target_include_directories(${target} PRIVATE ${arg_INCLUDE_DIRS} "${shared_dir}")
		target_compile_definitions(${target} PRIVATE DUCKDB_EXTENSION_NAME=${name} ${arg_DEFINITIONS}
		                           ${SOVRA_DUCKDB_API_DEFINITIONS})
		target_compile_options(${target} PRIVATE ${arg_COMPILE_OPTIONS}
		                       $<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-missing-field-initializers>)
		target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${CMAKE_DL_LIBS})
		set_target_properties(${target} PROPERTIES
			CXX_VISIBILITY_PRESET hidden
			VISIBILITY_INLINES_HIDDEN ON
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
			COMMAND "${CMAKE_COMMAND}" -E make_directory "${copy_dir}"
			COMMAND "${CMAKE_COMMAND}" -E copy "${extension_file}" "${copy_dir}/${name}.duckdb_extension"
			DEPENDS ${target} "${append_metadata}"
			COMMENT "Writing ${copy_dir}/${name}.duckdb_extension (${platform}, DuckDB ${duckdb_version}, ${SOVRA_DUCKDB_ABI_TYPE})"
			VERBATIM)
		add_custom_target(${extension_target} ALL DEPENDS "${extension_file}")
		install(FILES "${extension_file}" DESTINATION "kelvo_duckdb${subdir}")
	endforeach()
endfunction()
