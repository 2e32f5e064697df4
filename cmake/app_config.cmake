# Reads app_config/app.json once and turns its values into a generated header, so that every
# module (and the Vantrel server) sees the same service domains, scheme and identity.
set(QUENDERLY_APP_CONFIG "${PROJECT_SOURCE_DIR}/app_config/app.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUENDERLY_APP_CONFIG}")
file(READ "${QUENDERLY_APP_CONFIG}" _app_json)

foreach(_key productName version identifier packageName description appScheme chatScheme downloadHost downloadPage)
  string(JSON QUENDERLY_CFG_${_key} GET "${_app_json}" ${_key})
endforeach()
foreach(_key feedBytes archiveBytes unpackedBytes unpackedEntries unpackedDepth unpackedPathBytes)
  string(JSON QUENDERLY_CFG_${_key} GET "${_app_json}" updateLimits ${_key})
endforeach()

# Updates are fetched for the processor the build is for: its feed and archive names carry it.
set(QUENDERLY_CFG_architecture "${CMAKE_SYSTEM_PROCESSOR}")
set(QUENDERLY_CFG_updatePlatform "linux-${CMAKE_SYSTEM_PROCESSOR}")

string(JSON _domain_count LENGTH "${_app_json}" serviceDomains)
if(NOT _domain_count EQUAL 3)
  message(FATAL_ERROR "app_config/app.json: serviceDomains must list exactly three domains")
endif()
set(QUENDERLY_CFG_serviceDomains "")
math(EXPR _last "${_domain_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _domain GET "${_app_json}" serviceDomains ${_i})
  if(NOT _domain MATCHES "^\\.[a-z0-9.-]+$")
    message(FATAL_ERROR "app_config/app.json: service domain '${_domain}' must be lower case with a leading dot")
  endif()
  string(APPEND QUENDERLY_CFG_serviceDomains "    \"${_domain}\",\n")
endforeach()

set(QUENDERLY_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/app_config.h.in" "${QUENDERLY_GENERATED_DIR}/app_config/app_config.h" @ONLY)

add_library(quenderly_app_config INTERFACE)
target_include_directories(quenderly_app_config INTERFACE "${QUENDERLY_GENERATED_DIR}")
