# kb_library(name [SEPARATE file...]): a static library of every .cpp in the
# current folder (main.cpp excepted: it belongs to an executable). A folder
# without sources yet gives an interface library, so the link group stays
# complete. With KB_UNITY the sources are compiled in batches; the files
# named after SEPARATE are compiled on their own, because a name of their
# own (in an unnamed namespace, or a header that cannot share a translation
# unit with another) clashes with one of a file beside them.
function(kb_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SEPARATE")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    if(KB_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KB_UNITY_BATCH_SIZE})
      if(arg_SEPARATE)
        set_source_files_properties(${arg_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    if(KB_LTO_LINK)
      target_compile_options(${name} PRIVATE -flto=auto -ffat-lto-objects)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  endif()
endfunction()
