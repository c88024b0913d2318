# Installation and the Debian package (scripts/package).
#
# The four programs are helpers that the host starts, never commands for a user's PATH: they go
# where helper programs go, <prefix>/libexec/pavrel/ (/usr/libexec/pavrel/ in the package).
include(GNUInstallDirs)

set(PAVREL_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/pavrel"
    CACHE STRING "Where the four programs are installed, relative to the prefix")
install(TARGETS PavrelSystemAudio PavrelRecordingOverlay PavrelMeetingOverlay PavrelMeetingDetect
        RUNTIME DESTINATION "${PAVREL_INSTALL_DIR}")
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pavrel-helpers)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Pavrel")
set(CPACK_PACKAGE_CONTACT "Pavrel developers <dev@pavrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Native helpers of the Pavrel meeting recorder: audio capture, overlays, meeting detector")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Four programs the Pavrel desktop meeting recorder starts as child processes:\n\
PavrelSystemAudio (system audio and microphone capture with echo cancellation),\n\
PavrelRecordingOverlay (floating recording control), PavrelMeetingOverlay (meeting prompt\n\
web panel) and PavrelMeetingDetect (meeting detector). Installed in /usr/libexec/pavrel.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps): WebKitGTK, GTK,
# libpulse, speexdsp, libsystemd. What they load by name at run time is listed here: the icon
# theme and SVG loader for the overlay's symbols; CJK fonts for its labels are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adwaita-icon-theme, librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, pipewire-pulse | pulseaudio")
set(CPACK_STRIP_FILES ON)
include(CPack)
