# Install rules and the Debian package.
#
#   cmake --install build --prefix PREFIX
#     PREFIX/bin              transcoder
#     PREFIX/lib              the libraries: libframepool, libgpuresize (with
#                             CUDA), the JVM bridges libhostdec and libhostenc,
#                             and the back-end layers and lock provider they
#                             and transcoder load
#     PREFIX/include/transcoder  public headers of libframepool (and libgpuresize)
#     PREFIX/lib/cmake/transcoder  find_package(transcoder CONFIG): transcoder::framepool
#                             (and transcoder::gpuresize)
#     PREFIX/lib/pkgconfig    framepool.pc (and gpuresize.pc)
#     PREFIX/share/java       hostdec_java.jar, the Java classes of the bridges
#   cpack --config build/CPackConfig.cmake   (from the build directory: cpack -G DEB)
#     transcoder_<version>_<arch>.deb with the same tree under /usr, plus the
#     crash-log directory, and dependencies derived by dpkg-shlibdeps.
#
# Installed programs and libraries find their siblings through the run path
# $ORIGIN/../lib (libhostenc: $ORIGIN), set at the top level, so an installed
# tree works wherever it is put. The library directory is "lib" (not a
# multiarch one) because that run path names it.
include(CMakePackageConfigHelpers)

set(TRANSCODER_INCLUDE_DESTINATION include/transcoder)
set(TRANSCODER_CMAKE_DESTINATION lib/cmake/transcoder)

install(TARGETS transcoder RUNTIME DESTINATION bin)

# Libraries other programs link: exported to the CMake package.
set(exported_libraries framepool)
install(FILES ${PROJECT_SOURCE_DIR}/buffer/BufferProvider.h
        DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})
if(TARGET gpuresize)
  list(APPEND exported_libraries gpuresize)
  install(FILES ${PROJECT_SOURCE_DIR}/resizer/GpuResize.h
          DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})
endif()
install(TARGETS ${exported_libraries} EXPORT transcoderTargets
        LIBRARY DESTINATION lib
        INCLUDES DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})

# The JVM bridges and the libraries loaded at run time by them and by
# transcoder (libx264enc_layer is opened by name, so it must lie beside them).
install(TARGETS hostdec hostenc slogger lockhub
                avdec_layer avenc_layer h264dec_layer h264enc_layer x264enc_layer
                gpudec_layer gpuenc_layer planescale
        LIBRARY DESTINATION lib)
install_jar(hostdec_java DESTINATION share/java)

install(EXPORT transcoderTargets NAMESPACE transcoder::
        DESTINATION ${TRANSCODER_CMAKE_DESTINATION} FILE transcoderTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/transcoderConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/transcoderConfig.cmake
  INSTALL_DESTINATION ${TRANSCODER_CMAKE_DESTINATION})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/transcoderConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/transcoderConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/transcoderConfigVersion.cmake
        DESTINATION ${TRANSCODER_CMAKE_DESTINATION})
foreach(library ${exported_libraries})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${library}.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${library}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${library}.pc DESTINATION lib/pkgconfig)
endforeach()

# The crash log's directory, at the fixed place the crash handler writes to.
# Only the package carries it (component "crashlog", left out of a plain
# cmake --install, which must not write outside its prefix); a program
# started on a machine without it creates it. Owned by root, writable by
# root only: a core that runs the router under another account gives it
# that account with dpkg-statoverride, which survives upgrades.
install(DIRECTORY DESTINATION /usr/local/QuorvantHub/logs/transcoder
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        COMPONENT crashlog EXCLUDE_FROM_ALL)

# ---- Debian package -------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME transcoder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "transcoder maintainers <transcoder@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native video transcoding back end of a media server")
set(CPACK_PACKAGE_DESCRIPTION
    "A router process with one worker process per session that decodes and encodes video for\n"
    "a media server over ZeroMQ and shared memory, the JVM bridge libraries that run the same\n"
    "codecs in the server's JVM, and a pool of reusable frame buffers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # transcoder_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Staged with DESTDIR, so that the absolute destination of the crash-log
# directory lands in the package rather than on the build machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Everything a plain install has, and the crash-log directory.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};crashlog;/")
include(CPack)
