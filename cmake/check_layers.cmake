# Fails when a file of the stack includes a header of a layer above its own.
# Run with -DROOT=<source directory>. The layers and what each may include:
# its own headers and those of every layer below it. resolver and services
# stand side by side above the transport (services may use the resolver).
# The dumps layer (the packet debugger's output and the statistics printout)
# reads every layer under the start-up. The BSD sockets sit above the start-up code, since their first
# call starts the stack; they use the resolver, not the services.
set(layers platform core diag link net transport resolver services dumps startup bsd)
set(below_platform)
set(below_core platform)
set(below_diag core platform)
set(below_link diag core platform)
set(below_net link diag core platform)
set(below_transport net link diag core platform)
set(below_resolver transport net link diag core platform)
set(below_services resolver transport net link diag core platform)
set(below_dumps services resolver transport net link diag core platform)
set(below_startup dumps services resolver transport net link diag core platform)
set(below_bsd startup resolver transport net link diag core platform)

function(layer_of_file path out)
  string(REGEX MATCH "^[a-z0-9_]+" dir "${path}")
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# The layer of an included name: a stack directory, or a public header
# (<tcp.h> declares the socket records of the transport, <sys/kiwa_socket.h>
# the BSD calls, <sys/kiwa_netdb.h> the resolver's getaddrinfo; the other
# <sys/kiwa_...> the error numbers of the core).
# Anything else is the host's.
function(layer_of_include name out)
  if(name STREQUAL "tcp.h")
    set(${out} transport PARENT_SCOPE)
  elseif(name STREQUAL "sys/kiwa_socket.h")
    set(${out} bsd PARENT_SCOPE)
  elseif(name STREQUAL "sys/kiwa_netdb.h")
    set(${out} resolver PARENT_SCOPE)
  elseif(name MATCHES "^sys/kiwa_")
    set(${out} core PARENT_SCOPE)
  else()
    layer_of_file("${name}" l)
    list(FIND layers "${l}" i)
    if(i EQUAL -1)
      set(${out} "" PARENT_SCOPE)
    else()
      set(${out} ${l} PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(bad 0)
foreach(dir core diag link net transport resolver services dumps startup bsd)
  file(GLOB files RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
  foreach(f ${files})
    layer_of_file("${f}" own)
    file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
      layer_of_include("${name}" theirs)
      if(theirs STREQUAL "" OR theirs STREQUAL own)
        continue()
      endif()
      list(FIND below_${own} ${theirs} i)
      if(i EQUAL -1)
        message(SEND_ERROR "${f} (layer ${own}) includes ${name} of the higher layer ${theirs}")
        set(bad 1)
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes must run down the layers")
endif()
