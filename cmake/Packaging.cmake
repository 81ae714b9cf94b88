# Installation and the Debian package: the three programs, the systemd unit, the man pages, the
# bash completions and the README. `cpack -G DEB` in the build directory makes
# zorvi_<version>_<arch>.deb, which a user installs with `apt install ./zorvi_*.deb`.
include(GNUInstallDirs)

set(ZORVI_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZORVI_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorvi)

install(TARGETS zorvi zorvi-page plimsek-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian's own unit directory (systemd's system unit path below /usr).
install(FILES ${ZORVI_PACKAGING_DIR}/zorvi.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZORVI_PACKAGING_DIR}/copyright
        DESTINATION ${ZORVI_DOC_DIR})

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
list(FILTER compressed INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${ZORVI_DOC_DIR})
# bash-completion loads a command's file from here when the command is first completed.
install(FILES ${ZORVI_PACKAGING_DIR}/completions/zorvi-page
              ${ZORVI_PACKAGING_DIR}/completions/plimsek-server
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvi developers <zorvi@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network test agent for test pages in the browser")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent listens on 127.0.0.1 for test pages and runs network tests\nfor them against a test server. The package also holds zorvi-page,\nwhich runs the tests from the command line, and plimsek-server, the\nreference test server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# deb-systemd-helper and deb-systemd-invoke, which the maintainer scripts use.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZORVI_PACKAGING_DIR}/debian/postinst ${ZORVI_PACKAGING_DIR}/debian/prerm
    ${ZORVI_PACKAGING_DIR}/debian/postrm)
set(CPACK_STRIP_FILES ON)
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

# The package's contents and lintian (scripts/package-check), where dpkg-deb is there; in the
# plain build only (a sanitized build packages the same files).
find_program(ZORVI_DPKG_DEB dpkg-deb)
if(ZORVI_BUILD_TESTS AND ZORVI_DPKG_DEB AND NOT ZORVI_FUZZ AND NOT ZORVI_SANITIZE)
  add_test(NAME package_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-check
                                      ${CMAKE_BINARY_DIR})
  set_tests_properties(package_check PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 300)
endif()
