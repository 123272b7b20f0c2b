# Installation and the Debian package (cpack -G DEB in the build folder).
#
# Layout under the prefix (/usr in the package): the programs live together in
# lib/image-compressor, with the encoder tools in its tools/ folder (where each
# program looks for them), and bin/ holds links to the two a person starts.
# The desktop entry, icon and AppStream metadata go where desktops look.
if(NOT TARGET image-compressor)
  return()
endif()

# `cmake --install` and cpack install what was built, without building the
# whole tree (tests and benchmarks) first; build the targets below before.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CORE_APP_ID org.imagecompressor.ImageCompressor)
set(CORE_APP_LIBDIR lib/image-compressor)
set(CORE_APP_DATA ${PROJECT_SOURCE_DIR}/src/desktop/data)

install(TARGETS image-compressor core shrink RUNTIME DESTINATION ${CORE_APP_LIBDIR})
install(TARGETS cjpeg-mod pngquant-mod advpng advdef gifsicle-mod RUNTIME DESTINATION ${CORE_APP_LIBDIR}/tools)
# The system's encoders under the names the adapters start (gifsicle is our
# wrapper around the system's), and the links in bin/.
foreach(tool cwebp gif2webp)
  find_program(CORE_INSTALL_${tool} NAMES ${tool} REQUIRED NO_CACHE)
  install(CODE "file(CREATE_LINK ${CORE_INSTALL_${tool}}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CORE_APP_LIBDIR}/tools/${tool}\" SYMBOLIC)")
endforeach()
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")")
foreach(program image-compressor shrink)
  install(CODE "file(CREATE_LINK ../${CORE_APP_LIBDIR}/${program}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
endforeach()
install(FILES ${CORE_APP_DATA}/${CORE_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CORE_APP_DATA}/${CORE_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CORE_APP_DATA}/${CORE_APP_ID}.metainfo.xml DESTINATION share/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME image-compressor)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Image Compressor developers <image-compressor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Make JPEG, PNG and GIF images smaller")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop application that compresses JPEG, PNG and GIF images, keeping a backup of each\nreplaced original; with the batch command shrink.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Shared libraries from dpkg-shlibdeps; the system encoders that the tool folder links to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gifsicle, webp, pngquant")
include(CPack)
