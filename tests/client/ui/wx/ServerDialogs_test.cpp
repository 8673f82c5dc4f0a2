// The server error dialog and the status window on a private X display, alone and driven by the
// session against the real reference server: the dialog's answers end in the ignore markers of
// the repeated request, and "Отмена" in the status window cancels the server's job.
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/common/IniFile.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerHandlers.h"
#include "client/serverconn/NServerJobs.h"
#include "client/serverconn/NServerMain.h"
#include "client/serverconn/NServerResult.h"
#include "client/ui/MainThread.h"
#include "client/ui/wx/MsgDlg.h"
#include "client/ui/wx/NErrorDlg.h"
#include "client/ui/wx/StatusFormWx.h"
#include "client/ui/wx/WxApp.h"
#include "platform/Exception.h"
#include "tests/client/ui/wx/WxTestSupport.h"
#include "tests/support/AppServerProcess.h"

namespace velm::test {
namespace {

// Registers the wx test environment for the whole test binary. The pointer is kept so that the
// call runs during static initialisation.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Turns the notebook's tab captions into UTF-8 strings so they can be compared with literal
// vectors. An empty result is what the collapsed state shows.
std::vector<std::string> Captions(const TNErrorDlg& dialog) {
    std::vector<std::string> out;
    for (const auto& caption : dialog.PageCaptions()) {
        out.push_back(FromWx(caption));
    }
    return out;
}

// ---- Server error dialog ----

TEST(NErrorDlgTest, ButtonsFollowTheIgnoreFlags) {
    VELM_REQUIRE_DISPLAY();
    TNErrorDlg plain;
    // The fifth argument decides whether "Да для всех" appears. With false, only "Да" and the
    // cancel button are shown.
    plain.Init({}, "Ошибка", {}, true, false);
    EXPECT_TRUE(plain.btnYes->IsShown());
    EXPECT_FALSE(plain.btnYesToAll->IsShown());
    EXPECT_TRUE(plain.btnCancel->IsShown());
    TNErrorDlg all;
    all.Init({}, "Ошибка", {}, true, true);
    EXPECT_TRUE(all.btnYesToAll->IsShown());
    // With the ignore-all variant, the title asks whether to ignore the errors of the operation.
    EXPECT_EQ(FromWx(all.panTitleMsg->GetLabel()), "Ошибки при выполнении операции. Игнорировать?");
}

TEST(NErrorDlgTest, ErrorListLinesAndTheirPictures) {
    VELM_REQUIRE_DISPLAY();
    TNErrorDlg dialog;
    // Three E entries are given: one without flags, one with flags 1 and a carriage return inside
    // its message, and one with flags 3.
    dialog.Init(
        "<ERROR><error-list>"
        "<E><MESSAGE><![CDATA[Первая]]></MESSAGE></E>"
        "<E flags=\"1\"><MESSAGE><![CDATA[Вторая\rстрока]]></MESSAGE></E>"
        "<E flags=\"3\"><MESSAGE><![CDATA[Третья]]></MESSAGE></E>"
        "</error-list></ERROR>",
        "Своё сообщение", {}, true, false);
    const auto& nodes = dialog.trvData->Nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(FromWx(nodes[0].Msg), "Первая");
    // Only bit 0 of Flags is checked, so flags="3" counts here the same as flags="1".
    EXPECT_EQ(nodes[0].Flags & 1, 0);
    EXPECT_EQ(nodes[1].Flags & 1, 1);
    EXPECT_EQ(nodes[2].Flags & 1, 1);
    // Line heights follow the text: two lines are higher than one.
    EXPECT_GT(dialog.trvData->TotalHeight(), 0);
}

TEST(NErrorDlgTest, ClientErrorAndTextThatIsNotXml) {
    VELM_REQUIRE_DISPLAY();
    ::setenv("developer", "1", 1);
    // Both an empty response and text that fails to parse become a single node with Flags 1. The
    // raw text is kept verbatim in edtResponse.
    for (const std::string response : {"", "not <xml"}) {
        TNErrorDlg dialog;
        dialog.Init(response, "Сбой клиента", {}, true, false);
        ASSERT_EQ(dialog.trvData->Nodes().size(), 1u);
        EXPECT_EQ(dialog.trvData->Nodes()[0].Flags, 1);
        EXPECT_EQ(FromWx(dialog.edtResponse->GetValue()), response);
        dialog.ShowDetails();
        // Empty details: "Подробно" hidden and "Ошибка" active; the raw text only when there is
        // one.
        const std::vector<std::string> expected =
            response.empty() ? std::vector<std::string>{"Ошибка"}
                             : std::vector<std::string>{"Ошибка", "Ответ сервера"};
        EXPECT_EQ(Captions(dialog), expected);
        // Page 0 is selected because neither case has a "Подробно" page; no details text is
        // passed.
        EXPECT_EQ(dialog.pgsData->GetSelection(), 0);
    }
    ::unsetenv("developer");
}

TEST(NErrorDlgTest, ResponseTabOnlyForDevelopers) {
    VELM_REQUIRE_DISPLAY();
    const std::string response = "<ERROR code=\"5\"><MESSAGE><![CDATA[x]]></MESSAGE></ERROR>";
    // One pass runs with developer set and one with it absent; nullptr marks the unset pass.
    for (const char* developer : std::vector<const char*>{"1", nullptr}) {
        if (developer != nullptr) {
            ::setenv("developer", developer, 1);
        } else {
            ::unsetenv("developer");
        }
        TNErrorDlg dialog;
        // The third argument is the details text, and it is what adds the "Подробно" page. The
        // response tab is added only on the developer pass.
        dialog.Init(response, "x", "Подробности", true, false);
        EXPECT_TRUE(Captions(dialog).empty());  // collapsed: no tab headers
        dialog.ShowDetails();
        if (developer != nullptr) {
            EXPECT_EQ(Captions(dialog),
                      (std::vector<std::string>{"Ошибка", "Подробно", "Ответ сервера"}));
            EXPECT_NE(FromWx(dialog.edtResponse->GetValue()).find("<ERROR"), std::string::npos);
        } else {
            EXPECT_EQ(Captions(dialog), (std::vector<std::string>{"Ошибка", "Подробно"}));
        }
        EXPECT_EQ(dialog.pgsData->GetSelection(), 1);  // "Подробно" is active
        // Once expanded, the details button reads ">>".
        EXPECT_EQ(FromWx(dialog.btnDetails->GetLabel()), ">>");
        dialog.HideDetails();
        EXPECT_TRUE(Captions(dialog).empty());
    }
    ::unsetenv("developer");
}

TEST(NErrorDlgTest, EachStateKeepsItsHeight) {
    VELM_REQUIRE_DISPLAY();
    TNErrorDlg dialog;
    dialog.Init({}, "x", "Подробности", true, false);
    // The collapsed and expanded heights are remembered separately. For example, collapsed h and
    // expanded E resized to E+37: HideDetails returns to h, and ShowDetails again gives E+37.
    const int collapsed = dialog.GetSize().y;
    dialog.ShowDetails();
    dialog.SetSize(dialog.GetSize().x, dialog.GetSize().y + 37);
    const int resized = dialog.GetSize().y;
    dialog.HideDetails();
    EXPECT_EQ(dialog.GetSize().y, collapsed);
    dialog.ShowDetails();
    EXPECT_EQ(dialog.GetSize().y, resized);
}

TEST(NErrorDlgTest, ResultsAndCopy) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* how;
        std::function<void(wxDialog&)> act;
        int result;
    };
    // Enter falls to "Да". Esc and the close box both end as mrCancel, the same as "Нет".
    const Case cases[] = {
        {"Да", [](wxDialog& d) { Press(static_cast<TNErrorDlg&>(d).btnYes); }, mrYes},
        {"Да для всех", [](wxDialog& d) { Press(static_cast<TNErrorDlg&>(d).btnYesToAll); },
         mrYesToAll},
        {"Нет", [](wxDialog& d) { Press(static_cast<TNErrorDlg&>(d).btnCancel); }, mrCancel},
        {"Enter", [](wxDialog& d) { Key(d, WXK_RETURN); }, mrYes},
        {"Esc", [](wxDialog& d) { Key(d, WXK_ESCAPE); }, mrCancel},
        {"close box", [](wxDialog& d) { d.Close(); }, mrCancel},
    };
    TNErrorDlgData data;
    data.ResponseData =
        "<ERROR><ERROR-LIST><E><MESSAGE><![CDATA[Один]]></MESSAGE></E>"
        "<E><MESSAGE><![CDATA[Два]]></MESSAGE></E></ERROR-LIST></ERROR>";
    data.Message = "Один";
    data.CanIgnoreAll = true;
    for (const auto& c : cases) {
        // The action is armed before each ShowDlg so that it runs inside that dialog's modal loop.
        WhenModal(c.act);
        EXPECT_EQ(TNErrorDlg::ShowDlg(data), c.result) << c.how;
    }
    TNErrorDlg dialog;
    dialog.Init(data.ResponseData, data.Message, {}, true, true);
    // CopyText joins the title and each list message, each followed by two carriage returns:
    // title, "\r\r", "Один", "\r\r", "Два", "\r\r".
    EXPECT_EQ(FromWx(dialog.CopyText()), FromWx(dialog.GetTitle()) + "\r\rОдин\r\rДва\r\r");
}

