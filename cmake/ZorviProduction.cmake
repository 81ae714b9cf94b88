# zorvi_write_production_sources(<output>)
#
# Writes the production sources, one path per line relative to the project root: every source
# of a library or program defined under src/, and none of a test program (zorvi_add_test records
# those in the global property ZORVI_TEST_TARGETS). The style checks read this list, so what is
# production is decided by the CMake targets, not by file names. Generated sources (in the build
# tree) are left out. Call it after every src/ folder has been added.
# zorvi_production_elsewhere(<source>...)
#
# Sources of a production target that this build's configuration does not compile (the other
# variant of a platform service, say). They are written to production_sources_elsewhere.txt
# beside the list, so that the layer check reads them too; clang-tidy, which needs their compile
# commands, checks them in the configuration that builds them.
function(zorvi_production_elsewhere)
  foreach(s ${ARGN})
    if(NOT IS_ABSOLUTE ${s})
      set(s ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${s})
    set_property(GLOBAL APPEND PROPERTY ZORVI_PRODUCTION_ELSEWHERE ${rel})
  endforeach()
endfunction()

function(_zorvi_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _zorvi_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(zorvi_write_production_sources output)
  get_property(tests GLOBAL PROPERTY ZORVI_TEST_TARGETS)
  set(src_root ${PROJECT_SOURCE_DIR}/src)
  set(lines "")
  get_property(subdirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${subdirs})
    string(FIND "${dir}/" "${src_root}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    _zorvi_targets_under(${dir} targets)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
         OR t IN_LIST tests)
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      get_target_property(source_dir ${t} SOURCE_DIR)
      foreach(s ${sources})
        if(s MATCHES "\\$<")
          continue()
        endif()
        if(NOT IS_ABSOLUTE ${s})
          set(s ${source_dir}/${s})
        endif()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${s})
        if(rel MATCHES "^src/")
          list(APPEND lines ${rel})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES lines)
  list(SORT lines)
  list(JOIN lines "\n" content)
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}\n" @ONLY)

  get_property(elsewhere GLOBAL PROPERTY ZORVI_PRODUCTION_ELSEWHERE)
  list(REMOVE_ITEM elsewhere ${lines})
  list(SORT elsewhere)
  list(JOIN elsewhere "\n" content)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(stem ${output} NAME_WE)
  file(CONFIGURE OUTPUT ${dir}/${stem}_elsewhere.txt CONTENT "${content}\n" @ONLY)
endfunction()
