// The command-line modes and the example client against the built recorder in a private
// PipeWire session: "list" shows the call application with every identifier, and the example
// client records, stops and verifies the digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/system/pw_session.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CallApp;
using testing::PipeWireSession;

class CommandLineSystemTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = std::make_unique<PipeWireSession>(); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(session_->ok()) << "the private session did not start:\n" << session_->error();
    }
    static inline std::unique_ptr<PipeWireSession> session_;
};

// "list" must show the call application with the identifier "apps" is matched against, and
// say that it holds the microphone and plays, so that an integrator can copy its bundle.
TEST_F(CommandLineSystemTest, ListShowsTheCallApplication) {
    CallApp app({"--app-id", "org.tern.listed", "--freq", "440", "--level", "0.1"});
    ASSERT_TRUE(app.waitReady());
    json row;
    int status = -1;
    // The streams reach "running" a few milliseconds after the application says ready.
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::istringstream lines(testing::shell(TERN_RECORDER_BIN " list", &status));
            for (std::string line; std::getline(lines, line);) {
                auto j = json::parse(line, nullptr, false);
                if (j.is_object() && j.value("pid", json()) == app.pid()) row = j;
            }
            return status == 0 && row.is_object() && row["holdsMic"] == true &&
                   row["playing"] == true;
        },
        10s))
        << "last row: " << row.dump() << ", status " << status;
    EXPECT_EQ(row["event"], "process");
    EXPECT_EQ(row["bundle"], "org.tern.listed");
    EXPECT_EQ(row["appId"], "org.tern.listed");
    EXPECT_EQ(row["appName"], "org.tern.listed");
    EXPECT_EQ(row["binary"], "tern_test_call_app");
    EXPECT_EQ(row["portalAppId"], nullptr);
}

// The example client of the protocol reference: it starts a recording on the session's
// microphone, shows levels, stops, and checks every listed digest against the files.
TEST_F(CommandLineSystemTest, ExampleClientRecordsAndVerifies) {
    std::string pattern = (fs::temp_directory_path() / "tern-example-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    int status = -1;
    const std::string out = testing::shell("python3 " TERN_SOURCE_DIR
                                           "/examples/client.py --recorder " TERN_RECORDER_BIN
                                           " --seconds 2 --tap none " +
                                               (dir / "rec").string() + " 2>&1",
                                           &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("level"), std::string::npos) << out;
    EXPECT_NE(out.find("verified 1 segment"), std::string::npos) << out;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tern
