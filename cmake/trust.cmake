# Trust anchors and defaults are build configuration, compiled into generated/corvane_config.h.
set(CORVANE_DEFAULT_API "https://127.0.0.1:8732" CACHE STRING "default -api base address")
set(CORVANE_VIEWER_BASE "https://127.0.0.1:8732/view" CACHE STRING "secure-link viewer base address")
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane_config.h.in ${PROJECT_BINARY_DIR}/generated/corvane_config.h @ONLY)
