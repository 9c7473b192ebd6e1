# Where `cmake --install` (and the package) puts Mirrovel's files, after the
# GNU layout of the prefix. Everything the program reads at run time is in
# ${datadir}/mirrovel, not under the documentation directory, which systems
# are free to leave out (Debian's path-exclude for /usr/share/doc).

set(MIRROVEL_DIST ${CMAKE_SOURCE_DIR}/dist)

install(TARGETS mirrovel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/mirrovel-help.html DESTINATION ${MIRROVEL_DATA_DIR})
if(MIRROVEL_TEST_HOOKS)
  install(CODE "message(WARNING \"This mirrovel has the test hooks compiled in; \"
    \"a build to install is configured with -DMIRROVEL_TESTS=OFF.\")")
endif()

# The desktop entry and the icon: hicolor PNGs scaled from the program's own
# 32 x 32 icon (dist/icons/make-icons.sh), and a drawing of it for any size.
install(FILES ${MIRROVEL_DIST}/mirrovel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${MIRROVEL_DIST}/icons/mirrovel-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME mirrovel.png)
endforeach()
install(FILES ${MIRROVEL_DIST}/icons/mirrovel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page, compressed as Debian has it (man reads either form).
find_program(MIRROVEL_GZIP gzip)
set(MIRROVEL_MAN_PAGE ${CMAKE_SOURCE_DIR}/doc/mirrovel.1)
if(MIRROVEL_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/mirrovel.1.gz
    COMMAND ${MIRROVEL_GZIP} -9n -c ${MIRROVEL_MAN_PAGE} > ${CMAKE_BINARY_DIR}/mirrovel.1.gz
    DEPENDS ${MIRROVEL_MAN_PAGE})
  add_custom_target(mirrovel_man ALL DEPENDS ${CMAKE_BINARY_DIR}/mirrovel.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/mirrovel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${MIRROVEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Documentation: an example MIRROVEL.INI, the copyright and the changelog.
install(FILES ${CMAKE_SOURCE_DIR}/doc/MIRROVEL.INI.example ${MIRROVEL_DIST}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(MIRROVEL_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND ${MIRROVEL_GZIP} -9n -c ${MIRROVEL_DIST}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${MIRROVEL_DIST}/changelog)
  add_custom_target(mirrovel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${MIRROVEL_DIST}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The systemd user units (mirrovel@PROFILE.timer runs the profile hourly).
# Their ExecStart names the installed program, so they are written when the
# install runs: `cmake --install --prefix` and the package get theirs.
if(IS_ABSOLUTE "${MIRROVEL_SYSTEMD_USER_UNIT_DIR}")
  set(MIRROVEL_UNIT_DEST "${MIRROVEL_SYSTEMD_USER_UNIT_DIR}")
else()
  set(MIRROVEL_UNIT_DEST "\${CMAKE_INSTALL_PREFIX}/${MIRROVEL_SYSTEMD_USER_UNIT_DIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(MIRROVEL_UNIT_BINDIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(MIRROVEL_UNIT_BINDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()

# Each destination has its own copies, so installs may run side by side.
install(CODE "
  set(MIRROVEL_BINDIR \"${MIRROVEL_UNIT_BINDIR}\")
  string(MD5 where \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(units \"${CMAKE_BINARY_DIR}/systemd/\${where}\")
  foreach(unit mirrovel@.service mirrovel@.timer)
    configure_file(\"${MIRROVEL_DIST}/systemd/\${unit}.in\" \"\${units}/\${unit}\" @ONLY)
  endforeach()
  file(INSTALL DESTINATION \"${MIRROVEL_UNIT_DEST}\" TYPE FILE FILES
    \"\${units}/mirrovel@.service\" \"\${units}/mirrovel@.timer\")
")
