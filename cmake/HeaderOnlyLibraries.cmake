# The header-only libraries of the command line: CLI11, stb_image_write,
# nlohmann-json and Boost (Asio and Beast, for the station's page).
# Each comes onto the include path with its own folder only, never
# /usr/include itself: a cross build must not see the build machine's other
# headers, which would stand in for its own system's.
include_guard(GLOBAL)

if(NOT TARGET CLI11::CLI11)
  if(CMAKE_CROSSCOMPILING)
    # Debian's CLI11 has no folder of its own (/usr/include/CLI), so the
    # build gets one that holds only CLI/.
    find_path(VIREO_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(_cli11_dir ${CMAKE_BINARY_DIR}/header-only/cli11)
    file(MAKE_DIRECTORY ${_cli11_dir})
    file(CREATE_LINK ${VIREO_CLI11_INCLUDE}/CLI ${_cli11_dir}/CLI SYMBOLIC)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_cli11_dir})
  else()
    find_package(CLI11 REQUIRED)
  endif()
endif()

# The PNG encoder of font-preview (Debian: libstb-dev), one for every system.
find_path(VIREO_STB_INCLUDE stb_image_write.h PATHS /usr/include/stb NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(vireo_stb_image_write INTERFACE)
target_include_directories(vireo_stb_image_write SYSTEM INTERFACE ${VIREO_STB_INCLUDE})

# The JSON of --json (Debian: nlohmann-json3-dev).
if(NOT TARGET nlohmann_json::nlohmann_json)
  if(CMAKE_CROSSCOMPILING)
    find_path(VIREO_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(_nlohmann_dir ${CMAKE_BINARY_DIR}/header-only/nlohmann)
    file(MAKE_DIRECTORY ${_nlohmann_dir})
    file(CREATE_LINK ${VIREO_NLOHMANN_INCLUDE}/nlohmann ${_nlohmann_dir}/nlohmann SYMBOLIC)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_nlohmann_dir})
  else()
    find_package(nlohmann_json 3 REQUIRED)
  endif()
endif()

# Asio and Beast, for the station's page (Debian: libboost-dev).
if(NOT TARGET vireo_boost_headers)
  find_path(VIREO_BOOST_INCLUDE boost/beast.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(vireo_boost_headers INTERFACE IMPORTED GLOBAL)
  if(CMAKE_CROSSCOMPILING)
    set(_boost_dir ${CMAKE_BINARY_DIR}/header-only/boost)
    file(MAKE_DIRECTORY ${_boost_dir})
    file(CREATE_LINK ${VIREO_BOOST_INCLUDE}/boost ${_boost_dir}/boost SYMBOLIC)
    target_include_directories(vireo_boost_headers SYSTEM INTERFACE ${_boost_dir})
  endif()
  # Natively the headers are on the compiler's own path already.
endif()
