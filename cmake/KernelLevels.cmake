# Kernel files named *_sse2.cpp and *_avx2.cpp are built with that instruction set's flags on
# x86; elsewhere they build plain and offer nothing (each guards its body on the flag's macro).
function(quillmere_kernel_level_flags)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86")
    return()
  endif()
  foreach(src ${ARGN})
    if(src MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse2")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2")
    endif()
  endforeach()
endfunction()
