// The display through which the update orchestration reports to the user:
// messages, a progress bar for transfers and a spinner for waits of unknown length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Failure.h"

class UpdaterDisplayInterface {
public:
    // A fixed underlying type: any other value a caller passes is a valid Level and
    // is shown as information.
    enum Level : int {
        LEVEL_INFO = 0,
        LEVEL_ERROR = 1,
    };

    // Longest message passed on; longer texts are cut to this many characters.
    static constexpr size_t kMaxMessage = 2047;

    // Begin (true) or end (false) a progress display.
    virtual void display_progress(bool show) = 0;
    // Show the fraction done (0.0 to 1.0); `label` may be null.
    virtual void update_progress(double fraction, const char* label) = 0;
    // Advance (true) or clear (false) the spinner; `label` may be null.
    virtual void update_spinner(bool on, const char* label) = 0;
    // How far the running phase has come in bytes (total 0: not known yet), given just
    // before the update_progress or update_spinner call that shows it, which may then
    // show the counts instead of a bare bar or spinner. Ignored unless overridden.
    virtual void progress_counts(const char* /*phase*/, uint64_t /*done*/, uint64_t /*total*/) {}
    // One informational line; callers use message() instead.
    virtual void info_message(const char* text) = 0;
    // One error line; callers use message() instead.
    virtual void error_message(const char* text) = 0;

    // Formats and shows one line: LEVEL_ERROR goes to error_message, any other
    // level to info_message. Does nothing while muted.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Shows the reason of a failure as an error line, the line after the message that
    // named what failed; nothing when `why` holds no failure.
    void reason(const Failure& why) {
        if (why)
            message(LEVEL_ERROR, "%s", why.c_str());
    }
    // Silences message() only; progress and spinner still draw.
    void mute_messages(bool mute) { muted = mute; }

    bool muted = false;

protected:
    // Not deleted through this type: the one display lives in main.
    ~UpdaterDisplayInterface() = default;
};
