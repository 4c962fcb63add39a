# Runs check_layers.cmake on small made-up trees, one per case, and fails unless each passes or
# fails as its case says, naming what its case expects:
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

# layer_case(<name> PASS|FAIL [MESSAGE <text in the report>] LAYERS <line>... FILES <spec>...)
# A file spec is "<folder>/<file>" followed by "|"-separated includes: a plain one is written
# in quotes, one that starts with "<" as it is.
set(failures "")
function(layer_case name outcome)
    cmake_parse_arguments(ARG "" "MESSAGE" "LAYERS;FILES" ${ARGN})
    set(root ${WORK}/${name})
    file(REMOVE_RECURSE ${root})
    list(JOIN ARG_LAYERS "\n" layers)
    file(WRITE ${root}/layers.txt "${layers}\n")
    foreach(spec IN LISTS ARG_FILES)
        string(REPLACE "|" ";" parts "${spec}")
        list(POP_FRONT parts path)
        set(text "#pragma once\n")
        foreach(include IN LISTS parts)
            if(include MATCHES "^<")
                string(APPEND text "#include ${include}\n")
            else()
                string(APPEND text "#include \"${include}\"\n")
            endif()
        endforeach()
        file(WRITE ${root}/src/${path} "${text}")
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root}/src
        -DLAYERS=${root}/layers.txt -P ${CHECK}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(report "${out}${err}")
    if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
        set(problem "should pass, failed:\n${report}")
    elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
        set(problem "should fail, passed")
    elseif(ARG_MESSAGE AND NOT report MATCHES "${ARG_MESSAGE}")
        set(problem "report lacks \"${ARG_MESSAGE}\":\n${report}")
    endif()
    if(DEFINED problem)
        set(failures "${failures}\n${name}: ${problem}" PARENT_SCOPE)
    endif()
endfunction()

# The layers of the real tree in miniature, every include allowed.
set(layers "config" "audio" "peer config" "call config peer audio" "platform")
set(clean_files "config/app_config.h" "audio/ring.h" "audio/loop.cpp|audio/ring.h|opus/opus.h"
    "peer/link.h|config/app_config.h|gst/gst.h" "call/session.cpp|call/session.h|audio/ring.h"
    "call/session.h|peer/link.h|config/app_config.h" "platform/host.cpp|backends/imgui_impl_sdl.h")

layer_case(clean PASS LAYERS ${layers} FILES ${clean_files})
layer_case(reaching_up FAIL MESSAGE "src/audio/loop.cpp: #include \"call/session.h\""
    LAYERS ${layers} FILES ${clean_files} "audio/loop.cpp|audio/ring.h|call/session.h")
layer_case(sideways_in_angle_brackets FAIL MESSAGE "src/peer/link.cpp: #include <audio/ring.h>"
    LAYERS ${layers} FILES ${clean_files} "peer/link.cpp|<audio/ring.h>")
layer_case(unused_dep FAIL MESSAGE "call names peer in its DEPS but includes nothing of it"
    LAYERS ${layers} FILES "config/app_config.h" "audio/ring.h" "peer/link.h|config/app_config.h"
    "call/session.cpp|audio/ring.h|config/app_config.h" "platform/host.cpp")
layer_case(dep_declared_later FAIL MESSAGE "audio names peer, which is not declared before it"
    LAYERS "config" "audio peer" "peer config" FILES "config/app_config.h"
    "audio/ring.h|peer/link.h" "peer/link.h|config/app_config.h")
layer_case(undeclared_folder FAIL MESSAGE "src/tools is not declared"
    LAYERS ${layers} FILES ${clean_files} "tools/tool.cpp|audio/ring.h")
layer_case(missing_folder FAIL MESSAGE "subsystem ui has no folder"
    LAYERS ${layers} "ui call" FILES ${clean_files})

if(failures)
    message(FATAL_ERROR "layer check cases failed:${failures}")
endif()
message(STATUS "every layer check case came out as expected")
