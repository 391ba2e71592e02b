# The shared-device server and its client stream (private network: discovery traffic).
tandril_add_test(tandril2_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerTest.cpp LIBS tandril2 THREADED NETNS)
if(TARGET tandril2_server_test)
    target_include_directories(tandril2_server_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/Tandril2/objects)
endif()
