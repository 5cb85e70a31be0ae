# The module-file test support finds the shipped modules in the source tree.
target_compile_definitions(hmtest PRIVATE HM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
