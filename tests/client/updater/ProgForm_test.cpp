/*
 * Tests the headless progress form on two kinds of descriptor. On a pseudo-terminal it redraws one
 * line holding caption, percentage and status, ending with an erase-to-end-of-line escape. On a
 * pipe it writes nothing at all. The factory CreateProgForm can be swapped through
 * SetProgFormMaker. Drain collects, without blocking, whatever the terminal's master side has
 * received.
 */
#include "client/updater/src/ProgForm.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velm {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Everything the far side of a descriptor pair has received so far.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll return at once, so the loop stops as soon as nothing more is
    // readable.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(ProgFormTest, DrawsOneLineOnATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Opening the slave side gives the form a real terminal descriptor, unlike the pipe used in
    // the silent test.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    {
        THeadlessProgForm form(terminal);
        form.SetCaption("Обновление файлов программы");
        form.SetMax(4);
        form.SetStatus("Копируется файл: a.bpl");
        // One status step out of a maximum of 4 is shown as 25%.
        EXPECT_EQ(form.Position(), 1);
        const std::string line = Drain(master);
        EXPECT_THAT(line, HasSubstr("\rОбновление файлов программы [25%] Копируется файл: a.bpl"));
        EXPECT_THAT(line, EndsWith("\x1b[K"));
        for (int i = 0; i < 10; ++i) {
            form.SetStatus("next");
        }
        EXPECT_EQ(form.Position(), 4);  // the bar stops at its maximum
    }
    EXPECT_THAT(Drain(master), HasSubstr("[100%] next"));
    ::close(terminal);
    ::close(master);
}

TEST(ProgFormTest, StaysSilentWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        THeadlessProgForm form(fds[1]);
        form.SetCaption("caption");
        form.Show();
        form.SetStatusLabel("label");
        form.SetStatus("status");
        EXPECT_EQ(form.Position(), 1);
    }
    ::close(fds[1]);
    char c;
    // A read of 0 bytes is end of file: the write end is closed and nothing was ever written.
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    ::close(fds[0]);
}

TEST(ProgFormTest, MakerCanBeReplaced) {
    EXPECT_NE(dynamic_cast<THeadlessProgForm*>(CreateProgForm().get()), nullptr);
    struct Other : THeadlessProgForm {
        Other() : THeadlessProgForm(-1) {}
    };
    SetProgFormMaker([] { return std::make_unique<Other>(); });
    EXPECT_NE(dynamic_cast<Other*>(CreateProgForm().get()), nullptr);
    // The maker is set through a free function, so it is cleared before the test ends.
    SetProgFormMaker(nullptr);
}

}  // namespace
}  // namespace velm
