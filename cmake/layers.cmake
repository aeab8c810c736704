# Layers. Every folder of the system is one library target that names, with USES, the layer
# targets below it. A folder's files may include headers of their own folder and of the
# folders those targets stand for (and theirs, transitively), nothing else: the build checks
# every folder with cmake/check-includes.cmake before it compiles the folder's libraries, so
# an include of a higher layer fails the build.

# kuvz_layer(<target> SOURCES <files...> [USES <layer targets...>] [LIBS <other libraries...>])
# The library of the current folder. In the core folders it is an object library, and
# kuvz_core_library gathers every one into kuvzcore; elsewhere a static library.
function(kuvz_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;USES;LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder IN_LIST KUVZ_CORE_FOLDERS)
    add_library(${name} OBJECT ${L_SOURCES})
  else()
    add_library(${name} STATIC ${L_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${L_USES} ${L_LIBS})
  kuvz_layer_uses(${name} ${L_USES})
  if(folder IN_LIST KUVZ_CORE_FOLDERS)
    set_property(GLOBAL APPEND PROPERTY KUVZ_CORE_LAYERS ${name})
    set_property(GLOBAL APPEND PROPERTY KUVZ_CORE_LIBS ${L_LIBS})
  endif()
endfunction()

# kuvz_layer_uses(<target> <layer targets...>): records what the current folder may include
# through <target> (an existing target of any kind) and has the folder checked.
function(kuvz_layer_uses name)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(dirs ${folder})
  foreach(used ${ARGN})
    if(TARGET ${used})
      get_target_property(more ${used} KUVZ_LAYER_DIRS)
      if(more)
        list(APPEND dirs ${more})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_property(TARGET ${name} PROPERTY KUVZ_LAYER_DIRS ${dirs})
  get_target_property(type ${name} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_property(DIRECTORY APPEND PROPERTY KUVZ_FOLDER_DIRS ${dirs})
    set_property(DIRECTORY APPEND PROPERTY KUVZ_FOLDER_TARGETS ${name})
    get_property(deferred DIRECTORY PROPERTY KUVZ_FOLDER_CHECK_DEFERRED)
    if(NOT deferred)
      set_property(DIRECTORY PROPERTY KUVZ_FOLDER_CHECK_DEFERRED ON)
      cmake_language(DEFER CALL kuvz_check_folder)
    endif()
  endif()
endfunction()

# Runs at the end of a folder's CMakeLists.txt: one check of the folder's includes against
# the union of what its libraries use; every library of the folder waits for it.
function(kuvz_check_folder)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(dirs DIRECTORY PROPERTY KUVZ_FOLDER_DIRS)
  get_property(targets DIRECTORY PROPERTY KUVZ_FOLDER_TARGETS)
  list(REMOVE_DUPLICATES dirs)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  string(REPLACE "/" "_" tag ${folder})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/includes.checked)
  string(REPLACE ";" "|" allowed "${dirs}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DFOLDER=${folder} "-DALLOWED=${allowed}"
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check-includes.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check-includes.cmake
    COMMENT "Checking the includes of ${folder}/"
    VERBATIM)
  add_custom_target(includes_${tag} DEPENDS ${stamp})
  foreach(t ${targets})
    add_dependencies(${t} includes_${tag})
  endforeach()
endfunction()

# kuvz_core_library(<name>): the shared library of every core layer, whole. Programs and tests
# link it, never a core layer itself.
function(kuvz_core_library name)
  get_property(layers GLOBAL PROPERTY KUVZ_CORE_LAYERS)
  get_property(libs GLOBAL PROPERTY KUVZ_CORE_LIBS)
  set(objects)
  foreach(layer ${layers})
    list(APPEND objects $<TARGET_OBJECTS:${layer}>)
  endforeach()
  add_library(${name} SHARED ${objects} ${CMAKE_SOURCE_DIR}/scripts/empty.cpp)
  target_link_libraries(${name} PUBLIC ${libs} Threads::Threads)
  set(dirs)
  foreach(layer ${layers})
    get_target_property(more ${layer} KUVZ_LAYER_DIRS)
    list(APPEND dirs ${more})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_property(TARGET ${name} PROPERTY KUVZ_LAYER_DIRS ${dirs})
endfunction()
