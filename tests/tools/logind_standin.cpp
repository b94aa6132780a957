// A stand-in for the login manager on a private bus: answers Inhibit with a pipe and emits
// PrepareForSleep on command. Usage: logind_standin BUS_ADDRESS
// stdin lines: "sleep", "wake", "quit". stdout lines: "ready", "inhibit WHAT WHO WHY MODE",
// "released" (the client closed its last copy of an inhibitor descriptor).
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> heldReadEnds;  // one per inhibitor handed out and not yet released

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int inhibit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return sd_bus_error_set_errno(error, errno);
    }
    heldReadEnds.push_back(fds[0]);
    say(std::string("inhibit ") + what + " " + who + " " + why + " " + mode);
    r = sd_bus_reply_method_return(m, "h", fds[1]);
    // The reply carries a duplicate; our write end must go for the client's close to show.
    close(fds[1]);
    return r;
}

const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        say("error connect");
        return 1;
    }
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", managerVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        say("error setup");
        return 1;
    }
    say("ready");

    std::string pending;
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
        for (int fd : heldReadEnds)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;

        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLHUP | POLLIN)) {
                close(fds[i].fd);
                std::erase(heldReadEnds, fds[i].fd);
                say("released");
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string cmd = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (cmd == "quit") {
                    sd_bus_flush_close_unref(bus);
                    return 0;
                }
                if (cmd == "sleep" || cmd == "wake") {
                    sd_bus_emit_signal(bus, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                       cmd == "sleep" ? 1 : 0);
                    sd_bus_flush(bus);
                    say("sent " + cmd);
                }
            }
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
