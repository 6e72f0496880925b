# The places of an installed system (FHS, as a Debian package has them). The prefix defaults to
# /usr rather than /usr/local so that the build that tests the command is the one a package
# carries; with /usr, GNUInstallDirs puts settings in /etc, state in /var and libraries in the
# multiarch folder.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
elseif(NOT DEFINED CACHE{FA_LAYOUT} AND DEFINED CACHE{FA_SANITIZE} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  # A build folder configured before this default: its /usr/local was CMake's, not a choice.
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
set(FA_LAYOUT 1 CACHE INTERNAL "The install prefix default has been applied")
include(GNUInstallDirs)

set(FA_INSTALLED_EXECUTABLE ${CMAKE_INSTALL_FULL_BINDIR}/filteraction)
set(FA_SETTINGS_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/filteraction)
set(FA_SETTINGS_FILE ${FA_SETTINGS_DIR}/gateway.ini)
set(FA_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/filteraction)
set(FA_SPOOL_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/spool/filteraction)
set(FA_RESOURCE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/filteraction/resources)
