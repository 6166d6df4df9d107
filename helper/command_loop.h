// The recording run's command loop: command lines on standard input, event lines on standard
// output, "elapsed", "space" and the microphone's level on their schedules, and the end of
// the run on stop, discard, a termination signal or the end of standard input.
#pragma once

namespace tavro::helper {

// Gives the exit status.
int RecordingRun();

}  // namespace tavro::helper
