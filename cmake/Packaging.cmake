# The Debian package: `cpack -G DEB` in a build folder after the build.
# Holds what `cmake --install` puts in place: VireoBootLoader, vireo-boot,
# vireo-devsim, the window's pictures, its desktop entry and its icon, the
# manual pages, vireo-boot's bash completion, and in
# share/doc/vireo-boot-loader the copyright, the changelog and a commented
# example of the settings file. scripts/test-package.sh builds and checks it.

# The manual pages (built when scdoc is there).
add_subdirectory(docs/man)

set(VIREO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vireo-boot-loader)
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_changelog}
              ${PROJECT_SOURCE_DIR}/packaging/VireoBootLoader.ini.example
        DESTINATION ${VIREO_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/vireo-boot.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vireo-boot)
set(CPACK_PACKAGE_NAME "vireo-boot-loader")
set(CPACK_PACKAGE_VENDOR "Vireo Boot Loader developers")
set(CPACK_PACKAGE_CONTACT "Vireo Boot Loader developers <maintainers@users.noreply.c-seed-b9cba393.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware and font loader for devices with a serial bootloader")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Upgrades the firmware of a device that runs a serial bootloader and loads its\n"
  "bitmap font, through a LIRA-17 programming box or an RS-232 to RS-485\n"
  "converter. Contains the window (VireoBootLoader), the command line\n"
  "(vireo-boot) and a simulated device on a pseudo-terminal (vireo-devsim).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Folders as Debian wants them whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the programs link to (Qt, libudev, libpng, the C++ runtime)
# come from dpkg-shlibdeps. Qt's plugins are loaded at run time and are not
# seen there, but on Debian the X11 platform plugin and the JPEG and ICO
# readers that the window's pictures and icon need all ship in libqt6gui6,
# which the window links to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")

include(CPack)
