// The windows of the user interface kit on a private X display: the message dialog, the standard
// dialogs behind TDlg and AppMessageBox, the status window and its pseudo-modal blocking.
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include "client/ui/Dialogs.h"
#include "client/ui/Dlgs.h"
#include "client/ui/StatusForm.h"
#include "client/ui/wx/MsgDlg.h"
#include "client/ui/wx/StatusFormWx.h"
#include "client/ui/wx/WxApp.h"
#include "platform/Exception.h"
#include "tests/client/ui/wx/WxTestSupport.h"

namespace velm::test {
namespace {

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// ---- Message dialog ----

TEST(MsgDlgTest, ResultsByButtonEnterEscAndCloseBox) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* how;
        std::function<void(wxDialog&)> act;
        int result;
    };
    const Case cases[] = {
        {"button", [](wxDialog& d) { Press(static_cast<TMsgDlg&>(d).Buttons().front()); }, mrOk},
        {"Enter", [](wxDialog& d) { Key(d, WXK_RETURN); }, mrOk},
        {"Esc", [](wxDialog& d) { Key(d, WXK_ESCAPE); }, mrCancel},
        {"close box", [](wxDialog& d) { d.Close(); }, mrCancel},
    };
    for (const auto& c : cases) {
        WhenModal(c.act);
        EXPECT_EQ(ShowWarning("Сервер сообщает", Btn(mbOK)), c.result) << c.how;
    }
}

TEST(MsgDlgTest, RealClickOnTheCyrillicOkButton) {
    VELM_REQUIRE_DISPLAY();
    std::string caption;
    WhenModal([&](wxDialog& d) {
        wxButton* ok = static_cast<TMsgDlg&>(d).Buttons().front();
        caption = FromWx(ok->GetLabel());
        RealClick(*ok);
        // If the X server gave no input (no XTEST), end the dialog so the test reports it.
        wxDialog* dialog = &d;
        wxTheApp->CallAfter([dialog] {
            Settle(300);
            // Only while it is still the running dialog: a click that landed has ended it.
            if (ModalDialog() == dialog) {
                dialog->EndModal(99);
            }
        });
    });
    EXPECT_EQ(ShowInformation("Готово", Btn(mbOK)), mrOk);
    EXPECT_EQ(caption, "\xD0\x9EK");  // Cyrillic capital O, Latin K
}

TEST(MsgDlgTest, ShortTextGetsANarrowWindowWithTheTextCentred) {
    VELM_REQUIRE_DISPLAY();
    TMsgDlg dialog(TMsgDlgType::mtWarning, "  Мало места  ", {}, Btn(mbOK));
    EXPECT_EQ(FromWx(dialog.Message()->GetValue()), "Мало места.");
    EXPECT_LT(dialog.GetClientSize().x, dialog.FromDIP(429));
    EXPECT_FALSE(dialog.Scrolls());
    EXPECT_TRUE(dialog.Message()->HasFlag(wxTE_CENTRE));
    // Vertically centred in the top panel: equal room above and below.
    const wxRect text = dialog.Message()->GetRect();
    const int below = dialog.Message()->GetParent()->GetClientSize().y - text.GetBottom() - 1;
    EXPECT_NEAR(text.y, below, dialog.FromDIP(4));
}

TEST(MsgDlgTest, EndingPunctuationIsKept) {
    VELM_REQUIRE_DISPLAY();
    for (const char* text : {"Внимание!", "Продолжить?", "Готово."}) {
        TMsgDlg dialog(TMsgDlgType::mtInformation, text, {}, Btn(mbOK));
        EXPECT_EQ(FromWx(dialog.Message()->GetValue()), text);
    }
}

