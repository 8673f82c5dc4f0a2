// Dialog shortcuts, the headless provider and the main-thread calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/ui/Dlgs.h"
#include "client/ui/MainThread.h"
#include "client/ui/StatusForm.h"
#include "platform/Exception.h"
#include "tests/support/ScriptedDialogs.h"

namespace velm {
namespace {

// The scripted provider hands out MessageAnswers in order, one answer per prompt. The expectations
// require these mappings: mrYes gives true and mrNo gives false. With cancel allowed, mrOk also
// gives true and mrCancel throws EAbort.
TEST(TDlg, ConfirmMapsTheAnswers) {
    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    test::DialogScope scope(dialogs);
    dialogs->MessageAnswers = {mrYes, mrNo, mrOk, mrCancel, mrClose};
    EXPECT_TRUE(TDlg::Confirm("q", false));
    EXPECT_FALSE(TDlg::Confirm("q", false));
    EXPECT_TRUE(TDlg::Confirm("q", true));
    EXPECT_THROW(TDlg::Confirm("q", true), EAbort);
    // ConfirmFmt formats its arguments printf-style before asking. The fifth answer, mrClose,
    // reads as "no", and the formatted text is the last message the provider recorded.
    EXPECT_FALSE(TDlg::ConfirmFmt(false, "%s '%s'", "логином", "bob"));
    EXPECT_EQ(dialogs->Messages.back(), "логином 'bob'");
}

TEST(HeadlessDialogs, TakeTheSafeAnswer) {
    test::DialogScope scope(CreateHeadlessDialogs());
    // The headless provider never opens a window. It picks the non-committing answer for each kind
    // of prompt: no, OK for information, cancel for the error list, and refusal for input.
    EXPECT_FALSE(TDlg::Confirm("Продолжить?", false));
    EXPECT_FALSE(TDlg::Confirm("Продолжить?", true));  // "No" before cancel
    EXPECT_EQ(TDlg::MsgBox("Готово", TMsgDlgType::mtInformation, 0), mrOk);
    EXPECT_EQ(TDlg::MsgBox("?", TMsgDlgType::mtConfirmation, 0), mrNo);
    EXPECT_EQ(AppMessageBox("Ошибка", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(Dialogs()->ShowNErrorDlg({}), mrCancel);
    std::string value = "x";
    EXPECT_FALSE(Dialogs()->InputQuery("c", "p", true, value));
}

TEST(HeadlessStatusForm, ModalShowingEndsWithClose) {
    SetMainThread();
    // The headless form keeps Max and Position without any window behind it.
    auto form = CreateHeadlessStatusForm(3);
    form->SetProgressMode(true);
    form->SetMax(50);
    form->SetPosition(20);
    EXPECT_EQ(form->GetPosition(), 20);
    // Queued from another thread; the modal loop serves it.
    std::thread other([&] { QueueToMainThread([&] { form->Close(); }); });
    // ShowModal has to serve the main-thread queue. Otherwise the Close queued by the other thread
    // would never run and this call would not return.
    EXPECT_EQ(form->ShowModal(), mrClose);
    other.join();
    form->unsetModal();  // without setModal: nothing
    // setModal followed by unsetModal is a matched pair. The test only needs both calls to return.
    form->setModal();
    form->unsetModal();
}

TEST(MainThread, RunOnMainThreadWaitsAndCarriesExceptions) {
    SetMainThread();
    std::atomic<bool> done{false};
    std::atomic<int> ranOn{0};
    std::thread worker([&] {
        // ranOn becomes 1 only if the lambda really ran on the main thread. The final 11 therefore
        // proves both the thread and the rethrown exception.
        RunOnMainThread([&] { ranOn = IsMainThread() ? 1 : 2; });
        try {
            RunOnMainThread([] { throw EConvertError("bad"); });
        } catch (const EConvertError&) {
            ranOn += 10;
        }
        done = true;
        // The wake lets the waiting main thread check done again after the worker's last request
        // has been served.
        WakeMainThread();
    });
    // The main thread keeps serving the queue while it waits here. Each RunOnMainThread in the
    // worker blocks until the main thread has run it.
    WaitOnMainThread([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(ranOn.load(), 11);
}

}  // namespace
}  // namespace velm
