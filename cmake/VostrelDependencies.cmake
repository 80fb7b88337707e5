# Libraries shared by several components. A component that needs something rarer finds it itself.
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
# Boost.JSON and Boost.URL have no compiled libraries in Debian 1.81: common/ builds their
# sources once into vostrel_boost (link that target, not Boost::json).
find_package(Boost 1.81 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
if(VOSTREL_BENCH)
  find_package(benchmark REQUIRED)
endif()
