# The disk monitoring agent stands alone: its classes build into a static
# library of their own, linked by hxdiskmon (and its tests and fuzz
# target), never by libhmbase or any other program.
file(GLOB_RECURSE HM_RESSERV_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/resserv/*.cpp)
list(FILTER HM_RESSERV_SOURCES EXCLUDE REGEX "_main\\.cpp$")
add_library(hxdiskmon_agent STATIC ${HM_RESSERV_SOURCES})
target_include_directories(hxdiskmon_agent PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(hxdiskmon_agent PRIVATE ${HM_FUZZ_INSTRUMENT})
