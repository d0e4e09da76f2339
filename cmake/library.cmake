# The core as a C++ library for C++ programs (PYTAVIK_LIBRARY):
#
#   include/pytavik/          exchange.h and the headers it includes, no other
#   lib/libpytavik.a          the static library (pytavik::exchange_static)
#   lib/libpytavik.so.*       the shared library (pytavik::exchange): it exports
#                             the classes marked PYTAVIK_EXPORT (export.h), as
#                             src/exchange/exports.map lists them, and nothing else
#   lib/cmake/pytavik/        the CMake package, with its version file
#   lib/pkgconfig/pytavik.pc  the pkg-config file
#
# The static library is the core the Python module links (the target
# exchange); the shared one is its twin, built from the same sources with the
# same options, libraries and definitions, less PYTAVIK_STATIC.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(pytavik_public_headers exchange.h errors.h export.h rs485_mode.h signals.h)

# Before 1.0 any minor release may change the library's binary interface (the
# link's fields and virtual functions are part of it): the SONAME and the
# package's compatibility follow the minor version until then, the major one
# afterwards.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(pytavik_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(pytavik_compatibility SameMinorVersion)
else()
  set(pytavik_soversion ${PROJECT_VERSION_MAJOR})
  set(pytavik_compatibility SameMajorVersion)
endif()

get_target_property(core_sources exchange SOURCES)
get_target_property(core_options exchange COMPILE_OPTIONS)
get_target_property(core_definitions exchange COMPILE_DEFINITIONS)
get_target_property(core_libraries exchange LINK_LIBRARIES)
list(REMOVE_ITEM core_definitions PYTAVIK_STATIC)

add_library(exchange_shared SHARED ${core_sources})
target_include_directories(exchange_shared PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src/exchange>)
if(core_options)
  target_compile_options(exchange_shared PRIVATE ${core_options})
endif()
if(core_definitions)
  target_compile_definitions(exchange_shared PRIVATE ${core_definitions})
endif()
if(core_libraries)
  target_link_libraries(exchange_shared PUBLIC ${core_libraries})
endif()
set(export_list ${CMAKE_CURRENT_SOURCE_DIR}/src/exchange/exports.map)
target_link_options(exchange_shared PRIVATE "LINKER:--version-script=${export_list}")
# Every name the library needs is resolved when it is linked (the sanitizers'
# run-time is the program's, so not there).
if(NOT (PYTAVIK_SANITIZE OR PYTAVIK_FUZZ))
  target_link_options(exchange_shared PRIVATE "LINKER:--no-undefined")
endif()
set_target_properties(exchange_shared PROPERTIES
  OUTPUT_NAME pytavik EXPORT_NAME exchange
  VERSION ${PROJECT_VERSION} SOVERSION ${pytavik_soversion}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${export_list})
set_target_properties(exchange PROPERTIES OUTPUT_NAME pytavik EXPORT_NAME exchange_static)

list(TRANSFORM pytavik_public_headers PREPEND src/exchange/)
install(FILES ${pytavik_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pytavik)
install(TARGETS exchange exchange_shared EXPORT pytavik_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pytavik)
install(EXPORT pytavik_targets NAMESPACE pytavik:: FILE pytavikTargets.cmake DESTINATION ${package_dir})
configure_package_config_file(cmake/pytavikConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/pytavikConfig.cmake
  INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pytavikConfigVersion.cmake
  COMPATIBILITY ${pytavik_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pytavikConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/pytavikConfigVersion.cmake
  DESTINATION ${package_dir})

# The pkg-config file names the prefix that the installation is given
# (`cmake --install --prefix PREFIX`), so it is written then: the first pass
# fills in all but the prefix, whose placeholder it keeps for the second.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(pc_prefix "@pc_prefix@")
configure_file(cmake/pytavik.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pytavik.pc.in @ONLY)
install(CODE "set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/pytavik.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pytavik.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pytavik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
