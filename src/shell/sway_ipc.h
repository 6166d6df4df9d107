// Placing a floating window under sway, which centres a floating X11 window whenever it
// resizes and ignores the position the window asks for. Its IPC socket ($SWAYSOCK) runs a
// "move absolute position" command for the window instead.
#pragma once

#include <string>

namespace tavro::shell {

// True when the program runs under sway (its IPC socket is named in the environment).
bool UnderSway();

// The command that moves this process's window titled title to (x, y) in layout coordinates.
std::string SwayMoveCommand(int pid, const std::string& title, int x, int y);

// Runs command over sway's IPC on a background task; a failure is logged. Never blocks.
void RunSwayCommand(std::string command);

}  // namespace tavro::shell
