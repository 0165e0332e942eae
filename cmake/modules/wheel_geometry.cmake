tesvan_add_module(wheel_geometry SOURCES src/kinematics/swerve.cpp)
