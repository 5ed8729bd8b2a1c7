# Checks that every folder includes only its own headers and those of the
# folders below it, so that the floor (base/, settings/) knows no port, no
# protocol and no window, and no two subsystems include each other.
#   cmake -DSOURCE_DIR=<tree> -P LayerIncludes.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed_base     base)
set(allowed_settings base settings)
set(allowed_serial   base settings serial)
set(allowed_upgrade  base settings serial upgrade)
set(allowed_fonts    base settings serial upgrade fonts)
set(allowed_signing  base settings signing)
set(allowed_serials  base settings serial upgrade serials)
set(allowed_records  base settings serial upgrade serials records)
set(allowed_devsim   base settings serial upgrade devsim)
set(allowed_station  base settings serial upgrade fonts signing serials records station)
set(allowed_web      base station web)
set(allowed_cli      base settings serial upgrade fonts signing serials records station web cli)
set(allowed_app      base settings serial upgrade fonts signing serials records app)

set(failures "")
foreach(layer base settings serial upgrade fonts signing serials records devsim station web cli app)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z0-9_]+)/.*" "\\1" folder "${line}")
      if(NOT folder IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        string(APPEND failures "  ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that run up or across the layers:\n${failures}")
endif()