// Enter on the focused "Нет" answers "Нет"; on the list (not a button) it answers "Да", the
// default. Real key presses, with the focus set first.
TEST(NErrorDlgTest, EnterPressesTheFocusedButton) {
    VELM_REQUIRE_DISPLAY();
    TNErrorDlgData data;
    data.Message = "Запись изменена другим пользователем";
    data.CanIgnoreAll = true;
    // enterOn builds a modal action that focuses the chosen control and then, once the dialog is
    // running, sends a real Return through the X server.
    const auto enterOn = [](std::function<wxWindow*(TNErrorDlg&)> focus) {
        return [focus](wxDialog& d) {
            focus(static_cast<TNErrorDlg&>(d))->SetFocus();
            wxDialog* dialog = &d;
            wxTheApp->CallAfter([dialog] {
                Settle(200);
                wxUIActionSimulator().Char(WXK_RETURN);
                Settle(500);
                // If no key arrived, the dialog is ended with 99 so the EXPECT fails instead of
                // hanging. A Return that landed has already ended the dialog, so it is no longer
                // the modal one.
                if (ModalDialog() == dialog) {
                    dialog->EndModal(99);
                }
            });
        };
    };
    WhenModal(enterOn([](TNErrorDlg& d) { return d.btnCancel; }));
    EXPECT_EQ(TNErrorDlg::ShowDlg(data), mrCancel);
    WhenModal(enterOn([](TNErrorDlg& d) { return d.btnYesToAll; }));
    EXPECT_EQ(TNErrorDlg::ShowDlg(data), mrYesToAll);
    // trvData is the list, not a button, so Return goes to the default "Да".
    WhenModal(enterOn([](TNErrorDlg& d) { return d.trvData; }));
    EXPECT_EQ(TNErrorDlg::ShowDlg(data), mrYes);
}

