# Holds every include of a subsystem's headers to the layers the build declares:
#   cmake -DSOURCE_DIR=<src> -DLAYERS=<build>/layers.txt -P check_layers.cmake
# LAYERS has one line per subsystem, "name dep dep ...", in the order duetline_subsystem()
# declared them (the top-level CMakeLists.txt writes it). Every finding is listed, then the
# script fails, when
# - a file under <src>/<name> includes "<other>/..." (or <other/...>) for a subsystem <other>
#   that is neither <name> nor one of its deps: every target sees all of src/, so only this
#   keeps a layer from reaching up or sideways;
# - a dep is never included: the deps say exactly what the folder uses;
# - a dep is declared after the subsystem naming it: declared in order, the layers cannot loop;
# - a folder under <src> is not a subsystem, or a subsystem has no folder.
# Includes whose first part is not a subsystem (<gst/gst.h>, "backends/...") are not checked.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT DEFINED LAYERS)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DLAYERS=<layers.txt> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
get_filename_component(LAYERS "${LAYERS}" ABSOLUTE)
if(NOT EXISTS ${LAYERS})
    message(FATAL_ERROR "no layer list at ${LAYERS}: configure the project first")
endif()

file(STRINGS ${LAYERS} layer_lines)
set(subsystems "")
set(findings "")
foreach(line IN LISTS layer_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "")
        continue()
    endif()
    separate_arguments(words UNIX_COMMAND "${line}")
    list(POP_FRONT words name)
    foreach(dep IN LISTS words)
        if(NOT dep IN_LIST subsystems)
            list(APPEND findings
                "${name} names ${dep}, which is not declared before it (or not at all)")
        endif()
    endforeach()
    list(APPEND subsystems ${name})
    set(deps_${name} ${words})
endforeach()

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${SOURCE_DIR}/${folder} AND NOT folder IN_LIST subsystems)
        list(APPEND findings "src/${folder} is not declared with duetline_subsystem()")
    endif()
endforeach()

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/")
foreach(name IN LISTS subsystems)
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${name})
        list(APPEND findings "subsystem ${name} has no folder src/${name}")
        continue()
    endif()
    set(used "")
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${name}/*.h
        ${SOURCE_DIR}/${name}/*.hpp ${SOURCE_DIR}/${name}/*.cpp ${SOURCE_DIR}/${name}/*.cc)
    list(SORT files)
    foreach(file IN LISTS files)
        file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "${include_pattern}")
        foreach(include IN LISTS includes)
            string(REGEX MATCH "${include_pattern}" ignored "${include}")
            set(other ${CMAKE_MATCH_1})
            if(other STREQUAL name OR NOT other IN_LIST subsystems)
                continue()
            endif()
            list(APPEND used ${other})
            if(NOT other IN_LIST deps_${name})
                string(STRIP "${include}" include)
                list(APPEND findings
                    "src/${file}: ${include}: ${name} does not name ${other} in its DEPS")
            endif()
        endforeach()
    endforeach()
    foreach(dep IN LISTS deps_${name})
        if(NOT dep IN_LIST used)
            list(APPEND findings "${name} names ${dep} in its DEPS but includes nothing of it")
        endif()
    endforeach()
endforeach()

if(findings)
    list(JOIN findings "\n  " text)
    message(FATAL_ERROR "layer check failed:\n  ${text}")
endif()
list(LENGTH subsystems count)
message(STATUS "layers hold: ${count} subsystems")
