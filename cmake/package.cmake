# The Debian package: `cpack -G DEB` in a build folder. Its dependencies are read from
# the binaries (dpkg-shlibdeps); the plugins Qt loads at run time are named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME project1)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raster graphics editor drawing lines, rectangles and ellipses")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Графический редактор is a small raster drawing program: mark two points\n"
  "with the mouse on a 400 x 400 pixel area and draw a line, a rectangle or an\n"
  "ellipse between them in the colours you choose.\n"
  "Pictures open and save as BMP, XPM, PNG, PBM, PGM, PPM, JPEG and TIFF. GIF,\n"
  "ICO, CUR and ICNS open and save back unchanged.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EDITOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Debian reads the licence from the copyright file that data/ installs.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TIFF and ICNS come through Qt's image-format plugins, which no binary links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-image-formats-plugins")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