TEST(MsgDlgTest, LongTextWrapsAtHalfTheScreenAndAVeryLongOneScrolls) {
    VELM_REQUIRE_DISPLAY();
    std::string sentence = "Сервер приложений сообщает о состоянии данных организации ";
    std::string longText;
    for (int i = 0; i < 6; ++i) {
        longText += sentence;
    }
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect work = wxDisplay(0u).GetClientArea();
    {
        TMsgDlg dialog(TMsgDlgType::mtWarning, longText, {}, Btn(mbOK));
        EXPECT_FALSE(dialog.Scrolls());
        EXPECT_GT(dialog.GetClientSize().x, dialog.FromDIP(429));
        EXPECT_LE(dialog.GetClientSize().x, screen.width / 2 + 10);
        EXPECT_GT(dialog.Message()->GetSize().y, dialog.Message()->GetCharHeight());
    }
    std::string veryLong;
    for (int i = 0; i < 80; ++i) {
        veryLong += sentence;
    }
    TMsgDlg dialog(TMsgDlgType::mtWarning, veryLong, {}, Btn(mbOK));
    EXPECT_TRUE(dialog.Scrolls());
    EXPECT_TRUE(dialog.Message()->HasFlag(wxVSCROLL));
    EXPECT_LE(dialog.GetSize().y, work.height / 3 + dialog.FromDIP(60));
}

TEST(MsgDlgTest, BlankMessageKeepsTheDesignedWidth) {
    VELM_REQUIRE_DISPLAY();
    TMsgDlg dialog(TMsgDlgType::mtWarning, "   ", {}, Btn(mbOK));
    EXPECT_TRUE(dialog.Message()->GetValue().empty());
    EXPECT_EQ(dialog.GetClientSize().x, dialog.FromDIP(429));
}

TEST(MsgDlgTest, CtrlCCopiesCaptionAndMessageOnTwoLines) {
    VELM_REQUIRE_DISPLAY();
    SetApplicationTitle("Обновление клиентской части");
    WhenModal([](wxDialog& d) {
        Key(d, 'C', true);
        d.EndModal(mrOk);
    });
    ShowWarning("Сервер сообщает", Btn(mbOK));
    SetApplicationTitle("Тест");
    std::string copied;
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    if (wxTheClipboard->GetData(data)) {
        copied = FromWx(data.GetText());
    }
    wxTheClipboard->Close();
    EXPECT_EQ(copied, "Обновление клиентской части\r\nСервер сообщает.");
}

// ---- TDlg and AppMessageBox ----

TEST(StdDialogsTest, ConfirmAndMessageBoxAnswers) {
    VELM_REQUIRE_DISPLAY();
    // Presses the button with the caption; records the captions offered.
    std::vector<std::string> offered;
    const auto press = [&offered](const char* caption) {
        return [&offered, caption](wxDialog& d) {
            offered.clear();
            for (wxButton* button : static_cast<TMsgDlg&>(d).Buttons()) {
                offered.push_back(FromWx(button->GetLabel()));
            }
            for (wxButton* button : static_cast<TMsgDlg&>(d).Buttons()) {
                if (FromWx(button->GetLabel()) == caption) {
                    Press(button);
                    return;
                }
            }
            Key(d, WXK_ESCAPE);
        };
    };
    WhenModal(press("Да"));
    EXPECT_TRUE(TDlg::Confirm("Попробовать восстановить?", false));
    EXPECT_EQ(offered, (std::vector<std::string>{"Да", "Нет"}));
    WhenModal(press("Нет"));
    EXPECT_FALSE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(press("Esc"));
    EXPECT_FALSE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(press("Отмена"));
    EXPECT_THROW(TDlg::Confirm("Продолжить?", true), EAbort);
    WhenModal(press("\xD0\x9EK"));
    EXPECT_EQ(TDlg::MsgBox("Сведения", TMsgDlgType::mtInformation, 0), mrOk);
    EXPECT_EQ(offered, (std::vector<std::string>{"\xD0\x9EK"}));
    WhenModal(press("\xD0\x9EK"));
    EXPECT_EQ(AppMessageBox("Процесс обновления завершен", MB_OK | MB_ICONINFORMATION), IDOK);
    WhenModal(press("Esc"));
    EXPECT_EQ(AppMessageBox("Продолжить?", MB_YESNO | MB_ICONQUESTION), IDNO);
}

// ---- Status window ----

