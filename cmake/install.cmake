# Install: the program, its man page and the bash and zsh completion, the
# last three generated at build time from the option table by qmpost_gen; and
# a Debian package of the same files (cpack -G DEB, or the `package` target).
include(GNUInstallDirs)

add_executable(qmpost_gen ${CMAKE_SOURCE_DIR}/src/tools/qmpost_gen.cpp)
target_link_libraries(qmpost_gen PRIVATE qm_driver)

set(QMPOST_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QMPOST_GENERATED
  ${QMPOST_GENERATED_DIR}/qmpost.bash ${QMPOST_GENERATED_DIR}/_qmpost ${QMPOST_GENERATED_DIR}/qmpost.1)
add_custom_command(OUTPUT ${QMPOST_GENERATED}
  COMMAND qmpost_gen ${QMPOST_GENERATED_DIR}
  DEPENDS qmpost_gen
  COMMENT "Generating the man page and shell completion of qmpost")
add_custom_target(qmpost_shell_files ALL DEPENDS ${QMPOST_GENERATED})

# zsh finds completion of packages in vendor-completions on Debian, and that
# of local installs in site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QMPOST_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(QMPOST_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()

install(TARGETS qmpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QMPOST_GENERATED_DIR}/qmpost.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QMPOST_GENERATED_DIR}/qmpost.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qmpost)
install(FILES ${QMPOST_GENERATED_DIR}/_qmpost DESTINATION ${QMPOST_ZSH_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qmpost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qmpost maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Post-processing of firmware images after linking")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
