# ngtcp2 0.12 and its GnuTLS crypto helper, through pkg-config.
# Provides Ngtcp2::ngtcp2 (with ngtcp2_crypto_gnutls and GnuTLS).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2>=0.12 libngtcp2_crypto_gnutls>=0.12 gnutls>=3.7)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Ngtcp2 REQUIRED_VARS NGTCP2_LINK_LIBRARIES VERSION_VAR NGTCP2_libngtcp2_VERSION)
if(Ngtcp2_FOUND AND NOT TARGET Ngtcp2::ngtcp2)
  add_library(Ngtcp2::ngtcp2 ALIAS PkgConfig::NGTCP2)
endif()