TEST(StatusFormTest, FlagsChooseTheButtons) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        int flags;
        bool cancel;
        bool background;
    };
    for (const Case c :
         {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        TStatusForm form(c.flags);
        EXPECT_EQ(form.btnCancel->IsShown(), c.cancel) << c.flags;
        EXPECT_EQ(form.btnBackground->IsShown(), c.background) << c.flags;
        EXPECT_EQ(FromWx(form.GetTitle()), "Статус");
        EXPECT_EQ(FromWx(form.labCaption->GetLabel()), "Выполнение...");
        EXPECT_TRUE(form.labInfo->GetLabel().empty());
    }
}

TEST(StatusFormTest, ShowModalResults) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* how;
        std::function<void(wxDialog&)> act;
        int result;
    };
    const Case cases[] = {
        {"Скрыть", [](wxDialog& d) { Press(static_cast<TStatusForm&>(d).btnBackground); }, 1},
        {"Отмена", [](wxDialog& d) { Press(static_cast<TStatusForm&>(d).btnCancel); }, 2},
        {"Esc", [](wxDialog& d) { Key(d, WXK_ESCAPE); }, 2},
        {"close box", [](wxDialog& d) { d.Close(); }, 2},
    };
    for (const auto& c : cases) {
        auto form = CreateStatusForm(3);
        WhenModal(c.act);
        EXPECT_EQ(form->ShowModal(), c.result) << c.how;
    }
    auto form = CreateStatusForm(3);
    WhenModal([&form](wxDialog&) { form->Close(); });
    EXPECT_EQ(form->ShowModal(), mrClose);
}

TEST(StatusFormTest, CloseHidesANonModalWindowAndProgressModeKeepsTheBar) {
    VELM_REQUIRE_DISPLAY();
    auto form = CreateStatusForm(1);
    form->Show();
    form->SetInfo("Расчёт");
    form->SetMax(50);
    form->SetPosition(20);
    form->SetProgressMode(false);
    EXPECT_EQ(form->GetMax(), 50);
    EXPECT_EQ(form->GetPosition(), 20);
    EXPECT_FALSE(form->GetProgressMode());
    form->SetProgressMode(true);
    EXPECT_EQ(form->GetInfo(), "Расчёт");
    form->Close();
    bool anyShown = false;
    for (wxWindow* window : wxTopLevelWindows) {
        if (dynamic_cast<TStatusForm*>(window) != nullptr && window->IsShown()) {
            anyShown = true;
        }
    }
    EXPECT_FALSE(anyShown);
}

TEST(StatusFormTest, NestedBlocksEndInEitherOrderAndRefuseClicks) {
    VELM_REQUIRE_DISPLAY();
    auto* main = new wxFrame(nullptr, wxID_ANY, "main");
    auto* button = new wxButton(main, wxID_ANY, "do");
    int pressed = 0;
    button->Bind(wxEVT_BUTTON, [&pressed](wxCommandEvent&) { ++pressed; });
    main->Show();
    Settle();
    auto& app = VelmApp();
    for (bool firstEndsFirst : {true, false}) {
        auto first = CreateStatusForm(1);
        auto second = CreateStatusForm(1);
        first->setModal();
        second->setModal();
        EXPECT_EQ(app.BlockCount(main), 2);
        const int refused = app.RefusedClicks();
        Press(button);
        EXPECT_EQ(pressed, 0);
        RealClick(*button);
        Settle(300);
        EXPECT_EQ(pressed, 0);
        EXPECT_GE(app.RefusedClicks(), refused + 1);
        (firstEndsFirst ? first : second)->unsetModal();
        EXPECT_TRUE(app.IsBlocked(main));
        (firstEndsFirst ? second : first)->unsetModal();
        EXPECT_FALSE(app.IsBlocked(main));
        // A second unsetModal changes nothing.
        first->unsetModal();
        EXPECT_EQ(app.BlockCount(main), 0);
    }
    Press(button);
    EXPECT_EQ(pressed, 1);
    main->Destroy();
    Settle();
}

}  // namespace
}  // namespace velm::test
