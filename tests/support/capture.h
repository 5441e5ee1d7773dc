// What code under test said between two points: the console (standard
// output) and the records it added to the run log of the process's device
// root.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// Captures from construction to Stop() (or destruction): standard output,
// and the log records written in that time.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    void Stop();
    const std::string& Console() const { return console_; }
    // Log messages with their "date time[unit line]" prefix removed.
    const std::vector<std::string>& Messages() const { return messages_; }
    // Units of the records, in order.
    const std::vector<std::string>& Units() const { return units_; }
    bool Logged(const std::string& message) const;
    bool LoggedPrefix(const std::string& prefix) const;

  private:
    bool running_ = true;
    long long logStart_ = 0;
    std::string console_;
    std::vector<std::string> messages_;
    std::vector<std::string> units_;
};

// Standard output captured from StartConsole() to StopConsole(), which
// returns it (the log is not read).
void StartConsole();
std::string StopConsole();

// Runs `fn` with standard output captured and returns its result; what it
// printed goes to *console when `console` is given.
template <typename Fn>
auto Captured(std::string* console, Fn&& fn) {
    StartConsole();
    auto result = fn();
    std::string out = StopConsole();
    if (console != nullptr) {
        *console = out;
    }
    return result;
}

}  // namespace testkit
