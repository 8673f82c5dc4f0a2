/*
 * Makes progress windows through an installable maker that defaults to the headless form. The
 * headless form keeps a position and a maximum and redraws one terminal line on each change, so
 * caption, bar and status share that line.
 */
#include "client/updater/src/ProgForm.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "client/updater/src/Main_Proc.h"

namespace velm {

namespace {

// A function-local static, so the maker exists at first use; an empty maker means the headless
// default.
TProgFormMaker& Maker() {
    static TProgFormMaker maker;
    return maker;
}

// Cuts a UTF-8 text to at most `columns` characters without splitting a character.
std::string FitColumns(const std::string& text, std::size_t columns) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts only bytes that start a character (not 10xxxxxx) and cuts before the one past
        // `columns`: with columns 2, "abc" is cut at byte 2 to "ab".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == columns) {
            return text.substr(0, i);
        }
    }
    return text;
}

}  // namespace

std::unique_ptr<TProgForm> CreateProgForm() {
    if (Maker()) {
        return Maker()();
    }
    return std::make_unique<THeadlessProgForm>();
}

void SetProgFormMaker(TProgFormMaker maker) {
    Maker() = std::move(maker);
}

THeadlessProgForm::THeadlessProgForm(int out) : out_(out), terminal_(::isatty(out) == 1) {}

// Ends the drawn line, so later output starts on a fresh line.
THeadlessProgForm::~THeadlessProgForm() {
    if (drawn_) {
        [[maybe_unused]] const ssize_t n = ::write(out_, "\n", 1);
    }
}

void THeadlessProgForm::Show() {
    Draw();
}

void THeadlessProgForm::SetStatus(std::string_view text) {
    if (position_ < max_) {
        ++position_;
    }
    status_ = text;
    Draw();
    ProcessMessages();
}

void THeadlessProgForm::SetStatusLabel(std::string_view text) {
    status_ = text;
    Draw();
}

void THeadlessProgForm::SetMax(int max) {
    // A negative maximum becomes 0, and the position is pulled down to stay within it.
    max_ = max < 0 ? 0 : max;
    if (position_ > max_) {
        position_ = max_;
    }
    Draw();
}

void THeadlessProgForm::Draw() {
    if (!terminal_) {
        return;
    }
    std::size_t columns = 80;
    winsize ws{};
    // Leaves the last column free; 80 columns when the size cannot be read.
    if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) {
        columns = ws.ws_col - 1;
    }
    // Integer percent, 3 of 8 gives 37; a maximum of 0 shows 100.
    const int percent = max_ > 0 ? position_ * 100 / max_ : 100;
    std::string line = caption_ + " [" + std::to_string(percent) + "%] " + status_;
    // Carriage return, the line, then clear what a longer earlier line left.
    line = "\r" + FitColumns(line, columns) + "\x1b[K";
    [[maybe_unused]] const ssize_t n = ::write(out_, line.data(), line.size());
    drawn_ = true;
}

}  // namespace velm
