// Each test action's word and the members it reads, in one table.
#include "app/test_commands.h"

#include <array>
#include <string_view>

#include "platform/test_audio.h"

namespace tern {

namespace {

// What an action reads besides "action": a name under `nameKey` (empty: none), "on", and the
// members of the two actions that take others.
struct ActionRule {
    std::string_view word;
    TestActionKind kind;
    // Must never be null: readAction looks at its first character to tell whether the action takes
    // a name.
    const char* nameKey = "";
    bool emptyNameAllowed = false;
    bool readsOn = false;
};

// Filled by position, so a rule that sets readsOn has to spell out the name key and
// emptyNameAllowed before it. The first rule with a matching word wins, so words must stay unique.
constexpr std::array kRules{
    ActionRule{"app_quit", TestActionKind::AppQuit},
    ActionRule{"app_start", TestActionKind::AppStart},
    ActionRule{"app_restart", TestActionKind::AppRestart},
    ActionRule{"app_move", TestActionKind::AppMove, "to"},
    ActionRule{"app_pause", TestActionKind::AppPause, "", false, true},
    ActionRule{"app_stall", TestActionKind::AppStall, "", false, true},
    ActionRule{"app_silent", TestActionKind::AppSilent, "", false, true},
    ActionRule{"app_capture", TestActionKind::AppCapture, "source", true},
    ActionRule{"helper", TestActionKind::Helper, "", false, true},
    ActionRule{"mic_plug", TestActionKind::MicPlug, "source"},
    ActionRule{"mic_unplug", TestActionKind::MicUnplug, "source"},
    ActionRule{"mic_channels", TestActionKind::MicChannels, "source"},
    ActionRule{"mic_default", TestActionKind::MicDefault, "source"},
    ActionRule{"mic_mute", TestActionKind::MicMute, "source", false, true},
    ActionRule{"mic_stall", TestActionKind::MicStall, "source", false, true},
    ActionRule{"server_restart", TestActionKind::ServerRestart},
    ActionRule{"server_down", TestActionKind::ServerDown, "", false, true},
    ActionRule{"permissions", TestActionKind::Permissions},
    ActionRule{"tap_fail", TestActionKind::TapFail},
    ActionRule{"click", TestActionKind::Click, "stream"},
};

// Carries the wording of a refusal up to runTestCommand. Being a type of its own, it keeps the
// handler there from turning other exceptions into bad_command.
class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An optional text member: absent gives the empty text, another type is refused.
std::string textMember(const Json& command, const char* key, const std::string& word) {
    auto it = command.find(key);
    if (it == command.end()) return {};
    // A JSON null counts as present and is refused here, unlike a member left out.
    if (!it->is_string()) throw Refused("test " + word + ": \"" + key + "\" must be a text");
    return it->get<std::string>();
}

TestAction readAction(const ActionRule& rule, const Json& command, const std::string& word) {
    TestAction action;
    action.kind = rule.kind;
    if (*rule.nameKey != '\0') {
        action.name = textMember(command, rule.nameKey, word);
        // Absent and "" look the same by now: mic_plug is refused for both, while app_capture goes
        // on with an empty name.
        if (action.name.empty() && !rule.emptyNameAllowed) {
            throw Refused("test " + word + " needs \"" + rule.nameKey + "\"");
        }
    }
    if (rule.readsOn) {
        auto on = command.find("on");
        if (on != command.end() && !on->is_boolean()) {
            throw Refused("test " + word + ": \"on\" must be true or false");
        }
        // Left out means true, so {"action":"helper"} switches on; the first test also keeps the
        // end iterator from being read.
        action.on = on == command.end() || on->get<bool>();
    }
    if (rule.kind == TestActionKind::MicChannels) {
        auto channels = command.find("channels");
        // The order matters: presence, then type, then range, so that the value is read only when
        // it is an integer and fits before it is narrowed. 8 passes; 0, 9 and 2.0 are refused.
        if (channels == command.end() || !channels->is_number_integer() ||
            channels->get<int64_t>() < 1 || channels->get<int64_t>() > 8) {
            throw Refused("test " + word + " needs \"channels\": 1 to 8");
        }
        action.channels = uint32_t(channels->get<int64_t>());
    }
    if (rule.kind == TestActionKind::Permissions) {
        // Both are optional here: one left out reaches the control as empty text, without a
        // refusal.
        action.micPermission = textMember(command, "mic", word);
        action.systemAudioPermission = textMember(command, "systemAudio", word);
    }
    if (rule.kind == TestActionKind::TapFail) action.step = textMember(command, "step", word);
    return action;
}

}  // namespace

void runTestCommand(TestAudioControl& control, const Json& command) {
    auto word = command.find("action");
    if (word == command.end() || !word->is_string()) {
        emitError("bad_command", "test needs \"action\"");
        return;
    }
    const std::string name = word->get<std::string>();
    for (const ActionRule& rule : kRules) {
        if (rule.word != name) continue;
        try {
            // The whole command is read before apply runs, so one with a bad member changes
            // nothing.
            const TestActionResult result = control.apply(readAction(rule, command, name));
            // The control's own error joins the readers' refusals in the handler below, and no
            // test_done goes out.
            if (!result.error.empty()) throw Refused("test " + name + ": " + result.error);
            Json done{{"action", name}};
            // Tests presence, not value: a time of 0 is still reported.
            if (result.atMs) done["atMs"] = *result.atMs;
            emit("test_done", std::move(done));
        } catch (const Refused& e) {
            emitError("bad_command", e.what());
        }
        // Reached after success and refusal alike, so the unknown-action error below is left for
        // words that no rule has.
        return;
    }
    emitError("bad_command", "unknown test action " + name);
}

}  // namespace tern
