// The test-control command of the test backend: {"cmd":"test","action":...}, read into a
// TestAction and answered with "test_done" or a bad_command error.
#pragma once

#include "base/events.h"

namespace tern {

class TestAudioControl;

// Carries out one test command on `control`; every refusal names the action and the member.
void runTestCommand(TestAudioControl& control, const Json& command);

}  // namespace tern
