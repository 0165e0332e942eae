tesvan_add_module(servo_admin SOURCES src/protocol/joint_commands.cpp src/protocol/value_codes.cpp)