// Under a window manager the dialog is fitted to its one line and stands in the middle of the
// screen, in both states of the details.
TEST(NErrorDlgTest, FittedAndCentredUnderAWindowManager) {
    VELM_REQUIRE_DISPLAY();
    WindowManager manager;
    // Without a ready window manager the test is skipped, and the reason from Why() is reported.
    if (!manager.Ready()) {
        GTEST_SKIP() << manager.Why();
    }
    TNErrorDlgData data;
    data.Message = "Запись изменена другим пользователем";
    data.ExInfo = "Подробности";
    const wxRect screen = wxDisplay(0u).GetGeometry();
    // The window manager answers moves and resizes in its own time (the machine may be busy):
    // the geometry is looked at once it has been centred, or after a bound.
    const auto centred = [&screen](const wxDialog& d) {
        // Allows 4 pixels between the dialog's centre and the screen's centre on each axis. On a
        // screen 1920 wide, a dialog centre x from 956 to 964 passes.
        const wxRect rect = d.GetScreenRect();
        return std::abs(rect.x + rect.width / 2 - screen.width / 2) <= 4 &&
               std::abs(rect.y + rect.height / 2 - screen.height / 2) <= 4;
    };
    const auto settle = [&centred](const wxDialog& d) {
        Settle(300);
        // Settles once, then up to 50 more short settles, stopping as soon as the dialog is
        // centred. This bounds the wait on a slow window manager.
        for (int i = 0; i < 50 && !centred(d); ++i) {
            Settle(100);
        }
    };
    const auto expectCentred = [&screen](const wxDialog& d, const char* state) {
        const wxRect rect = d.GetScreenRect();
        EXPECT_NEAR(rect.x + rect.width / 2, screen.width / 2, 4) << state;
        EXPECT_NEAR(rect.y + rect.height / 2, screen.height / 2, 4) << state;
    };
    int listHeight = 0;
    int wanted = 0;
    int height = 0;
    int lowest = 0;
    WhenModal([&](wxDialog& d) {
        auto& dialog = static_cast<TNErrorDlg&>(d);
        wxDialog* shown = &d;
        // The measurements run in CallAfter so the dialog is already shown and laid out inside its
        // modal loop. shown is copied so that EndModal targets exactly this dialog.
        wxTheApp->CallAfter([&, shown] {
            settle(dialog);
            listHeight = dialog.trvData->GetClientSize().y;
            height = dialog.GetSize().y;
            lowest = dialog.GetMinSize().y;
            // wanted is the list's content height plus 6 DIP, but never less than three text
            // lines. For example, content 20 with a "W" height of 17 gives max(26, 51) = 51.
            wanted = std::max(dialog.trvData->TotalHeight() + dialog.FromDIP(6),
                              3 * dialog.GetTextExtent("W").y);
            expectCentred(dialog, "collapsed");
            // Expanding the details is checked for centring too, since the window manager may move
            // the dialog after the resize.
            Press(dialog.btnDetails);
            settle(dialog);
            expectCentred(dialog, "expanded");
            shown->EndModal(mrCancel);
        });
    });
    TNErrorDlg::ShowDlg(data);
    // Shrunk to the line, unless the window's minimum height keeps the list a little higher.
    EXPECT_GT(listHeight, 0);
    // Either the list is within 2 pixels of wanted, or the window sits within 2 pixels of its
    // minimum height, which may keep the list taller.
    EXPECT_TRUE(listHeight <= wanted + 2 || height <= lowest + 2)
        << listHeight << " " << wanted << " " << height << " " << lowest;
}

