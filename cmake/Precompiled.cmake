# Precompiled headers: the standard, Asio, spdlog and GoogleTest headers that nearly
# every unit includes are parsed once per kind of target instead of once per unit.
# Four kinds share one precompiled header each, made by a target of its own: the core's
# libraries and programs, those on the server's runtime (Asio compiled apart), and the
# tests of each. A unit whose flags do not match its kind's header parses the headers
# itself, as without one (GCC says so with -Winvalid-pch).

set(kovira_pch_std <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <variant>
  <vector> <spdlog/spdlog.h>)
set(kovira_pch_asio <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>)
set(kovira_pch_tests <gmock/gmock.h> <gtest/gtest.h>)

# kovira_links(<target> <library> <out>): whether the target is the project's library or
# has its definitions: links it itself, or through what the project's libraries pass on.
function(kovira_links target library out)
  set(${out} FALSE PARENT_SCOPE)
  set(seen "")
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(queue ${target} ${libs})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT t MATCHES "^kovira" OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL library)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
  endwhile()
endfunction()

# kovira_targets_in(<dir> <out>): the targets defined in the folder and below.
function(kovira_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kovira_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kovira_pch_host(<kind> <headers> <libs...>): the target that makes the kind's header,
# with the definitions that the libraries bring (those its headers depend on) and no more.
function(kovira_pch_host kind headers)
  set(source ${PROJECT_BINARY_DIR}/kovira_pch_${kind}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(kovira_pch_${kind} STATIC ${source})
  target_link_libraries(kovira_pch_${kind} PRIVATE ${ARGN})
  target_precompile_headers(kovira_pch_${kind} PRIVATE ${headers})
endfunction()

# kovira_precompile_headers(): gives every C++ library and program of the project that
# stands on its core its kind's precompiled header.
function(kovira_precompile_headers)
  kovira_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(kinds "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # The core brings spdlog and Boost's headers; a program without it has none.
    kovira_links(${target} kovira_core core)
    if(NOT core)
      continue()
    endif()
    kovira_links(${target} kovira_runtime runtime)
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(kind core)
    if(runtime)
      set(kind runtime)
    endif()
    if("GTest::gtest" IN_LIST libs)
      set(kind ${kind}_tests)
    endif()
    if(NOT kind IN_LIST kinds)
      list(APPEND kinds ${kind})
      set(headers ${kovira_pch_std})
      set(host_libs spdlog::spdlog Boost::headers Threads::Threads)
      if(runtime)
        list(APPEND headers ${kovira_pch_asio})
        list(APPEND host_libs kovira_runtime)
      endif()
      if(kind MATCHES "_tests$")
        list(APPEND headers ${kovira_pch_tests})
        list(APPEND host_libs GTest::gtest GTest::gmock)
      endif()
      kovira_pch_host(${kind} "${headers}" ${host_libs})
    endif()
    target_precompile_headers(${target} REUSE_FROM kovira_pch_${kind})
  endforeach()
endfunction()
