tesvan_add_module(mast_drive SOURCES src/protocol/canopen.cpp)