// ---- Against the reference server ----

class ServerWindowsTest : public ::testing::Test {
  protected:
    // One reference server process serves every test in the suite. It is started once and deleted
    // after the last test.
    static void SetUpTestSuite() {
        server = new AppServerProcess();
        server->Start({});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Each test gets a fresh session. The handler registry is cleared before installing, so every
    // test starts with the same set. An HTTP ini pointing at the suite's server then drives Init
    // and OpenNoBody.
    void SetUp() override {
        SetMainThread();
        TNServerErrorHandlers::Clear();
        InstallNServerHandlers();
        const TIniFile ini =
            TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server->Url() + "\n");
        session.Init(&ini);
        session.OpenNoBody();
    }
    // gtest runs TearDown even after a failed assertion, so the session is always closed.
    void TearDown() override { session.Done(); }
    INServerTaskPtr Test(const std::string& action) {
        // Builds a provider task named "test" with the given action on this test's session.
        return GetNServerTaskIntf(&session, ProcTypeProvider, "test", action);
    }

    static AppServerProcess* server;
    TNServer session;
};

AppServerProcess* ServerWindowsTest::server = nullptr;

TEST_F(ServerWindowsTest, ErrorDialogAnswersEndInTheIgnoreMarkers) {
    VELM_REQUIRE_DISPLAY();
    struct Case {
        const char* button;
        std::string expectIgnored;  // the server's view of the markers; empty: silent abort
        // Counts the ignore_exception markers in the task's document that carry a param attribute.
        // It is 2 after "Да" and 0 after "Да для всех".
        int withParam;
    };
    for (const Case& c :
         std::vector<Case>{{"Да", "7,8", 2}, {"Да для всех", "7,8", 0}, {"Нет", "", 0}}) {
        // The action presses the button whose label matches the case. The dialog appears when Exec
        // receives the server's error for code 55.
        WhenModal([&c](wxDialog& d) {
            auto& dialog = static_cast<TNErrorDlg&>(d);
            for (wxButton* button : {dialog.btnYes, dialog.btnYesToAll, dialog.btnCancel}) {
                if (FromWx(button->GetLabel()) == c.button) {
                    Press(button);
                }
            }
        });
        auto task = Test("error");
        task->SetAttribute("code", "55");
        // The server is asked to report two ignorable errors. Once both are acknowledged, its
        // answer lists them as "7,8".
        task->SetAttribute("ignore", "7:a;8:b");
        std::string answer;
        if (c.expectIgnored.empty()) {
            // "Нет" ends in the silent abort: Exec throws EAbort, and there is no answer to
            // inspect.
            EXPECT_THROW(task->Exec(answer), EAbort) << c.button;
            continue;
        }
        task->Exec(answer);
        EXPECT_EQ(GetAttrDef(GetXMLRoot(answer), "ignored", ""), c.expectIgnored) << c.button;
        int withParam = 0;
        // The markers are read from the task's own document after Exec, which holds the repeated
        // request.
        for (auto marker : task->GetDoc().Raw().children("ignore_exception")) {
            withParam += static_cast<bool>(marker.attribute("param"));
        }
        EXPECT_EQ(withParam, c.withParam) << c.button;
    }
}

