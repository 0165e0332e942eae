# vr_follow runs its IK on Pinocchio's C++ library. The `pin` wheel and its
# companion wheels (libpinocchio, Eigen, Boost, urdfdom, coal) install headers,
# shared libraries and CMake configs under site-packages/cmeel.prefix; ask the
# build's Python where those prefixes are (an isolated build environment
# included) and find Pinocchio through its own config.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pathlib, sys; print(';'.join(str(p / 'cmeel.prefix') for p in map(pathlib.Path, sys.path) if (p / 'cmeel.prefix').is_dir()))"
  OUTPUT_VARIABLE tesvan_cmeel_prefixes
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
list(APPEND CMAKE_PREFIX_PATH ${tesvan_cmeel_prefixes})
# Pinocchio's config looks Boost up through the FindBoost module (this file's
# policy scope only).
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 OLD)
endif()
find_package(pinocchio CONFIG)
if(NOT pinocchio_FOUND)
  message(FATAL_ERROR "vr_follow builds against the C++ side of Pinocchio from the wheels: "
    "pip install the packages of [build-system] requires in pyproject.toml (libpinocchio, cmeel-eigen, "
    "cmeel-urdfdom-headers) into the build environment, or build with build isolation.")
endif()
# The solver looks Pinocchio's C++ objects up behind its Python objects through
# the Boost.Python registry, so it links the same libboost_python as pinocchio.
# (Pinocchio's config finds Boost through a FindBoost module that leaves
# Boost_USE_DEBUG_RUNTIME on; the wheels ship release libraries only.)
set(Boost_USE_DEBUG_RUNTIME OFF)
find_package(Boost CONFIG REQUIRED COMPONENTS python${Python_VERSION_MAJOR}${Python_VERSION_MINOR})
message(STATUS "vr_follow: Pinocchio ${pinocchio_VERSION} from ${pinocchio_DIR}")

tesvan_add_module(vr_follow
  SOURCES src/kinematics/dual_arm_ik.cpp src/kinematics/pinocchio_python.cpp
    src/teleop/pose_mapping.cpp
    src/bindings/vr_follow/solver.cpp src/bindings/vr_follow/records.cpp
    src/bindings/vr_follow/core.cpp src/bindings/vr_follow/facade.cpp
  LIBS pinocchio::pinocchio_default Boost::python${Python_VERSION_MAJOR}${Python_VERSION_MINOR})

# Installed as site-packages/tesvan_driver/_lib/vr_follow*.so; the wheels' shared
# libraries are in site-packages/cmeel.prefix/lib. DT_RPATH (not RUNPATH) so
# that an LD_LIBRARY_PATH with another Pinocchio cannot take their place.
set_target_properties(vr_follow PROPERTIES
  INSTALL_RPATH "$ORIGIN/../../cmeel.prefix/lib"
  BUILD_WITH_INSTALL_RPATH ON)
target_link_options(vr_follow PRIVATE "LINKER:--disable-new-dtags")
