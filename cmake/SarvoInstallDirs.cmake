# The install layout (GNUInstallDirs) and the defaults made from it: one
# place for the daemon's folders and the installed files' folders, used by
# the generated header common/defaults.h and the installed data files.
include(GNUInstallDirs)

# Private files: the daemon, its service record, the web-process extension.
set(SARVO_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/sarvo" CACHE STRING
    "Folder (relative to the prefix) of the daemon and the shell's web extension")
if(IS_ABSOLUTE "${SARVO_INSTALL_PKGLIBDIR}")
  set(SARVO_FULL_PKGLIBDIR "${SARVO_INSTALL_PKGLIBDIR}")
else()
  set(SARVO_FULL_PKGLIBDIR "${CMAKE_INSTALL_PREFIX}/${SARVO_INSTALL_PKGLIBDIR}")
endif()

# The daemon's run-time folders live in /run whatever the prefix.
set(SARVO_STATE_DIR "/run/sarvo")
set(SARVO_CONTROL_SOCKET "${SARVO_STATE_DIR}/control")
set(SARVO_DRIVES_ROOT "${SARVO_STATE_DIR}/drives")
set(SARVO_EMULATED_DIR "${SARVO_STATE_DIR}/emulated")
set(SARVO_GROUP "sarvo")

# systemd's unit folder: /lib/systemd/system for a /usr package on Debian 12
# (where the service manager and lintian look), else under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SARVO_SYSTEMD_UNITDIR "/lib/systemd/system" CACHE PATH "systemd unit folder")
else()
  set(SARVO_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
      "systemd unit folder")
endif()

configure_file(${CMAKE_SOURCE_DIR}/common/defaults.h.in
               ${CMAKE_BINARY_DIR}/gen/common/defaults.h @ONLY)
