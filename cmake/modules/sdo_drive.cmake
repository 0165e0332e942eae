tesvan_add_module(sdo_drive SOURCES tesvan_driver/_lib/sdo_drive_operations.cpp src/protocol/canopen.cpp)
