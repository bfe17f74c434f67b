# What `cmake --install` lays out and what CPack puts in the .deb: paths are relative to the
# system root, so the package and `cmake --install build --prefix /some/stage` (or DESTDIR) agree.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install root" FORCE)
endif()

install(TARGETS kivaro RUNTIME DESTINATION usr/bin)
install(FILES db/schema.sql DESTINATION usr/share/kivaro)
install(FILES README.md DESTINATION usr/share/doc/kivaro)
# The manual the README links to, at the same relative place, so its links work on the machine.
install(DIRECTORY docs DESTINATION usr/share/doc/kivaro)
install(FILES packaging/kivaro.service DESTINATION lib/systemd/system)
# Secrets, read by systemd as root before it drops to the service's account: root's alone.
install(FILES packaging/kivaro.env DESTINATION etc/kivaro
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES packaging/index.html DESTINATION var/lib/kivaro/content)

# The package test builds the program alone first; installing need not build every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Passkey and authenticator-app sign-in in front of a private web site")
set(CPACK_PACKAGE_CONTACT "Kivaro operators <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
