# mirelo_library(NAME folder LIBS ...): a static library of every .cpp in the current
# folder (not in subfolders). New files are picked up at the next configure.
function(mirelo_library NAME)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${L_LIBS})
    return()
  endif()
  add_library(${NAME} STATIC ${sources} ${headers})
  target_link_libraries(${NAME} PUBLIC ${L_LIBS})
endfunction()
