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
#include "client/ui/wx/TextLayout.h"
#include "client/ui/wx/WxApp.h"
#include "platform/Exception.h"
#include "tests/client/ui/wx/WxTestSupport.h"

namespace velm::test {
namespace {

// Registers the wx test environment for the whole test binary. The pointer is kept only so that
// the call runs during static initialisation.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// ---- Message dialog ----

TEST(MsgDlgTest, ResultsByButtonEnterEscAndCloseBox) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* how;
        std::function<void(wxDialog&)> act;
        int result;
    };
    // With OK as the only button, Enter presses it. Esc and the close box still give mrCancel,
    // though there is no Cancel button.
    const Case cases[] = {
        {"button", [](wxDialog& d) { Press(static_cast<TMsgDlg&>(d).Buttons().front()); }, mrOk},
        {"Enter", [](wxDialog& d) { Key(d, WXK_RETURN); }, mrOk},
        {"Esc", [](wxDialog& d) { Key(d, WXK_ESCAPE); }, mrCancel},
        {"close box", [](wxDialog& d) { d.Close(); }, mrCancel},
    };
    for (const auto& c : cases) {
        WhenModal(c.act);
        // The action is armed before each dialog so that it runs inside that dialog's modal loop.
        EXPECT_EQ(ShowWarning("Сервер сообщает", Btn(mbOK)), c.result) << c.how;
    }
}

