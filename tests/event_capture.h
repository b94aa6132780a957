// Collects the event lines a test causes instead of writing them to standard output.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace tern::testing {

// Collects emitted event lines for the life of the object.
class EventCapture {
  public:
    EventCapture() {
        setEventSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    ~EventCapture() { setEventSinkForTesting({}); }
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    // The parsed events named `name`, in order.
    std::vector<nlohmann::json> named(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : lines) {
            auto event = nlohmann::json::parse(line);
            if (event["event"] == name) out.push_back(std::move(event));
        }
        return out;
    }

    std::vector<std::string> lines;
};

}  // namespace tern::testing
