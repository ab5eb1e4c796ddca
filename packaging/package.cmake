# The Debian package: `cpack -G DEB` (or the `package` target) in a build directory.
#
# A source install (`cmake --install`) keeps putting the binary into
# /usr/local/brevlo-proxy-ostrel/, where the service reads its configuration. A Debian package may
# ship nothing under /usr/local, so the package has a layout of its own, installed as the component
# `deb` that a plain `cmake --install` leaves out (EXCLUDE_FROM_ALL) and that CPack alone installs:
#
#   /usr/sbin/brevlo-proxy-ostrel                      the service
#   /etc/brevlo-proxy-ostrel/conf.yml                  the configuration (conffile)
#   /etc/default/brevlo-proxy-ostrel                   the unit's environment: proxy settings (conffile)
#   /lib/systemd/system/brevlo-proxy-ostrel.service    the unit, which lays /etc/brevlo-proxy-ostrel
#                                                      over /usr/local/brevlo-proxy-ostrel
#   /usr/share/doc/brevlo-proxy-ostrel/                copyright, changelog.gz, README.md
#   /usr/share/man/man8/brevlo-proxy-ostrel.8.gz       the manual page
#
# The empty directory /usr/local/brevlo-proxy-ostrel is made by the maintainer scripts.

set(brevlo_pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(brevlo_doc usr/share/doc/${PROJECT_NAME})

# Debian wants the changelog and the manual page compressed at maximum, without a name or time stamp,
# so the package is the same whenever it is built.
find_program(BREVLO_GZIP gzip REQUIRED)
function(brevlo_gzip source output)
  add_custom_command(OUTPUT ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}
    COMMAND ${BREVLO_GZIP} -9nf ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
endfunction()
set(brevlo_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
set(brevlo_manual ${PROJECT_BINARY_DIR}/packaging/${PROJECT_NAME}.8)
brevlo_gzip(${brevlo_pkg_dir}/debian/changelog ${brevlo_changelog})
brevlo_gzip(${brevlo_pkg_dir}/${PROJECT_NAME}.8 ${brevlo_manual})
add_custom_target(brevlo_package_docs ALL DEPENDS ${brevlo_changelog}.gz ${brevlo_manual}.gz)

install(TARGETS brevlo-proxy-ostrel RUNTIME DESTINATION usr/sbin COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${brevlo_pkg_dir}/conf.yml DESTINATION etc/${PROJECT_NAME} COMPONENT deb EXCLUDE_FROM_ALL)
# Root only: the administrator may put a proxy's password here; systemd reads it before the service
# drops its privileges.
install(FILES ${brevlo_pkg_dir}/debian/default DESTINATION etc/default RENAME ${PROJECT_NAME}
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${brevlo_pkg_dir}/${PROJECT_NAME}.service DESTINATION lib/systemd/system
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${brevlo_pkg_dir}/debian/copyright ${brevlo_changelog}.gz ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${brevlo_doc} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${brevlo_manual}.gz DESTINATION usr/share/man/man8 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${brevlo_pkg_dir}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
  RENAME ${PROJECT_NAME} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "brevlo maintainers <maintainers@brevlo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forwards every HTTP request to one upstream device")
set(CPACK_PACKAGE_DESCRIPTION "A small, long-running service that stands in front of one upstream HTTP
device and forwards every request it receives, whatever the method and path,
to that device, streaming the answer back. It reads one YAML file and logs
on standard error; the systemd unit runs it as an unprivileged dynamic user
in a sandbox, with the log in the journal.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${brevlo_pkg_dir}/debian/conffiles ${brevlo_pkg_dir}/debian/postinst
  ${brevlo_pkg_dir}/debian/prerm ${brevlo_pkg_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the package layout goes into the archive, as one package, rooted at /.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