TEST(MsgDlgTest, RealClickOnTheCyrillicOkButton) {
    VELM_REQUIRE_DISPLAY();
    std::string caption;
    WhenModal([&](wxDialog& d) {
        wxButton* ok = static_cast<TMsgDlg&>(d).Buttons().front();
        caption = FromWx(ok->GetLabel());
        // The click goes through the X server, so this checks that the pointer actually hits the
        // button and not just that its event fires.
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
    // Leading and trailing spaces are trimmed and a full stop is added: "  Мало места  " becomes
    // "Мало места.".
    TMsgDlg dialog(TMsgDlgType::mtWarning, "  Мало места  ", {}, Btn(mbOK));
    EXPECT_EQ(FromWx(dialog.Message()->GetValue()), "Мало места.");
    // 429 DIP is the designed client width, which a blank message keeps. Short text gets a
    // narrower window.
    EXPECT_LT(dialog.GetClientSize().x, dialog.FromDIP(429));
    EXPECT_FALSE(dialog.Scrolls());
    EXPECT_TRUE(dialog.Message()->HasFlag(wxTE_CENTRE));
    // Vertically centred in the top panel: equal room above and below.
    const wxRect text = dialog.Message()->GetRect();
    // below is the gap from the text's last row to the bottom of its panel. GetBottom counts the
    // last row itself, hence the extra 1.
    const int below = dialog.Message()->GetParent()->GetClientSize().y - text.GetBottom() - 1;
    EXPECT_NEAR(text.y, below, dialog.FromDIP(4));
}

TEST(MsgDlgTest, EndingPunctuationIsKept) {
    VELM_REQUIRE_DISPLAY();
    // Text that already ends in "!", "?" or "." gets no extra full stop.
    for (const char* text : {"Внимание!", "Продолжить?", "Готово."}) {
        TMsgDlg dialog(TMsgDlgType::mtInformation, text, {}, Btn(mbOK));
        EXPECT_EQ(FromWx(dialog.Message()->GetValue()), text);
    }
}

TEST(MsgDlgTest, LongTextWrapsAtHalfTheScreenAndAVeryLongOneScrolls) {
    VELM_REQUIRE_DISPLAY();
    std::string sentence = "Сервер приложений сообщает о состоянии данных организации ";
    std::string longText;
    // Six copies wrap over a few lines. The 80 copies further down go past the height bound and
    // scroll.
    for (int i = 0; i < 6; ++i) {
        longText += sentence;
    }
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect work = wxDisplay(0u).GetClientArea();
    {
        TMsgDlg dialog(TMsgDlgType::mtWarning, longText, {}, Btn(mbOK));
        EXPECT_FALSE(dialog.Scrolls());
        EXPECT_GT(dialog.GetClientSize().x, dialog.FromDIP(429));
        // The width is capped at half the screen width, with 10 pixels of slack.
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
    // The height is capped at a third of the work area plus 60 DIP for the rest of the window.
    EXPECT_LE(dialog.GetSize().y, work.height / 3 + dialog.FromDIP(60));
    // The bar is on screen without the pointer over the text (no overlay bar that fades out).
    dialog.Show();
    Settle(300);
    EXPECT_TRUE(VerticalScrollBarShown(*dialog.Message()));
    dialog.Hide();
}

TEST(MsgDlgTest, BlankMessageKeepsTheDesignedWidth) {
    VELM_REQUIRE_DISPLAY();
    // Text of spaces only trims to empty and gets no full stop. The width stays at the designed
    // 429 DIP.
    TMsgDlg dialog(TMsgDlgType::mtWarning, "   ", {}, Btn(mbOK));
    EXPECT_TRUE(dialog.Message()->GetValue().empty());
    EXPECT_EQ(dialog.GetClientSize().x, dialog.FromDIP(429));
}

TEST(MsgDlgTest, CtrlCCopiesCaptionAndMessageOnTwoLines) {
    VELM_REQUIRE_DISPLAY();
    SetApplicationTitle("Обновление клиентской части");
    WhenModal([](wxDialog& d) {
        // Key with true sends Ctrl+C. The dialog is then ended with OK so ShowWarning returns.
        Key(d, 'C', true);
        d.EndModal(mrOk);
    });
    ShowWarning("Сервер сообщает", Btn(mbOK));
    // The title is restored before the clipboard is read, so later tests see "Тест".
    SetApplicationTitle("Тест");
    std::string copied;
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    if (wxTheClipboard->GetData(data)) {
        copied = FromWx(data.GetText());
    }
    wxTheClipboard->Close();
    // The copied text is the application title, CRLF, then the message with its added full stop.
    EXPECT_EQ(copied, "Обновление клиентской части\r\nСервер сообщает.");
}

// ---- TDlg and AppMessageBox ----

// Enter presses the button that has the focus; only on another control does it press the default
// button. Real key presses through the X server, with the focus set first.
TEST(StdDialogsTest, EnterPressesTheFocusedButton) {
    VELM_REQUIRE_DISPLAY();
    // Same shape as the error dialog's helper: focus the button with the caption, then send a real
    // Return once the dialog runs.
    const auto enterOn = [](const char* caption) {
        return [caption](wxDialog& d) {
            for (wxButton* button : static_cast<TMsgDlg&>(d).Buttons()) {
                if (FromWx(button->GetLabel()) == caption) {
                    button->SetFocus();
                }
            }
            wxDialog* dialog = &d;
            wxTheApp->CallAfter([dialog] {
                Settle(200);
                wxUIActionSimulator().Char(WXK_RETURN);
                Settle(500);
                // Without input from the X server the dialog is ended so that the test reports it.
                if (ModalDialog() == dialog) {
                    dialog->EndModal(99);
                }
            });
        };
    };
    WhenModal(enterOn("Нет"));
    EXPECT_FALSE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(enterOn("Да"));
    EXPECT_TRUE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(enterOn("Отмена"));
    // With cancel allowed, "Отмена" makes Confirm throw EAbort instead of returning.
    EXPECT_THROW(TDlg::Confirm("Продолжить?", true), EAbort);
    WhenModal(enterOn("Нет"));
    // AppMessageBox maps the "Нет" answer of a yes/no box to IDNO.
    EXPECT_EQ(AppMessageBox("Продолжить?", MB_YESNO | MB_ICONQUESTION), IDNO);
}

// A message box shows its text as given and is wide enough for its caption and its buttons.
TEST(StdDialogsTest, MessageBoxKeepsTextAndCaptionWhole) {
    VELM_REQUIRE_DISPLAY();
    SetApplicationTitle("Обновление клиентской части");
    std::string shown;
    int width = 0;
    int needed = 0;
    WhenModal([&](wxDialog& d) {
        auto& dialog = static_cast<TMsgDlg&>(d);
        shown = FromWx(dialog.Message()->GetValue());
        width = dialog.GetClientSize().x;
        // CaptionWidth is the width the title needs. The check below is that the client width
        // reaches it.
        needed = CaptionWidth(dialog);
        for (wxButton* button : dialog.Buttons()) {
            // Each button's label text must fit inside the button's client area.
            EXPECT_LE(button->GetTextExtent(button->GetLabel()).x, button->GetClientSize().x);
        }
        EXPECT_FALSE(dialog.GetIcons().IsEmpty());
        // Esc closes the box so that AppMessageBox returns.
        Key(d, WXK_ESCAPE);
    });
    AppMessageBox("Процесс обновления завершен", MB_OK | MB_ICONINFORMATION);
    SetApplicationTitle("Тест");
    EXPECT_EQ(shown, "Процесс обновления завершен");
    EXPECT_GE(width, needed);
}

TEST(StdDialogsTest, ConfirmAndMessageBoxAnswers) {
    VELM_REQUIRE_DISPLAY();
    // Presses the button with the caption; records the captions offered.
    std::vector<std::string> offered;
    const auto press = [&offered](const char* caption) {
        // The offered captions are cleared on each call, so offered reflects only the latest
        // dialog.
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
            // When no button matches, as with "Esc", Escape is sent instead. After a press the
            // action returns, so at most one button is pressed.
            Key(d, WXK_ESCAPE);
        };
    };
    WhenModal(press("Да"));
    EXPECT_TRUE(TDlg::Confirm("Попробовать восстановить?", false));
    EXPECT_EQ(offered, (std::vector<std::string>{"Да", "Нет"}));
    WhenModal(press("Нет"));
    EXPECT_FALSE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(press("Esc"));
    // On a yes/no Confirm without cancel, Esc reads as false rather than throwing.
    EXPECT_FALSE(TDlg::Confirm("Попробовать восстановить?", false));
    WhenModal(press("Отмена"));
    EXPECT_THROW(TDlg::Confirm("Продолжить?", true), EAbort);
    WhenModal(press("\xD0\x9EK"));
    EXPECT_EQ(TDlg::MsgBox("Сведения", TMsgDlgType::mtInformation, 0), mrOk);
    EXPECT_EQ(offered, (std::vector<std::string>{"\xD0\x9EK"}));
    WhenModal(press("\xD0\x9EK"));
    EXPECT_EQ(AppMessageBox("Процесс обновления завершен", MB_OK | MB_ICONINFORMATION), IDOK);
    WhenModal(press("Esc"));
    // Esc on MB_YESNO gives IDNO.
    EXPECT_EQ(AppMessageBox("Продолжить?", MB_YESNO | MB_ICONQUESTION), IDNO);
}

// The key password prompt: Russian captions whatever the locale, OK gives the typed text.
TEST(StdDialogsTest, PasswordPromptIsRussianAndReturnsTheText) {
    VELM_REQUIRE_DISPLAY();
    std::string cancelCaption;
    WhenModal([&](wxDialog& d) {
        cancelCaption = FromWx(d.FindWindow(wxID_CANCEL)->GetLabel());
        EXPECT_FALSE(d.GetIcons().IsEmpty());
        // The OK event goes straight to the button's handler instead of a click, so the preset
        // value comes back unchanged.
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        ok.SetEventObject(d.FindWindow(wxID_OK));
        d.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(ok);
    });
    std::string value = "secret";
    EXPECT_TRUE(Dialogs()->InputQuery("Пароль ключа", "Введите пароль", true, value));
    EXPECT_EQ(value, "secret");
    EXPECT_EQ(cancelCaption, "Отмена");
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
        EXPECT_TRUE(form.labInfo->Text().empty());
    }
}

// A long information text wraps, is cut after the last line that fits with an ellipsis, and sits
// in the vertical middle like a short one.
TEST(StatusFormTest, LongInformationEndsInAnEllipsisAndIsCentred) {
    VELM_REQUIRE_DISPLAY();
    TStatusForm form(3);
    form.Show();
    EXPECT_FALSE(form.GetIcons().IsEmpty());
    std::string longText;
    // Forty repetitions far overflow the label. "КОНЕЦ" at the end must never appear, since the
    // text is cut before it.
    for (int i = 0; i < 40; ++i) {
        longText += "Загрузка справочника организаций ";
    }
    longText += "КОНЕЦ";
    const struct {
        std::string text;
        bool cut;
    } cases[] = {{"Расчёт", false}, {longText, true}};
    for (const auto& c : cases) {
        form.SetInfo(ToWx(c.text));
        Settle(100);
        const TInfoLabel& label = *form.labInfo;
        const std::vector<wxString> lines = label.ShownLines();
        ASSERT_FALSE(lines.empty());
        // Only the long text ends in an ellipsis and takes more than one line.
        EXPECT_EQ(lines.back().EndsWith(wxString::FromUTF8("…")), c.cut) << c.text;
        EXPECT_EQ(lines.size() > 1, c.cut);
        for (const wxString& line : lines) {
            EXPECT_LE(label.GetTextExtent(line).x, label.GetClientSize().x) << line;
            EXPECT_EQ(line.Find(ToWx("КОНЕЦ")), wxNOT_FOUND);
        }
        const int height = static_cast<int>(lines.size()) * label.GetCharHeight();
        EXPECT_LE(height, label.GetClientSize().y);
        // below is the label height minus the text top minus the text height. For example, a label
        // of 60 with 2 lines of 16 gives 32, top 14 and below 14: centred within 1 pixel.
        const int below = label.GetClientSize().y - label.TextTop() - height;
        EXPECT_NEAR(label.TextTop(), below, 1) << c.text;
    }
    form.Hide();
}

TEST(StatusFormTest, ShowModalResults) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* how;
        std::function<void(wxDialog&)> act;
        int result;
    };
    // The background button returns 1. Cancel, Esc and the close box return 2, and a Close called
    // by code gives mrClose.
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
    // Close is called from inside the modal loop, through the interface rather than the wx dialog.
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
    // Turning progress mode off keeps Max and Position as they were.
    form->SetProgressMode(false);
    EXPECT_EQ(form->GetMax(), 50);
    EXPECT_EQ(form->GetPosition(), 20);
    EXPECT_FALSE(form->GetProgressMode());
    form->SetProgressMode(true);
    EXPECT_EQ(form->GetInfo(), "Расчёт");
    form->Close();
    bool anyShown = false;
    // After Close, no TStatusForm may remain visible among the top-level windows.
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
        // Each setModal adds one block on the main frame, so two forms give a count of 2.
        first->setModal();
        second->setModal();
        EXPECT_EQ(app.BlockCount(main), 2);
        const int refused = app.RefusedClicks();
        // A synthetic press and a real click are both refused while the frame is blocked. The
        // refused-click counter rises at least by one.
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
    // After both passes the button works again, and pressed becomes 1.
    Press(button);
    EXPECT_EQ(pressed, 1);
    main->Destroy();
    Settle();
}

}  // namespace
}  // namespace velm::test
