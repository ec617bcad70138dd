// What one digital output does when the robot is reset or an error occurs.
#pragma once

enum class DOutTargetState : int {
    True = 0,      // switched on
    False = 1,     // switched off
    NoChange = 2,  // left as it is
};
