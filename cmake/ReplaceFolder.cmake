# cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P ReplaceFolder.cmake
# Makes DESTINATION an exact copy of SOURCE (removed when SOURCE is missing).
file(REMOVE_RECURSE "${DESTINATION}")
if(IS_DIRECTORY "${SOURCE}")
  get_filename_component(parent "${DESTINATION}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
