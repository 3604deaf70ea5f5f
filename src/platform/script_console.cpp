#include "platform/script_console.h"

#include <cstdio>
#include <string>

namespace platform {

ScriptConsole::ScriptConsole(std::string script, uint64_t idle_polls)
    : script_(std::move(script)), idle_polls_(idle_polls) {}

void ScriptConsole::write(std::string_view text) {
    output_.append(text);
    if (mirror_) {
        std::fwrite(text.data(), 1, text.size(), mirror_);
        std::fflush(mirror_);
    }
}

void ScriptConsole::clear_screen() { write("\f"); }

std::string ScriptConsole::take_output() {
    std::string out;
    out.swap(output_);
    return out;
}

void ScriptConsole::append(const std::string& script) { script_ += script; }

bool ScriptConsole::at_end() const { return pos_ >= script_.size(); }

bool ScriptConsole::head(Key* key) const {
    if (pos_ >= script_.size()) return false;
    char c = script_[pos_];
    if (c != '@') {
        *key = Key{static_cast<unsigned char>(c), false, 0};
        return true;
    }
    if (pos_ + 1 >= script_.size()) {  // a lone '@' at the end is a plain key
        *key = Key{'@', false, 0};
        return true;
    }
    char n = script_[pos_ + 1];
    if (n == '@') {
        *key = Key{'@', false, 0};
        return true;
    }
    if (n == '{') {
        size_t close = script_.find('}', pos_ + 2);
        if (close != std::string::npos && close + 1 < script_.size()) {
            uint64_t delay = 0;
            for (size_t k = pos_ + 2; k < close; ++k)
                if (script_[k] >= '0' && script_[k] <= '9') delay = delay * 10 + static_cast<uint64_t>(script_[k] - '0');
            *key = Key{static_cast<unsigned char>(script_[close + 1]), true, delay};
            return true;
        }
    }
    *key = Key{static_cast<unsigned char>(n), true, 0};
    return true;
}

void ScriptConsole::consume() {
    polls_ = 0;
    if (pos_ >= script_.size()) return;
    if (script_[pos_] != '@' || pos_ + 1 >= script_.size()) {
        ++pos_;
        return;
    }
    char n = script_[pos_ + 1];
    if (n == '{') {
        size_t close = script_.find('}', pos_ + 2);
        if (close != std::string::npos && close + 1 < script_.size()) {
            pos_ = close + 2;
            return;
        }
    }
    pos_ += 2;
}

int ScriptConsole::read_key(bool echo) {
    Key key;
    if (!head(&key)) throw EndOfInput();
    consume();
    if (echo) {
        char c = static_cast<char>(key.code);
        write(std::string_view(&c, 1));
    }
    return key.code;
}

bool ScriptConsole::key_waiting() {
    if (pos_ >= script_.size()) {  // the script has ended: the common case of a long wait
        if (++polls_ > idle_polls_) throw EndOfInput();
        return false;
    }
    Key key;
    bool have = head(&key);
    if (have && key.hit) {
        if (polls_ >= key.delay) return true;
        ++polls_;
        return false;
    }
    // Nothing that a wait could see: the script has ended, or its next key is
    // a plain one that only a read takes.  Either way no key will ever be
    // waiting, so a wait that goes on polling would never end.
    ++polls_;
    if (!have && polls_ > idle_polls_) throw EndOfInput();
    if (have && polls_ > stall_polls_)
        throw EndOfInput("end of input: a wait polled " + std::to_string(stall_polls_) +
                         " times for a key, and the script's next key is a plain one (write @x)");
    return false;
}

std::string ScriptConsole::read_line() {
    Key key;
    if (!head(&key)) throw EndOfInput();
    std::string line;
    while (head(&key)) {
        consume();
        if (key.code == '\n' || key.code == '\r') break;
        line += static_cast<char>(key.code);
    }
    write(line);
    write("\n");
    return line;
}

}  // namespace platform
