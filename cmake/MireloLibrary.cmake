# mirelo_library(NAME LIBS ... [EXCLUDE header ...]): a static library of every .cpp and .h in
# the current folder (not in subfolders), less the excluded headers. New files are picked up
# at the next configure.
function(mirelo_library NAME)
  cmake_parse_arguments(L "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(excluded IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM headers ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources AND NOT headers)
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${L_LIBS})
    return()
  endif()
  # A folder of headers alone still compiles: their QObject classes need the code moc makes.
  add_library(${NAME} STATIC ${sources} ${headers})
  set_target_properties(${NAME} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${NAME} PUBLIC ${L_LIBS})
endfunction()
