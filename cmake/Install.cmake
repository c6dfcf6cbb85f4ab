# Install rules. The Debian packages are built from debian/ (dpkg-buildpackage),
# which runs these rules with the prefix /usr.
#
#   cmake --install build --prefix PREFIX        (LIBDIR: GNUInstallDirs' libdir,
#                                                 lib/<multiarch> under /usr)
#     PREFIX/bin                  transcoder, transcoder-client (the core client)
#     PREFIX/LIBDIR               libframepool (and libgpuresize with CUDA): the
#                                 libraries other programs link
#     PREFIX/LIBDIR/transcoder    private: the JVM bridges libhostdec and
#                                 libhostenc (a JVM loads them by path), the
#                                 back-end layers and the lock provider. Their
#                                 generic names (libslogger.so, liblockhub.so ...)
#                                 must not land in the system library directory.
#     PREFIX/include/transcoder   public headers of libframepool (and libgpuresize)
#     PREFIX/LIBDIR/cmake/transcoder  find_package(transcoder CONFIG)
#     PREFIX/LIBDIR/pkgconfig     framepool.pc (and gpuresize.pc)
#     PREFIX/share/java           hostdec_java.jar, the Java classes of the bridges
#     PREFIX/share/man/man1       transcoder.1, transcoder-client.1
#
# Every program and library finds its siblings through a run path relative
# to its own place ($ORIGIN), so an installed tree works wherever it is put
# and names no build path. libhostenc loads libx264enc_layer.so from its own
# directory, so the bridges share the private directory with the layers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRANSCODER_INCLUDE_DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/transcoder)
set(TRANSCODER_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/transcoder)
set(TRANSCODER_PRIVATE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/transcoder)

# Run paths, from each installed directory to the two library directories.
file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH bin_to_private /${CMAKE_INSTALL_BINDIR} /${TRANSCODER_PRIVATE_DESTINATION})
set(program_rpath "$ORIGIN/${bin_to_private}:$ORIGIN/${bin_to_lib}")

set(private_libraries hostdec hostenc slogger lockhub
    avdec_layer avenc_layer h264dec_layer h264enc_layer x264enc_layer
    gpudec_layer gpuenc_layer planescale)
set_target_properties(transcoder coreclient_program PROPERTIES INSTALL_RPATH "${program_rpath}")
set_target_properties(${private_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The bridges also link libframepool, one directory up.
set_target_properties(hostdec hostenc PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")

install(TARGETS transcoder coreclient_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${private_libraries} LIBRARY DESTINATION ${TRANSCODER_PRIVATE_DESTINATION})
install_jar(hostdec_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/transcoder.1 ${PROJECT_SOURCE_DIR}/docs/man/transcoder-client.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Libraries other programs link: exported to the CMake package. They link
# nothing of the private directory, so they need no run path.
set(exported_libraries framepool)
install(FILES ${PROJECT_SOURCE_DIR}/buffer/BufferProvider.h
        DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})
if(TARGET gpuresize)
  list(APPEND exported_libraries gpuresize)
  install(FILES ${PROJECT_SOURCE_DIR}/resizer/GpuResize.h
          DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})
endif()
set_target_properties(${exported_libraries} PROPERTIES INSTALL_RPATH "")
install(TARGETS ${exported_libraries} EXPORT transcoderTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${TRANSCODER_INCLUDE_DESTINATION})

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
# The pkg-config files find the tree from their own place (pcfiledir).
file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
foreach(library ${exported_libraries})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${library}.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${library}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${library}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The crash log's directory (/usr/local/QuorvantHub/logs/transcoder, fixed in
# the crash handler) is installed by nothing here: a plain install must not
# write outside its prefix, and a Debian package ships nothing under
# /usr/local. The package's maintainer script creates it; a program started
# on a machine without it creates it itself.
