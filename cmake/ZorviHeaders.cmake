# zorvi_expose_headers(<target> [ROOT <dir>])
#
# Makes the headers of the current source folder, and only those, visible to <target> and to
# whatever links it, under their usual path ("engine/net/socket.h"). Every library names its own
# folder this way instead of putting all of src/ on the include path, so a module reaches another
# module's headers only by linking it: an include of a module that is not a dependency fails to
# compile. The headers appear as links in a per-target folder of the build tree; ROOT is the
# directory the include paths are relative to (src/ by default, the project root for testing/
# and tests/).
function(zorvi_expose_headers target)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  file(RELATIVE_PATH rel ${ARG_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # Start from an empty folder so that a removed or renamed header does not linger.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/${rel}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
