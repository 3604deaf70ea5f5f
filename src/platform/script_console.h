// script_console.h - a console driven by a script instead of a person.
//
// The script is the text a person would type.  Ordinary characters are keys
// that the bench's reads take in order; they never count as a key "waiting"
// during the bench's busy waits (or every wait would end in a keyboard abort).
// A key pressed during a wait is written "@x": x is waiting at the next poll.
// "@{N}x" presses x only after N polls found nothing (to let a loop run a
// while).  "@@" is a plain '@'.  A number is typed as a line ending in '\n'.
//
// When the script has ended, reads throw EndOfInput; a wait that polls for a
// key goes on for `idle_polls` polls and then throws EndOfInput too, so a run
// never spins on an exhausted script.  While the next key is a plain one no
// poll can ever see it either; a wait that polls `stall_polls` times in that
// state (far longer than any wait for the chip) throws EndOfInput as well.
#ifndef PLATFORM_SCRIPT_CONSOLE_H
#define PLATFORM_SCRIPT_CONSOLE_H

#include <cstdint>
#include <string>

#include "platform/console.h"

namespace platform {

class ScriptConsole final : public ConsoleBackend {
public:
    explicit ScriptConsole(std::string script, uint64_t idle_polls = 5'000'000);

    void write(std::string_view text) override;
    void clear_screen() override;
    int read_key(bool echo) override;
    bool key_waiting() override;
    std::string read_line() override;

    // Everything printed so far; a clear screen appears as '\f'.
    const std::string& output() const { return output_; }
    std::string take_output();
    // When set, output also goes to this stream as it is printed.
    void mirror_to(std::FILE* stream) { mirror_ = stream; }
    bool at_end() const;
    // Adds keys to the end of the script.
    void append(const std::string& script);
    // The bound on polls while the next key is a plain one.
    void set_stall_polls(uint64_t polls) { stall_polls_ = polls; }

private:
    struct Key {
        int code;
        bool hit;          // pressed during a wait
        uint64_t delay;    // polls before a hit is waiting
    };
    bool head(Key* key) const;  // the next key, if any
    void consume();

    std::string script_;
    size_t pos_ = 0;
    uint64_t polls_ = 0;  // polls of the head key so far
    uint64_t idle_polls_;
    uint64_t stall_polls_ = 50'000'000;
    std::string output_;
    std::FILE* mirror_ = nullptr;
};

}  // namespace platform

#endif
