# Installation of the programs and the operator files, which the Debian package holds.
#
# `cmake --install` places, under the install prefix:
#   sbin/olvane-icap                                  (tools/olvane-icap)
#   lib/olvane/ecap_relay.so                          (ecap_adapter)
#   lib/systemd/system/olvane-icap.service            the daemon
#   lib/systemd/system/olvane-icap.socket             its local socket (socket activation)
#   lib/systemd/system/olvane-icap-register.service   one-shot enrolment
#   lib/tmpfiles.d/olvane-icap.conf                   /opt/olvane directories
#   lib/sysusers.d/olvane-icap.conf                   the "olvane" user
#   share/man/man8/olvane-icap.8                      the daemon's manual page
#   share/doc/olvane-web-proxy/                       README.md, web-proxy-config.toml (sample),
#                                                     squid-olvane.conf, squid-olvane-https.conf,
#                                                     squid.md, docs/*.md (the documentation pages)
# Nothing is installed under /etc or /opt/olvane: the settings file and the Squid
# configuration are the operator's and are never overwritten.

set(OLVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(OLVANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/olvane-web-proxy)

# The units and the Squid snippet name the installed programs by the paths of the Debian
# package (/usr/sbin/olvane-icap, /usr/lib/olvane/ecap_relay.so), so the files in the
# source tree are valid as they are. When installed, these paths are rewritten for the
# prefix in use. This happens at install time because the package is installed with a
# prefix of its own (/usr, `cmake --install --prefix`), not the one configured here.
install(CODE "
  set(olvane_packaging_dir [[${OLVANE_PACKAGING_DIR}]])
  set(olvane_render_dir [[${CMAKE_CURRENT_BINARY_DIR}/packaging-rendered]])
  set(olvane_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
  set(olvane_docdir [[${OLVANE_DOC_DIR}]])
")
install(CODE [[
  string(REGEX REPLACE "/+$" "" olvane_prefix "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${olvane_sbindir}")
    set(olvane_daemon "${olvane_sbindir}/olvane-icap")
  else()
    set(olvane_daemon "${olvane_prefix}/${olvane_sbindir}/olvane-icap")
  endif()
  set(olvane_module "${olvane_prefix}/lib/olvane/ecap_relay.so")
  set(olvane_doc "${olvane_prefix}/${olvane_docdir}")

  function(olvane_render source destination)
    file(READ "${olvane_packaging_dir}/${source}" text)
    string(REPLACE "/usr/sbin/olvane-icap" "${olvane_daemon}" text "${text}")
    string(REPLACE "/usr/lib/olvane/ecap_relay.so" "${olvane_module}" text "${text}")
    string(REPLACE "/usr/share/doc/olvane-web-proxy" "${olvane_doc}" text "${text}")
    get_filename_component(name "${source}" NAME)
    file(MAKE_DIRECTORY "${olvane_render_dir}")
    file(WRITE "${olvane_render_dir}/${name}" "${text}")
    file(INSTALL DESTINATION "${destination}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${olvane_render_dir}/${name}")
  endfunction()

  olvane_render(systemd/olvane-icap.service "${olvane_prefix}/lib/systemd/system")
  olvane_render(systemd/olvane-icap-register.service "${olvane_prefix}/lib/systemd/system")
  olvane_render(systemd/olvane-icap.socket "${olvane_prefix}/lib/systemd/system")
  olvane_render(squid/squid-olvane.conf "${olvane_doc}")
]])

install(FILES ${OLVANE_PACKAGING_DIR}/systemd/olvane-icap.tmpfiles
        DESTINATION lib/tmpfiles.d RENAME olvane-icap.conf)
install(FILES ${OLVANE_PACKAGING_DIR}/systemd/olvane-icap.sysusers
        DESTINATION lib/sysusers.d RENAME olvane-icap.conf)
# The HTTPS snippet names only Squid's own paths and the operator's CA: nothing to rewrite.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${OLVANE_PACKAGING_DIR}/web-proxy-config.toml
              ${OLVANE_PACKAGING_DIR}/squid/squid-olvane-https.conf
        DESTINATION ${OLVANE_DOC_DIR})
install(FILES ${OLVANE_PACKAGING_DIR}/squid/README.md DESTINATION ${OLVANE_DOC_DIR} RENAME squid.md)
# The README links its pages as docs/<page>.md: keep that shape under the doc folder.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${OLVANE_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md")

# The manual page of the daemon.
install(FILES ${OLVANE_PACKAGING_DIR}/man/olvane-icap.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The Debian package is built from these files by debhelper (debian/, scripts/package.sh):
# it registers every unit, sysusers.d and tmpfiles.d entry installed above, so a new one
# needs no change there.
