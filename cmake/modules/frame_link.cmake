tesvan_add_module(frame_link SOURCES src/protocol/value_codes.cpp)
