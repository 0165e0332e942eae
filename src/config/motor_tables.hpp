// Fixed tables of the robot's joint motors: which model sits at each motor
// number of each component, the built-in direction multipliers, and the
// chassis wheel motors. Plain data; the loader turns it into host mappings.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace tesvan::config {

inline constexpr const char *kArm = "arm";
inline constexpr const char *kHead = "head";
inline constexpr const char *kChassis = "chassis";
inline constexpr const char *kLeft = "left";
inline constexpr const char *kRight = "right";

// The motor number that selects the default configuration of any component.
inline constexpr const char *kDefaultConfigNumber = "127";

// One row of the model map. `side` is null for components without sides.
// Rows stand in map order: components arm, head, chassis; the arm's left side
// before its right; numbers ascending within each.
struct ModelRow {
    const char *component;
    const char *side;
    const char *number;
    const char *model;
};

inline constexpr std::array<ModelRow, 22> kModelMap{{
    {kArm, kLeft, "1", "RS04"},    {kArm, kLeft, "2", "RS04"},    {kArm, kLeft, "3", "RS03"},
    {kArm, kLeft, "4", "RS03"},    {kArm, kLeft, "5", "RS00"},    {kArm, kLeft, "6", "RS00"},
    {kArm, kLeft, "7", "RS00"},    {kArm, kLeft, "8", "RS00"},    {kArm, kRight, "1", "RS04"},
    {kArm, kRight, "2", "RS04"},   {kArm, kRight, "3", "RS03"},   {kArm, kRight, "4", "RS03"},
    {kArm, kRight, "5", "RS00"},   {kArm, kRight, "6", "RS00"},   {kArm, kRight, "7", "RS00"},
    {kArm, kRight, "8", "RS00"},   {kHead, nullptr, "1", "RS00"}, {kHead, nullptr, "2", "RS00"},
    {kChassis, nullptr, "1", "RS03"}, {kChassis, nullptr, "2", "RS03"},
    {kChassis, nullptr, "3", "RS03"}, {kChassis, nullptr, "4", "RS03"},
}};

// A section of the built-in direction configuration: motor_1 .. motor_<count>,
// all with the same multiplier. Sections stand in document order.
struct DirectionSection {
    const char *component;
    const char *side;  // null: the section sits directly under the component
    int count;
    double multiplier;
};

inline constexpr std::array<DirectionSection, 4> kDefaultDirections{{
    {kArm, kLeft, 8, -1.0},
    {kArm, kRight, 8, 1.0},
    {kHead, nullptr, 2, 1.0},
    {kChassis, nullptr, 8, 1.0},
}};

// Motor numbers a direction query covers when the caller names none.
struct ComponentSize {
    const char *component;
    int count;
};

inline constexpr std::array<ComponentSize, 3> kDirectionMotorCounts{{
    {kArm, 8},
    {kHead, 2},
    {kChassis, 8},
}};

// The left arm's motors turn the other way round: mirrored mounting.
inline constexpr double kLeftArmMultiplier = -1.0;
inline constexpr double kPlainMultiplier = 1.0;
// A motor that its direction section does not list keeps its sense.
inline constexpr double kUnlistedMultiplier = 1.0;

// The steering and drive motor of each swerve module.
struct WheelMotors {
    const char *position;
    const char *steering;
    const char *drive;
};

inline constexpr std::array<WheelMotors, 4> kChassisWheels{{
    {"front_left", "1", "2"},
    {"front_right", "3", "4"},
    {"rear_left", "5", "6"},
    {"rear_right", "7", "8"},
}};

// Key of a motor inside a direction section: "motor_" and its number as text.
inline std::string direction_key(const std::string &number) { return "motor_" + number; }

}  // namespace tesvan::config
