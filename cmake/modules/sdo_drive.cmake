tesvan_add_module(sdo_drive SOURCES src/bindings/sdo_drive/operations.cpp src/protocol/canopen.cpp)
