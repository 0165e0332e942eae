// Timing and thresholds of the automatic zero calibration of a joint motor.
#pragma once

namespace tesvan::calibration {

// End-stop search: one MIT command and one status read per cycle, then a pause.
constexpr double kSearchPause = 0.05;   // s between search cycles
constexpr double kStatusWait = 0.1;     // s a status read waits for its reply
constexpr double kCommandKp = 0.0;      // the search drives by velocity and torque alone
constexpr double kCommandKd = 1.0;
// Each MIT command is answered by the motor with a feedback frame. Waiting
// for that answer keeps the bus in step, so the next status read gets the
// reply to its own request and not an older answer still waiting on the bus.
// The answer comes within a millisecond; the wait stays short so that a motor
// that leaves commands unanswered still gives enough samples per stall window.
constexpr double kCommandAnswerWait = 0.01;  // s

// Stall detection: the fewest samples in the window that can count as a stall.
constexpr long kMinimumSamples = 5;

// Timed position hold.
constexpr double kHoldPause = 0.02;  // s between hold commands

// Calibration procedure pauses, in seconds.
constexpr double kAfterEnable = 0.5;
constexpr double kAfterPositiveStop = 1.0;
constexpr double kAfterHold = 0.5;
constexpr double kAfterStop = 0.5;
constexpr double kAfterZero = 0.5;

}  // namespace tesvan::calibration
