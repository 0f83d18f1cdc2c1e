# Libraries the portable core links (no platform libraries here).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Unicode case folding of device names.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 REQUIRED)
set(KORVANE_CORE_EXTRA_LIBS PkgConfig::IDN2 PkgConfig::SODIUM PkgConfig::TURBOJPEG PkgConfig::SPNG
    PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto Boost::headers PkgConfig::ICU)
# Asio serves only the relay connection, which is synchronous and runs no handlers on other
# threads, so its memory fences are not needed; ThreadSanitizer refuses to build them.
add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
