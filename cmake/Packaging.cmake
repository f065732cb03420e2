# Installation layout and the Debian package (CPack DEB).
#
#   <prefix>/bin/KestoXHRService                        the agent
#   <prefix>/share/KestoXHRService/translations/        its string tables
#   <prefix>/share/applications/KestoXHRService.desktop desktop entry
#   <prefix>/share/icons/hicolor/scalable/apps/         icon
#   <prefix>/share/man/man1/KestoXHRService.1.gz        manual page
#   <prefix>/share/doc/kestoxhrservice/                 copyright, changelog
#   <prefix>/lib/KestoXHRService/                       the vendors' token modules (empty)
#   /etc/KestoXHRService/KestoXHRService.json           system-wide settings (a conffile)
#
# The program finds its files relative to the folder it runs from (<prefix>/bin), so an unpacked
# copy of the package works wherever it lies. scripts/package.sh builds the package.

set(kx_package_name kestoxhrservice)
set(kx_packaging_dir ${CMAKE_SOURCE_DIR}/packaging)

install(FILES ${CMAKE_SOURCE_DIR}/resources/translations/en.json
              ${CMAKE_SOURCE_DIR}/resources/translations/zh-Hant.json
              ${CMAKE_SOURCE_DIR}/resources/translations/zh-Hans.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/KestoXHRService/translations)
install(FILES ${kx_packaging_dir}/KestoXHRService.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${kx_packaging_dir}/KestoXHRService.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY DESTINATION lib/KestoXHRService)
install(FILES ${kx_packaging_dir}/KestoXHRService.json DESTINATION /etc/KestoXHRService)

# Compressed the way Debian wants them (gzip -9n: no name, no time stamp).
find_program(KX_GZIP gzip REQUIRED)
set(kx_gz_dir ${CMAKE_BINARY_DIR}/packaging)
foreach(pair "KestoXHRService.1;KestoXHRService.1.gz" "changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${kx_gz_dir}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kx_gz_dir}
    COMMAND ${KX_GZIP} -9nc ${kx_packaging_dir}/${source} > ${kx_gz_dir}/${target}
    DEPENDS ${kx_packaging_dir}/${source} VERBATIM)
  list(APPEND kx_gz_files ${kx_gz_dir}/${target})
endforeach()
add_custom_target(kx_packaging_files ALL DEPENDS ${kx_gz_files})
install(FILES ${kx_gz_dir}/KestoXHRService.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kx_gz_dir}/changelog.gz ${kx_packaging_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${kx_package_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME KestoXHRService)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KestoXHRService developers")
set(CPACK_PACKAGE_CONTACT "KestoXHRService developers <kestoxhrservice@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent that lets web pages use a USB cryptographic token")
set(CPACK_PACKAGE_DESCRIPTION
  "KestoXHRService serves web pages of allowed sites the operations of a USB token
through the token's PKCS#11 module: loading the module, PIN login and change,
certificates, signatures (PKCS#1 and PKCS#7), certificate requests and card
provisioning. It listens on 127.0.0.1 only and shows its own PIN, keypad,
certificate and progress dialogs from the tray.
.
A deployment sets the allowed sites and the token module paths for every user
in /etc/KestoXHRService/KestoXHRService.json; the vendors' modules go in
/usr/lib/KestoXHRService/. KestoXHRService --diagnose checks an installation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${kx_package_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed with dpkg-shlibdeps; Qt's platform plugins are loaded at run
# time, so no library names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The dialogs speak Traditional and Simplified Chinese: without a CJK font their texts and the
# certificate names show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kx_packaging_dir}/conffiles;${kx_packaging_dir}/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
