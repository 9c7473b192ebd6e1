# One library per layer, lowest first, each linking only the layer directly
# below it, as scripts/check-layers.sh asks of the includes:
#
#   base platform testing store log state fileops engine ui run
#
# CMakeLists.txt includes this file once MIRROVEL_TEST_HOOKS and
# MIRROVEL_DATA_FROM_BINDIR are set. mirrovel_core is an INTERFACE target
# linking mirrovel_run, so the program, the tests and the tools link one
# name. scripts/check-layers.sh holds the includes to the same order.

# base is headers only; it carries what every layer sees: the include root
# and whether the test hooks are compiled in.
add_library(mirrovel_base INTERFACE)
target_include_directories(mirrovel_base INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(mirrovel_base INTERFACE MIRROVEL_TEST_HOOKS=$<BOOL:${MIRROVEL_TEST_HOOKS}>)

# mirrovel_<layer> from src/<layer>/, linking mirrovel_<below>. A layer with
# no source (testing, in a build without the hooks) is an INTERFACE target,
# so the chain stays unbroken.
function(mirrovel_add_layer layer below)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  # The screen is added further down, only when FLTK is there.
  list(FILTER sources EXCLUDE REGEX ".*/platform/fltk/.*")
  # The test doubles and wrappers only in a build with the test hooks.
  if(NOT MIRROVEL_TEST_HOOKS)
    list(FILTER sources EXCLUDE REGEX ".*/testing/.*\\.cpp$")
  endif()
  if(sources)
    add_library(mirrovel_${layer} STATIC ${sources})
    target_link_libraries(mirrovel_${layer} PUBLIC mirrovel_${below})
  else()
    add_library(mirrovel_${layer} INTERFACE)
    target_link_libraries(mirrovel_${layer} INTERFACE mirrovel_${below})
  endif()
endfunction()

mirrovel_add_layer(platform base)
mirrovel_add_layer(testing platform)
mirrovel_add_layer(store testing)
mirrovel_add_layer(log store)
mirrovel_add_layer(state log)
mirrovel_add_layer(fileops state)
mirrovel_add_layer(engine fileops)
mirrovel_add_layer(ui engine)
mirrovel_add_layer(run ui)

# The definitions single sources need, as today.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/system.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS MIRROVEL_DATA_FROM_BINDIR="${MIRROVEL_DATA_FROM_BINDIR}")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/run/command_line.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS MIRROVEL_VERSION="${PROJECT_VERSION}")

# The FLTK screen belongs to the door; MIRROVEL_HAVE_SCREEN reaches every
# layer above it, as the tests of the screen need it too.
find_package(FLTK QUIET)
file(GLOB MIRROVEL_SCREEN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/fltk/*.cpp)
if(MIRROVEL_SCREEN AND FLTK_FOUND AND MIRROVEL_SCREEN_SOURCES)
  target_sources(mirrovel_platform PRIVATE ${MIRROVEL_SCREEN_SOURCES})
  target_include_directories(mirrovel_platform SYSTEM PRIVATE ${FLTK_INCLUDE_DIR})
  target_link_libraries(mirrovel_platform PUBLIC ${FLTK_BASE_LIBRARY})
  target_compile_definitions(mirrovel_platform PUBLIC MIRROVEL_HAVE_SCREEN=1)
endif()

# The one name the program, the tests and the tools link.
add_library(mirrovel_core INTERFACE)
target_link_libraries(mirrovel_core INTERFACE mirrovel_run)
