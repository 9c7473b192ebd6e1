# A Debian package through CPack: `cpack -G DEB` in the build directory.
# Build it from a build without tests (-DMIRROVEL_TESTS=OFF), so that the
# test hooks stay out of the packaged program.

set(CPACK_PACKAGE_NAME mirrovel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Mirrovel authors")
set(CPACK_PACKAGE_CONTACT "Mirrovel maintainers <maintainers@mirrovel.invalid>" CACHE STRING
  "The package's maintainer, name and address")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-way synchroniser of directory trees")
set(CPACK_PACKAGE_DESCRIPTION
"Mirrovel keeps pairs of directory trees identical in both directions. New
and changed entries are copied across, deletions are carried over, and where
both sides changed the same name both versions survive. Each directory keeps
a record of what the two sides last agreed on, so a run never mistakes a
deletion for a new file. The pairs are listed in profiles of one
configuration file; a run shows a small status window, or runs headless
without a display, and systemd user units run a profile every hour.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program links (dpkg-shlibdeps, of dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The help viewer and the desktop's file opener are not needed to sync.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
# Directories a Debian package leaves to the system keep their usual modes.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
