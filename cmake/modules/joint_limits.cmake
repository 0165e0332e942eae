tesvan_add_module(joint_limits SOURCES src/bindings/joint_limits/resolution.cpp)
