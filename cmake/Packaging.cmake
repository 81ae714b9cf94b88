# Installation and the two Debian packages, one per component:
#   agent  → zorvi:          the agent and zorvi-page, zorvi.service, /etc/zorvi/zorvi.conf
#   server → plimsek-server: the test server, plimsek-server.service, its configuration in
#                            /etc/plimsek-server and the test page in /usr/share/plimsek-server/web
# Installing one never starts the other: each package's scripts handle its own unit only.
# `cpack -G DEB` in the build directory makes zorvi_<version>-1_<arch>.deb and
# plimsek-server_<version>-1_<arch>.deb (`apt install ./zorvi_*.deb`).
include(GNUInstallDirs)

set(ZORVI_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZORVI_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorvi)
set(PLIMSEK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/plimsek-server)
set(ZORVI_UNIT_DIR lib/systemd/system)  # Debian's own unit directory

install(TARGETS zorvi zorvi-page RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(TARGETS plimsek-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${ZORVI_PACKAGING_DIR}/zorvi.service DESTINATION ${ZORVI_UNIT_DIR} COMPONENT agent)
install(FILES ${ZORVI_PACKAGING_DIR}/plimsek-server.service DESTINATION ${ZORVI_UNIT_DIR}
        COMPONENT server)
# The agent reads its settings and certificate from its state directory; its unit links them
# there from /etc/zorvi at each start.
install(PROGRAMS ${ZORVI_PACKAGING_DIR}/zorvi-config-links DESTINATION lib/zorvi
        RENAME config-links COMPONENT agent)
install(FILES ${ZORVI_PACKAGING_DIR}/zorvi.conf DESTINATION /etc/zorvi COMPONENT agent)
install(FILES ${ZORVI_PACKAGING_DIR}/plimsek-server.conf DESTINATION /etc/plimsek-server
        COMPONENT server)
# The test page the installed server serves at / by default (its node tests stay behind).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/plimsek-server/web
        COMPONENT server PATTERN test EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZORVI_PACKAGING_DIR}/copyright
        DESTINATION ${ZORVI_DOC_DIR} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/src/testserver/README.md ${ZORVI_PACKAGING_DIR}/copyright
        DESTINATION ${PLIMSEK_DOC_DIR} COMPONENT server)

# Debian wants man pages and the changelog compressed with gzip -9n (no name, no time stamp),
# so that the package is reproducible.
find_program(ZORVI_GZIP gzip REQUIRED)
set(compressed)
foreach(source man/zorvi.1 man/zorvi-page.1 man/plimsek-server.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND ${ZORVI_GZIP} -9n -c ${ZORVI_PACKAGING_DIR}/${source} > ${output}
    DEPENDS ${ZORVI_PACKAGING_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${output})
endforeach()
add_custom_target(zorvi_packaging_files ALL DEPENDS ${compressed})
set(zorvi_packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
install(FILES ${zorvi_packaging_out}/zorvi.1.gz ${zorvi_packaging_out}/zorvi-page.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
install(FILES ${zorvi_packaging_out}/plimsek-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT server)
install(FILES ${zorvi_packaging_out}/changelog.Debian.gz DESTINATION ${ZORVI_DOC_DIR}
        COMPONENT agent)
install(FILES ${zorvi_packaging_out}/changelog.Debian.gz DESTINATION ${PLIMSEK_DOC_DIR}
        COMPONENT server)
install(FILES ${ZORVI_PACKAGING_DIR}/lintian/zorvi
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT agent)
install(FILES ${ZORVI_PACKAGING_DIR}/lintian/plimsek-server
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT server)
# bash-completion loads a command's file from here when the command is first completed.
install(FILES ${ZORVI_PACKAGING_DIR}/completions/zorvi-page
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT agent)
install(FILES ${ZORVI_PACKAGING_DIR}/completions/plimsek-server
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_PACKAGE_NAME zorvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvi developers <zorvi@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE zorvi)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# adduser for the service's own user; deb-systemd-helper and deb-systemd-invoke, which the
# maintainer scripts use.
set(ZORVI_SERVICE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME zorvi)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS ${ZORVI_SERVICE_DEPENDS})
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "network test agent for test pages in the browser\nThe agent listens on 127.0.0.1 for a test provider's web pages and runs\nnetwork tests for them (speed, capacity, VoIP, firewall, route, DHCP)\nagainst the provider's test server. The package also holds zorvi-page,\nwhich runs the same tests from the command line.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${ZORVI_PACKAGING_DIR}/debian/zorvi/postinst ${ZORVI_PACKAGING_DIR}/debian/zorvi/prerm
    ${ZORVI_PACKAGING_DIR}/debian/zorvi/postrm ${ZORVI_PACKAGING_DIR}/debian/zorvi/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME plimsek-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS ${ZORVI_SERVICE_DEPENDS})
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "test server for Zorvi agents\nplimsek-server answers the requests of the Zorvi agent's tests, carries\ntheir data, stores their reports (SQLite, or a PostgreSQL database shared\nby a fleet of servers) and serves the test page. It runs as a hardened\nsystem service with metrics, health and readiness on a private listener.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${ZORVI_PACKAGING_DIR}/debian/plimsek-server/postinst
    ${ZORVI_PACKAGING_DIR}/debian/plimsek-server/prerm
    ${ZORVI_PACKAGING_DIR}/debian/plimsek-server/postrm
    ${ZORVI_PACKAGING_DIR}/debian/plimsek-server/conffiles)
include(CPack)

# The man pages and completions against the programs' --help (packaging/check-docs): they
# render without a warning, parse, and list exactly the options the programs take.
find_program(ZORVI_GROFF groff)
if(ZORVI_BUILD_TESTS AND ZORVI_GROFF)
  add_test(NAME docs_check
           COMMAND ${ZORVI_PACKAGING_DIR}/check-docs $<TARGET_FILE:zorvi> $<TARGET_FILE:zorvi-page>
                   $<TARGET_FILE:plimsek-server>)
  set_tests_properties(docs_check PROPERTIES LABELS unit TIMEOUT 60)
endif()

# The packages' contents, their units and lintian (scripts/package-check), where dpkg-deb is
# there; in the plain build only (a sanitized build packages the same files).
find_program(ZORVI_DPKG_DEB dpkg-deb)
if(ZORVI_BUILD_TESTS AND ZORVI_DPKG_DEB AND NOT ZORVI_FUZZ AND NOT ZORVI_SANITIZE)
  add_test(NAME package_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-check
                                      ${CMAKE_BINARY_DIR})
  set_tests_properties(package_check PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 300)
endif()