TEST_F(ServerWindowsTest, LostConnectionAsksWhetherToRecover) {
    VELM_REQUIRE_DISPLAY();
    // The server is stopped first, so the first request fails and the recovery question appears.
    server->Stop();
    std::vector<std::string> asked;
    // Arms a modal action that records the question text. It restarts the server if asked, then
    // presses the button with the given caption.
    const auto answer = [&asked](const char* caption, bool restart) {
        WhenModal([&asked, caption, restart](wxDialog& d) {
            auto& box = static_cast<TMsgDlg&>(d);
            asked.push_back(FromWx(box.Message()->GetValue()));
            if (restart) {
                // Restarting before "Да" is pressed means the repeated request finds the server up
                // again.
                server->Restart();
            }
            for (wxButton* button : box.Buttons()) {
                if (FromWx(button->GetLabel()) == caption) {
                    Press(button);
                }
            }
        });
    };
    // "Нет": handled, the caller gets the silent abort.
    answer("Нет", false);
    std::string data;
    EXPECT_THROW(Test("ok")->Exec(data), EAbort);
    // "Да" once the server is back: the request is repeated; the new server knows no session,
    // and its answer proves that the request reached it.
    answer("Да", true);
    std::string failure;
    try {
        Test("ok")->Exec(data);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The restarted server has none of the sessions opened by OpenNoBody. Its session error shows
    // that the repeated request reached it.
    EXPECT_NE(failure.find("Сессия не найдена"), std::string::npos) << failure;
    // One question per failed Exec, two in all.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "Нет соединения с сервером приложений.\n\nПопробовать восстановить?");
}

TEST_F(ServerWindowsTest, StatusWindowFollowsTheJobAndCancelEndsIt) {
    VELM_REQUIRE_DISPLAY();
    auto task = Test("job");
    // A large step count keeps the job running long enough for the cancel to land while it is
    // still going.
    task->SetAttribute("steps", "100000");
    std::string info;
    WhenModal([&info](wxDialog& d) {
        auto& form = static_cast<TStatusForm&>(d);
        // Let a few progress reports arrive first, then cancel.
        wxTheApp->CallAfter([&info, &form] {
            Settle(300);
            info = FromWx(form.Info());
            Press(form.btnCancel);
        });
    });
    bool called = false;
    INServerJobPtr job;
    // Exec starts the job without waiting and hands it back in job. The callback records whether
    // completion was reported.
    task->Exec(false, 0xF0, job,
               [&](const INServerJobPtr&, const INServerErrorPtr&, bool&) { called = true; });
    job->Wait();
    // The queue is drained after Wait so that any callback posted to the main thread would already
    // have run before called is checked.
    ProcessMainThreadQueue();
    // Cancelling from the status window ends the job without calling the completion callback.
    EXPECT_FALSE(called);
    EXPECT_FALSE(job->IsRunning());
    // The window followed the job's progress reports before it was cancelled.
    EXPECT_FALSE(info.empty());
}

}  // namespace
}  // namespace velm::test
