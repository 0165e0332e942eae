tesvan_add_module(bus_setup SOURCES src/network/can_links.cpp)
