# The layer libraries of the engines. Each layer is a static library whose
# headers only the layers above it see (they link it), so a header included
# upward does not compile.

# engine_layer(<name> <folder> LINKS ... SOURCES ...): the folder is on the
# include path of the layer and of whatever links it ("X.h").
function(engine_layer name folder)
  cmake_parse_arguments(A "" "" "LINKS;SOURCES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(folder)
    target_include_directories(${name} PUBLIC ${folder})
  endif()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PUBLIC ${A_LINKS})
endfunction()

# engine_folder_root(<target> <engine> <folder>): the engine's folder is
# included by its name ("<folder>/X.h") through a root holding only a link
# to it, so the target reaches exactly the folders it links, no sibling.
function(engine_folder_root target engine folder)
  set(root ${CMAKE_BINARY_DIR}/${engine}-roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${engine}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# engine_folder_library(<name> <engine> <folder> LINKS ... SOURCES ...): a
# layer of its own folder, included by the folder's name.
function(engine_folder_library name engine folder)
  engine_layer(${name} "" ${ARGN})
  engine_folder_root(${name} ${engine} ${folder})
endfunction()
